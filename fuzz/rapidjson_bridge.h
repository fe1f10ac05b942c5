#ifndef OSTREL_SDK_FUZZ_RAPIDJSON_BRIDGE_H
#define OSTREL_SDK_FUZZ_RAPIDJSON_BRIDGE_H

// RapidJSON behind a narrow interface: its 1.1 headers do pointer arithmetic on a null pointer
// inside the parser's stack, which UndefinedBehaviorSanitizer reports on the first parse. The
// bridge is compiled without that sanitizer (third-party code is not what is fuzzed here) while
// the harness and the SDK keep it.

#include <nlohmann/json.hpp>
#include <string>

namespace fuzz {

/// Parses \p text with RapidJSON (full-precision numbers; strings keep their bytes, whatever
/// their encoding) and returns it as an ordered nlohmann value, members in document order.
/// Returns false and sets \p error when RapidJSON rejects the text.
bool parseWithRapidJson(const std::string& text, nlohmann::ordered_json& result,
                        std::string& error);

} // namespace fuzz

#endif
