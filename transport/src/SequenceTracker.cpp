// The sequence tracker: the last "seq" of each source, and the frame numbers skipped between
// consecutive messages of a source, counted modulo 2^32 with restarts of a camera's counter told
// apart from losses.

#include <Ostrel/Transport/WireFormat.h>

namespace Ostrel::Transport {

std::uint64_t SequenceTracker::observe(const std::string& source, std::uint32_t sequence) {
    const auto [entry, inserted] = m_last.try_emplace(source, sequence);
    if (inserted) {
        return 0;
    }
    const std::uint32_t step = sequence - entry->second; // modulo 2^32
    entry->second = sequence;
    if (step == 0 || step >= 0x80000000u) {
        return 0; // the same or an earlier number: the camera's counter restarted
    }
    const std::uint64_t skipped = step - 1;
    m_missing += skipped;
    return skipped;
}

} // namespace Ostrel::Transport
