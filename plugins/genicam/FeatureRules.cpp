/*
 * Turns the text given for a named feature into a typed value, or refuses it with a message that
 * quotes the input and the rule it broke. The integer and float checks parse first, then test the
 * range, then the step from the minimum, so each stage can rely on the one before. Nothing is
 * stored between calls, and a refusal leaves as std::invalid_argument.
 */
#include "FeatureRules.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace Ostrel::Genicam {

namespace {

using Text::quoted;

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

} // namespace

// Without a precision, to_chars gives the shortest text that reads back as the same double, which
// fits easily in 64 characters.
std::string floatText(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::int64_t checkInteger(const std::string& name, const std::string& text,
                          const IntegerLimits& limits) {
    const auto value = Text::wholeNumber<std::int64_t>(text);
    if (!value) {
        refuse(quoted(text) + " is not an integer (" + quoted(name) + " is an int)");
    }
    if (*value < limits.min || *value > limits.max) {
        refuse(quoted(name) + " must be between " + Text::decimal(limits.min) + " and " +
               Text::decimal(limits.max) + ", got " + text);
    }
    // Steps count from the minimum; the difference fits in 64 bits unsigned within the limits.
    const auto steps = static_cast<std::uint64_t>(*value) - static_cast<std::uint64_t>(limits.min);
    // With minimum 10 and increment 4, 18 passes (8 % 4 is 0) and 20 is refused (10 % 4 is 2). An
    // increment of 0 or less skips the test, so the modulo never divides by zero.
    if (limits.increment > 1 && steps % static_cast<std::uint64_t>(limits.increment) != 0) {
        refuse(quoted(name) + " must be " + Text::decimal(limits.min) + " plus a multiple of the " +
               "increment " + Text::decimal(limits.increment) + ", got " + text);
    }
    return *value;
}

double checkFloat(const std::string& name, const std::string& text, const FloatLimits& limits) {
    const auto value = Text::wholeNumber<double>(text);
    // NaN has to be stopped here: both range comparisons below are false for it.
    if (!value || !std::isfinite(*value)) {
        refuse(quoted(text) + " is not a finite number (" + quoted(name) + " is a float)");
    }
    if (*value < limits.min || *value > limits.max) {
        refuse(quoted(name) + " must be between " + floatText(limits.min) + " and " +
               floatText(limits.max) + ", got " + text);
    }
    if (limits.increment > 0.0) {
        const double steps = (*value - limits.min) / limits.increment;
        // The tolerance is a fraction of one increment and absorbs binary rounding: 0.3 / 0.1
        // gives slightly less than 3.
        if (std::fabs(steps - std::round(steps)) > 1e-6) {
            refuse(quoted(name) + " must be " + floatText(limits.min) + " plus a multiple of the " +
                   "increment " + floatText(limits.increment) + ", got " + text);
        }
    }
    // The value is returned as parsed, not snapped to the nearest step.
    return *value;
}

bool checkBoolean(const std::string& name, const std::string& text) {
    if (text == "true" || text == "1") {
        return true;
    }
    if (text == "false" || text == "0") {
        return false;
    }
    refuse(quoted(text) + " is not a bool (" + quoted(name) + " takes true or false)");
}

// Matching is exact, including case; an empty list refuses every text.
void checkEntry(const std::string& name, const std::string& text,
                const std::vector<std::string>& available) {
    if (std::find(available.begin(), available.end(), text) == available.end()) {
        refuse(quoted(text) + " is not an available entry of " + quoted(name) + " (choose from " +
               Text::joined(available, ", ") + ")");
    }
}

} // namespace Ostrel::Genicam
