#ifndef OSTREL_RECORDING_MESSAGEFRAMES_H
#define OSTREL_RECORDING_MESSAGEFRAMES_H

/// \file
/// A message received from a stream (Ostrel/Transport/ImageReceiver.h) as a frame to record,
/// without copying its bytes: what `ostrel record --endpoint` pushes to its Recorder.
///
/// \code
/// const auto message = receiver.receive(std::chrono::seconds(1));
/// if (message && message->check.ok()) {
///     recorder.push(Ostrel::Recording::frameOf(std::move(*message)));
/// }
/// \endcode

#include <Ostrel/Recording/Recorder.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <memory>

namespace Ostrel::Recording {

/// A frame of the valid \p message, viewed where it is: each part is a view of the message's
/// frame and \p owner, which must keep the message alive, becomes FrameRecord::owner. Its fields
/// are those of the message's check (MessageCheck::parts), with the label of
/// Transport::labelOf; the fields the check does not give come from frame 0: the document's
/// "timestamp", each detail's "timestamp", and the "ptptimestamp" and "ptpstatus" of its
/// metadata text ("" when missing; an integer as its decimal text). The metadata text is frame
/// 0 byte for byte. Copies no pixel.
/// \throws std::invalid_argument for a message that is not valid (MessageCheck::ok) or has no
///         parts; std::bad_alloc.
FrameRecord frameOf(const Transport::ReceivedMessage& message, std::shared_ptr<const void> owner);

/// The same for \p message, which it takes over (the frame's owner keeps it).
/// \throws as above.
FrameRecord frameOf(Transport::ReceivedMessage message);

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_MESSAGEFRAMES_H
