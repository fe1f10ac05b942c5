#ifndef OSTREL_TRANSPORT_MESSAGEFILES_H
#define OSTREL_TRANSPORT_MESSAGEFILES_H

/// \file
/// A received message written as files, as `ostrel receive --save` and Python's image.save()
/// write it: each part as PNG or raw bytes and frame 0 (the metadata document) as JSON, with the
/// writers of Ostrel/Host/ImageFiles.h and under the names `ostrel grab` gives a camera's images.
///
/// \code
/// Ostrel::Host::prepareFolder("out");
/// const auto message = receiver.receive(std::chrono::seconds(1));
/// if (message && message->check.ok()) {                 // out/sim-0-000001-0-intensity.png, ...
///     Ostrel::Transport::writeMessage(*message, "out",
///                                     Ostrel::Transport::messageFileBase(*message, 1));
/// }
/// \endcode
///
/// Thread rule: that of Ostrel/Host/ImageFiles.h (one thread of the process writes at a time).

#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/WireFormat.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Ostrel::Transport {

/// The camera id inside the parts' sources ("<camera id>_<label>"): what all of them share up to
/// an underscore, or for a single part what comes before its last underscore; "" when the parts
/// share none (and for no parts).
/// \throws std::bad_alloc only.
std::string cameraOf(const std::vector<PartInfo>& parts);

/// The label of \p part in a message of camera \p camera (cameraOf): what its source holds after
/// "<camera>_", or "" when \p camera is empty or the source holds nothing after it.
/// \throws std::bad_alloc only.
std::string labelOf(const PartInfo& part, const std::string& camera);

/// The base of the file names of a valid message: Host::imageFileBaseOf of its camera (cameraOf,
/// or the first part's source when the parts share none) and its first part's frame number
/// ("sim-0-000042"); "image-<index, six digits or more>" for a message without parts, which
/// names no camera and no frame.
/// \throws std::bad_alloc only.
std::string messageFileBase(const ReceivedMessage& message, std::uint64_t index);

/// Writes the valid \p message into \p folder, which must exist: part i as
/// "<base>-<i>-<label>.png" (or ".raw", see Host::writePart; no "-<label>" for a part without
/// one, see labelOf) and frame 0 exactly as "<base>.json". Returns the files written, parts
/// first; all of the message's files or none are left.
/// \throws std::invalid_argument for a message that is not valid (MessageCheck::ok);
///         std::runtime_error naming the file and the cause when one cannot be written (or
///         exists already, with Host::Existing::Keep).
std::vector<std::filesystem::path> writeMessage(const ReceivedMessage& message,
                                                const std::filesystem::path& folder,
                                                const std::string& base,
                                                Host::Existing existing = Host::Existing::Replace);

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_MESSAGEFILES_H
