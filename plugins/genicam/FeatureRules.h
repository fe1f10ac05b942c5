#ifndef OSTREL_GENICAM_FEATURERULES_H
#define OSTREL_GENICAM_FEATURERULES_H

// The checks a value goes through before it is written to a GenICam feature, with the reason
// for a refusal in words. Plain C++, no device: the node map reads the limits, these decide.

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel::Genicam {

/// Limits of an integer feature; an increment of 1 means any step.
struct IntegerLimits {
    std::int64_t min;
    std::int64_t max;
    std::int64_t increment;
};

/// Limits of a float feature; an increment of 0 means none.
struct FloatLimits {
    double min;
    double max;
    double increment;
};

/// The number written as the shortest text that reads back as the same value.
std::string floatText(double value);

/// \p text read as a value of the feature \p name under \p limits.
/// \throws std::invalid_argument naming the feature and the fault: not a number, outside the
///         limits (with the limits), not a multiple of the increment (with the increment).
///@{
std::int64_t checkInteger(const std::string& name, const std::string& text,
                          const IntegerLimits& limits);
double checkFloat(const std::string& name, const std::string& text, const FloatLimits& limits);
///@}

/// "true"/"1" or "false"/"0"; anything else is refused (std::invalid_argument).
bool checkBoolean(const std::string& name, const std::string& text);

/// Refuses (std::invalid_argument) an entry that is not among the \p available ones, listing them.
void checkEntry(const std::string& name, const std::string& text,
                const std::vector<std::string>& available);

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_FEATURERULES_H
