#ifndef OSTREL_COMMON_ENDOFSTREAM_H
#define OSTREL_COMMON_ENDOFSTREAM_H

// How a camera whose images come from a finite source (a video file, a pipeline with an end)
// says that it has no more: its acquisition fails with a CameraException whose message begins
// with s_endOfStream. The ostrel tool tells that end apart from a failure by it.

#include <string_view>

namespace Ostrel::Common {

/// The beginning of the message of an acquisition that failed because the stream ended.
inline constexpr std::string_view s_endOfStream = "end of stream";

/// Whether \p message is one of an acquisition that failed because the stream ended.
constexpr bool isEndOfStream(std::string_view message) noexcept {
    return message.substr(0, s_endOfStream.size()) == s_endOfStream;
}

} // namespace Ostrel::Common

#endif // OSTREL_COMMON_ENDOFSTREAM_H
