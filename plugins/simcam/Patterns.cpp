#include "Patterns.h"

#include "Blocks.h"
#include "NumberOverlay.h"
#include "PatternRows.h"
#include "Samples.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace Ostrel::Simcam {

namespace {

/// Writes samples one after another in any layout that canFillIntensity accepts: 8-bit bytes,
/// 16-bit little-endian words, or packed samples as one bit stream starting at the lowest bit of
/// the first byte.
class SampleStore {
public:
    SampleStore(std::uint8_t* out, const SDK::PixelFormatInfo& format)
        : m_out(out), m_bits(format.validBits),
          m_layout(format.packed                  ? Layout::Packed
                   : format.bitsPerSample() == 16 ? Layout::Word
                                                  : Layout::Byte) {}

    /// Appends \p samples, each below `1 << validBits`.
    void put(const std::vector<std::uint16_t>& samples) {
        switch (m_layout) {
        case Layout::Byte:
            forEachIndex(samples.size(), [out = m_out, in = samples.data()](std::size_t i) {
                out[i] = static_cast<std::uint8_t>(in[i]);
            });
            m_out += samples.size();
            break;
        case Layout::Word:
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memcpy(m_out, samples.data(), 2 * samples.size()); // already little-endian
#else
            forEachIndex(samples.size(), [out = m_out, in = samples.data()](std::size_t i) {
                storeMono16(out + 2 * i, in[i]);
            });
#endif
            m_out += 2 * samples.size();
            break;
        case Layout::Packed:
            pack(samples);
            break;
        }
    }

    /// Appends a copy of the \p bytes just written, when they end on a byte.
    void repeat(std::size_t bytes) {
        std::memcpy(m_out, m_out - bytes, bytes);
        m_out += bytes;
    }

    /// Writes the bits still pending into the last byte; its bits beyond the stream stay.
    void finish() {
        if (m_pending > 0) {
            const auto mask = static_cast<std::uint8_t>((1u << m_pending) - 1u);
            *m_out = static_cast<std::uint8_t>((*m_out & ~mask) | (m_accumulator & mask));
        }
    }

private:
    enum class Layout { Byte, Word, Packed };

    void pack(const std::vector<std::uint16_t>& samples) {
        const std::size_t grouped = m_pending == 0 ? packGroups(samples) : 0;
        for (std::size_t i = grouped; i < samples.size(); ++i) {
            const std::uint16_t sample = samples[i];
            m_accumulator |= static_cast<std::uint64_t>(sample) << m_pending;
            m_pending += m_bits;
            while (m_pending >= 8) {
                *m_out++ = static_cast<std::uint8_t>(m_accumulator);
                m_accumulator >>= 8;
                m_pending -= 8;
            }
        }
    }

    /// Packs the samples from the first in groups that end on a byte (two of 12 bits, four of
    /// 10 or 14, ...) while the stream is at a byte. \returns how many it packed.
    std::size_t packGroups(const std::vector<std::uint16_t>& samples) {
        switch (m_bits) { // the common widths with constant loops, which the compiler unrolls
        case 10:
            return packGroupsOf<10>(samples);
        case 12:
            return packGroupsOf<12>(samples);
        case 14:
            return packGroupsOf<14>(samples);
        default:
            return 0; // bit by bit
        }
    }

    template <unsigned Bits> std::size_t packGroupsOf(const std::vector<std::uint16_t>& samples) {
        constexpr unsigned group = 8 / std::gcd(Bits, 8u); // samples
        constexpr unsigned groupBytes = group * Bits / 8;
        static_assert(group * Bits <= 64);
        std::size_t i = 0;
        for (; i + group <= samples.size(); i += group) {
            std::uint64_t bits = 0;
            for (unsigned k = 0; k < group; ++k) {
                bits |= static_cast<std::uint64_t>(samples[i + k]) << (k * Bits);
            }
            for (unsigned k = 0; k < groupBytes; ++k) {
                m_out[k] = static_cast<std::uint8_t>(bits >> (8 * k));
            }
            m_out += groupBytes;
        }
        return i;
    }

