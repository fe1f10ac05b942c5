/*
 * Turns a received message into files: one per part plus a JSON file holding frame 0. The parts'
 * sources yield a shared camera name, which supplies the base name, and what remains of each
 * source becomes that part's label. A caller can get the base from messageFileBase and pass it to
 * writeMessage, which derives the camera again for the labels.
 */
#include <Ostrel/Common/Text.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <algorithm>
#include <stdexcept>

namespace Ostrel::Transport {

std::string cameraOf(const std::vector<PartInfo>& parts) {
    if (parts.empty()) {
        return {};
    }
    std::string common = parts.front().source;
    for (const PartInfo& part : parts) {
        // The four-iterator form stops at the shorter range, so a source shorter than the prefix
        // is not overrun.
        const auto mismatch =
            std::mismatch(common.begin(), common.end(), part.source.begin(), part.source.end());
        common.erase(mismatch.first, common.end());
    }
    // Sources "cam_left" and "cam_right" share "cam_", which is cut to "cam"; "left" and "lamp"
    // share only "l", so the result is empty.
    if (parts.size() > 1 && common.size() < parts.front().source.size()) {
        // The shared part may end inside a label ("depth" and "depth2"): back up to a "_".
        const auto cut = common.rfind('_');
        return cut == std::string::npos ? std::string() : common.substr(0, cut);
    }
    const auto cut = common.rfind('_');
    return cut == std::string::npos ? common : common.substr(0, cut);
}

// The extra 1 skips the "_": "cam_depth" with camera "cam" gives "depth". A source no longer than
// the camera gets no label.
std::string labelOf(const PartInfo& part, const std::string& camera) {
    return !camera.empty() && part.source.size() > camera.size()
               ? part.source.substr(camera.size() + 1)
               : std::string();
}

std::string messageFileBase(const ReceivedMessage& message, std::uint64_t index) {
    const std::vector<PartInfo>& parts = message.check.parts;
    if (parts.empty()) {
        return "image-" + Text::zeroPadded(index, 6);
    }
    const std::string camera = cameraOf(parts);
    return Host::imageFileBaseOf(camera.empty() ? parts.front().source : camera,
                                 parts.front().sequence);
}

std::vector<std::filesystem::path> writeMessage(const ReceivedMessage& message,
                                                const std::filesystem::path& folder,
                                                const std::string& base, Host::Existing existing) {
    const std::vector<PartInfo>& parts = message.check.parts;
    // Frame 0 is the JSON text, so part i reads frame i + 1; the size check keeps that index in
    // range.
    if (!message.check.ok() || message.frames.size() != parts.size() + 1) {
        throw std::invalid_argument("writeMessage: the message is not valid");
    }
    const std::string camera = cameraOf(parts);
    Host::ImageFiles files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartInfo& part = parts[i];
        const std::string_view frame = message.frames[i + 1];
        files.add(Host::writePart(
            folder, Host::partFileName(base, static_cast<int>(i), labelOf(part, camera)),
            Host::PartPixels{reinterpret_cast<const std::uint8_t*>(frame.data()), part.size,
                             part.width, part.height, part.format},
            existing));
    }
    // Written after the parts, so an exception from a part leaves no JSON file behind.
    const std::filesystem::path json = folder / (base + ".json");
    Host::writeTextFile(json, std::string(message.frames.front()), existing);
    files.add(json);
    return files.keep();
}

} // namespace Ostrel::Transport
