// The parts of the JSON reader that are no template: the failure that ends a check, the names of
// the kinds of values in errors, and the exponent test of numbers beyond a double's range.

#include "JsonReader.h"

#include <utility>

namespace Ostrel::Transport::internal {

void fail(std::string message) {
    throw CheckFailure{std::move(message)};
}

std::string kindOf(Kind kind) {
    switch (kind) {
    case Kind::Float:
        return "a floating-point number";
    case Kind::Integer:
    case Kind::Unsigned:
        return "an integer";
    case Kind::Text:
        return "text";
    case Kind::Boolean:
        return "a boolean";
    case Kind::Null:
        return "null";
    case Kind::Array:
        return "an array";
    case Kind::Absent:
    case Kind::Object:
        break;
    }
    return "an object";
}

long decimalExponent(std::string_view token) {
    constexpr long far = 1L << 40;
    std::size_t at = token.front() == '-' ? 1 : 0;
    long exponent = -1;
    bool seenNonZero = false;
    bool fraction = false;
    for (; at < token.size() && token[at] != 'e' && token[at] != 'E'; ++at) {
        if (token[at] == '.') {
            fraction = true;
        } else if (!seenNonZero && token[at] == '0') {
            exponent -= fraction ? 1 : 0;
        } else {
            seenNonZero = true;
            exponent += fraction ? 0 : 1;
        }
    }
    if (!seenNonZero) {
        exponent = -1;
    }
    long written = 0;
    bool negative = false;
    if (at < token.size()) {
        ++at;
        negative = token[at] == '-';
        if (token[at] == '-' || token[at] == '+') {
            ++at;
        }
        for (; at < token.size() && written < far; ++at) {
            written = written * 10 + (token[at] - '0');
        }
    }
    return exponent + (negative ? -written : written);
}

} // namespace Ostrel::Transport::internal
