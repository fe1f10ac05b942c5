#include "JsonReader.h" // the wire format's JSON reader (transport/src)

#include <Ostrel/Common/Text.h>
#include <Ostrel/Recording/MessageFrames.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Ostrel::Recording {

namespace {

namespace internal = Transport::internal;

/// What frameOf reads of one detail that the message's check does not keep.
struct DetailTexts {
    std::string timestamp;
    std::string metadata; // the detail's metadata text, unescaped
};

/// A JsonReader handler that keeps nothing by default: the handlers below say which texts they
/// want by the depth they are at (the containers open) and the last key read.
struct DepthHandler {
    std::size_t depth = 0;
    std::string lastKey; // the last key read

    void beginObject() { ++depth; }
    void beginArray() { ++depth; }
    void endContainer() { --depth; }
    void key(std::string_view name) { lastKey.assign(name.data(), name.size()); }
    bool readsInPlace(const char*& /*at*/, const char* /*end*/) { return false; }
};

/// Frame 0: the document's "timestamp" and each detail's "timestamp" and "metadata".
struct DocumentHandler : DepthHandler {
    std::string timestamp;
    std::vector<DetailTexts> details;
    bool inDetail = false; // the "detail" array is open

    void beginObject() {
        ++depth;
        if (inDetail && depth == 3) {
            details.emplace_back();
        }
    }
    void beginArray() {
        ++depth;
        inDetail = inDetail || (depth == 2 && lastKey == "detail");
    }
    void endContainer() {
        inDetail = inDetail && !(depth == 2);
        --depth;
    }
    bool keepsText() const {
        return (depth == 1 && lastKey == "timestamp") ||
               (inDetail && depth == 3 && (lastKey == "timestamp" || lastKey == "metadata"));
    }
    void text(std::string_view value) {
        if (!keepsText()) {
            return;
        }
        std::string& target = depth == 1               ? timestamp
                              : lastKey == "timestamp" ? details.back().timestamp
                                                       : details.back().metadata;
        target.assign(value.data(), value.size());
    }
    void integer(std::int64_t) {}
    void unsignedInteger(std::uint64_t) {}
    void scalar(internal::Kind) {}
};

/// A detail's metadata text: its "ptptimestamp" and "ptpstatus".
struct PtpHandler : DepthHandler {
    std::string ptpTimestamp;
    std::string ptpStatus;

    std::string* target() {
        if (depth != 1) {
            return nullptr;
        }
        return lastKey == "ptptimestamp" ? &ptpTimestamp
               : lastKey == "ptpstatus"  ? &ptpStatus
                                         : nullptr;
    }
    bool keepsText() { return target() != nullptr; }
    void text(std::string_view value) {
        if (std::string* field = target()) {
            field->assign(value.data(), value.size());
        }
    }
    void integer(std::int64_t value) {
        if (std::string* field = target()) {
            *field = Text::decimal(value);
        }
    }
    void unsignedInteger(std::uint64_t value) {
        if (std::string* field = target()) {
            *field = Text::decimal(value);
        }
    }
    void scalar(internal::Kind) {}
};

/// Reads \p text with \p handler; a fault (which a checked message does not have) is thrown as
/// std::invalid_argument.
template <typename Handler>
void readChecked(std::string_view text, const char* what, Handler& handler) {
    try {
        internal::readJson(text, what, handler);
    } catch (const internal::CheckFailure& failure) {
        throw std::invalid_argument(failure.message);
    }
}

PartRecord partOf(const Transport::PartInfo& info, const std::string& camera,
                  std::string_view frame, const DetailTexts& texts) {
    PartRecord part;
    part.data = reinterpret_cast<const std::uint8_t*>(frame.data());
    part.size = frame.size();
    part.label = Transport::labelOf(info, camera);
    part.id = info.id;
    part.sequence = info.sequence;
    part.width = info.width;
    part.height = info.height;
    part.format = info.format;
    part.timestamp = texts.timestamp;
    PtpHandler ptp;
    if (!texts.metadata.empty()) {
        readChecked(texts.metadata, "a detail's metadata", ptp);
    }
    part.ptpTimestamp = std::move(ptp.ptpTimestamp);
    part.ptpStatus = std::move(ptp.ptpStatus);
    return part;
}

} // namespace

FrameRecord frameOf(const Transport::ReceivedMessage& message, std::shared_ptr<const void> owner) {
    const std::vector<Transport::PartInfo>& infos = message.check.parts;
    if (!message.check.ok() || infos.empty() || message.frames.size() != infos.size() + 1) {
        throw std::invalid_argument("a frame to record needs a valid message with parts");
    }
    FrameRecord frame;
    frame.metadata = std::string(message.frames.front());
    DocumentHandler document;
    readChecked(frame.metadata, "frame 0", document);
    document.details.resize(infos.size()); // a checked message has one detail per part
    frame.number = infos.front().sequence;
    frame.timestamp = std::move(document.timestamp);
    const std::string camera = Transport::cameraOf(infos);
    frame.parts.reserve(infos.size());
    for (std::size_t index = 0; index < infos.size(); ++index) {
        frame.parts.push_back(
            partOf(infos[index], camera, message.frames[index + 1], document.details[index]));
    }
    frame.owner = std::move(owner);
    return frame;
}

FrameRecord frameOf(Transport::ReceivedMessage message) {
    auto owner = std::make_shared<const Transport::ReceivedMessage>(std::move(message));
    const Transport::ReceivedMessage& kept = *owner;
    return frameOf(kept, std::move(owner));
}

} // namespace Ostrel::Recording
