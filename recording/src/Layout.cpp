/*
 * Appends an index as text to the segment or part prefix, so that segment 3 is named segment_3.
 */
#include <Ostrel/Common/Text.h>
#include <Ostrel/Recording/Layout.h>

namespace Ostrel::Recording::Layout {

std::string segmentName(std::uint64_t index) {
    return s_segmentPrefix + Text::numberText(static_cast<long long>(index));
}

std::string partLinkName(std::uint64_t index) {
    return s_partPrefix + Text::numberText(static_cast<long long>(index));
}

} // namespace Ostrel::Recording::Layout