    std::uint8_t* m_out;
    unsigned m_bits;
    Layout m_layout;
    std::uint64_t m_accumulator = 0; // the bits not yet written, lowest first
    unsigned m_pending = 0;          // how many there are, below 8 between samples
};

/// Puts the frame number's overlay over row \p y: digits at the format's maximum, the box 0.
void overlayRow(const NumberOverlay& overlay, int y, std::uint16_t digit, bool colour,
                RowSamples& row) {
    if (y < overlay.top() || y >= overlay.bottom()) {
        return;
    }
    const int end = std::min(static_cast<int>(row.red.size()), overlay.right());
    for (int x = overlay.left(); x < end; ++x) {
        const std::uint16_t value = overlay.at(x, y) == NumberOverlay::Digit ? digit : 0;
        const auto i = static_cast<std::size_t>(x);
        row.red[i] = value;
        if (colour) {
            row.green[i] = value;
            row.blue[i] = value;
        }
    }
}

/// Interleaves one row's channels in the format's order into \p samples; 4:2:2 chroma is
/// neutral and alpha opaque.
void interleave(const RowSamples& row, const SDK::PixelFormatInfo& format, Quantiser quantise,
                std::vector<std::uint16_t>& samples) {
    const bool swap = format.png == SDK::PngForm::Bgr8 || format.png == SDK::PngForm::Bgra8;
    const std::vector<std::uint16_t>& first = swap ? row.blue : row.red;
    const std::vector<std::uint16_t>& third = swap ? row.red : row.blue;
    const std::uint16_t chroma = quantise(0.5);
    const std::uint16_t alpha = quantise(1.0);
    std::size_t i = 0;
    for (std::size_t x = 0; x < row.red.size(); ++x) {
        if (format.channels == 2) {
            samples[i++] = row.red[x];
            samples[i++] = chroma;
            continue;
        }
        samples[i++] = first[x];
        samples[i++] = row.green[x];
        samples[i++] = third[x];
        if (format.channels == 4) {
            samples[i++] = alpha;
        }
    }
}
} // namespace

bool canFillIntensity(const SDK::PixelFormatInfo& format) {
    const unsigned sampleBits = format.bitsPerSample();
    const bool layout =
        format.packed ? format.channels == 1 : (sampleBits == 8 || sampleBits == 16);
    return layout && format.sample == SDK::SampleKind::Unsigned && format.channels <= 4 &&
           format.validBits <= 16;
}

void fillIntensity(std::uint8_t* out, const FrameSetup& setup, const SDK::PixelFormatInfo& format,
                   TestPattern pattern, double brightness) {
    if (setup.width <= 0 || setup.height <= 0) {
        return;
    }
    const Quantiser quantise(format.validBits);
    const bool colour = format.channels >= 3;
    const PatternRows rows(setup, pattern, brightness, quantise, colour);
    const NumberOverlay overlay(setup.width, setup.height, setup.frame);
    const auto width = static_cast<std::size_t>(setup.width);
    RowSamples row{std::vector<std::uint16_t>(width),
                   std::vector<std::uint16_t>(colour ? width : 0),
                   std::vector<std::uint16_t>(colour ? width : 0), std::vector<double>(width)};
    std::vector<std::uint16_t> samples(format.channels > 1 ? width * format.channels : 0);
    SampleStore store(out, format);
    const std::uint64_t rowBits =
        width * format.channels * (format.packed ? format.validBits : format.bitsPerSample());
    bool aboveIsPlain = false; // row y - 1 was drawn without the overlay
    for (int y = 0; y < setup.height; ++y) {
        const bool plain = y < overlay.top() || y >= overlay.bottom();
        if (plain && aboveIsPlain && rowBits % 8 == 0 && rows.sameAsAbove(y)) {
            store.repeat(rowBits / 8);
            continue;
        }
        aboveIsPlain = plain;
        rows.draw(y, row);
        overlayRow(overlay, y, quantise(1.0), colour, row);
        if (format.channels == 1) {
            store.put(row.red);
        } else {
            interleave(row, format, quantise, samples);
            store.put(samples);
        }
    }
    store.finish();
}

void burnNumber(std::uint8_t* out, int width, int height, std::size_t pixelBytes,
                std::uint32_t number) {
    const NumberOverlay overlay(width, height, number);
    for (int y = overlay.top(); y < std::min(height, overlay.bottom()); ++y) {
        for (int x = overlay.left(); x < std::min(width, overlay.right()); ++x) {
            const int mark = overlay.at(x, y);
            std::uint8_t* pixel = out + (static_cast<std::size_t>(y) * width + x) * pixelBytes;
            std::fill(pixel, pixel + pixelBytes, mark == NumberOverlay::Digit ? 0xFF : 0x00);
        }
    }
}

} // namespace Ostrel::Simcam
