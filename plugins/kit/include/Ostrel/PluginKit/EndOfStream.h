#ifndef OSTREL_PLUGINKIT_ENDOFSTREAM_H
#define OSTREL_PLUGINKIT_ENDOFSTREAM_H

/// \file
/// How a camera whose images come from a finite source (a video file, a pipeline with an end)
/// says that it has no more: its acquisition fails with a CameraException whose message begins
/// with s_endOfStream. A host (the host library's camera session, and so the ostrel tool) tells
/// that end apart from a failure by it.

#include <string_view>

namespace Ostrel::PluginKit {

/// The beginning of the message of an acquisition that failed because the stream ended.
inline constexpr std::string_view s_endOfStream = "end of stream";

/// Whether \p message is one of an acquisition that failed because the stream ended.
constexpr bool isEndOfStream(std::string_view message) noexcept {
    return message.substr(0, s_endOfStream.size()) == s_endOfStream;
}

} // namespace Ostrel::PluginKit

#endif // OSTREL_PLUGINKIT_ENDOFSTREAM_H
