#ifndef OSTREL_TRANSPORT_SRC_CRC32_H
#define OSTREL_TRANSPORT_SRC_CRC32_H

// Private to the transport: the CRC-32 of the wire format (zlib's crc32, ISO-HDLC), computed by
// folding 64 bytes at a time with carry-less multiplication on processors that have it, and by
// zlib for short inputs, for the last bytes and on other processors. The receiver checks every
// part of every image with it, so it runs over gigabytes per second: zlib's table-driven loop
// reads about 1.2 GB/s on the machine that benchmarks the SDK, the folding loop several times
// that. A header, so that every program built from the message check's sources (the fuzzers
// too) has it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_TRANSPORT_CRC32_FOLDING 1
#include <immintrin.h>
#endif

namespace Ostrel::Transport::internal {

/// zlib's crc32 of \p size bytes at \p data, continuing from \p crc (0 to start).
inline std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

#ifdef OSTREL_TRANSPORT_CRC32_FOLDING

#define OSTREL_TRANSPORT_FOLDING_TARGET __attribute__((target("pclmul,sse2")))

OSTREL_TRANSPORT_FOLDING_TARGET inline __m128i loadBlock(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

/// \p lane moved forward by the distance whose two constants \p k holds (low and high half), and
/// added to \p next.
OSTREL_TRANSPORT_FOLDING_TARGET inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
        next);
}

/// The CRC register (not inverted) after \p blocks 64-byte blocks at \p data, starting from the
/// register \p state; \p blocks is at least 1. Four 16-byte lanes are folded 64 bytes forward at
/// a time, then into one lane, then to 64 and to 32 bits, and reduced by Barrett's method. The
/// constants are powers of x modulo the polynomial, bit-reflected: x^(4*128+32) and
/// x^(4*128-32) for a 64-byte step, x^(128+32) and x^(128-32) for a 16-byte one, x^64, and the
/// polynomial 0x1db710641 with its Barrett quotient 0x1f7011641.
OSTREL_TRANSPORT_FOLDING_TARGET inline std::uint32_t
foldBlocks(std::uint32_t state, const unsigned char* data, std::size_t blocks) {
    const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i by4 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x0 = _mm_xor_si128(loadBlock(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x1 = loadBlock(data + 16);
    __m128i x2 = loadBlock(data + 32);
    __m128i x3 = loadBlock(data + 48);
    for (std::size_t block = 1; block < blocks; ++block) {
        data += 64;
        x0 = fold(x0, by64, loadBlock(data));
        x1 = fold(x1, by64, loadBlock(data + 16));
        x2 = fold(x2, by64, loadBlock(data + 32));
        x3 = fold(x3, by64, loadBlock(data + 48));
    }
    __m128i x = fold(fold(fold(x0, by16, x1), by16, x2), by16, x3);

    // 128 bits to 64, then to 32 (each step appends 32 zero bits), then Barrett's reduction.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, by16, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), by4, 0x00),
                      _mm_srli_si128(x, 4));
    const __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x00));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

/// Whether this processor multiplies without carries (PCLMULQDQ); asked once.
inline bool canFold() {
    static const bool supported = __builtin_cpu_supports("pclmul");
    return supported;
}

#endif

/// The CRC-32 of \p bytes, bit for bit zlib's crc32(0, bytes).
inline std::uint32_t crc32(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    std::uint32_t crc = 0;
#ifdef OSTREL_TRANSPORT_CRC32_FOLDING
    // Short inputs are not worth the set-up; zlib's register is the inverted one.
    constexpr std::size_t minimum = 256;
    if (size >= minimum && canFold()) {
        const std::size_t blocks = size / 64;
        crc = ~foldBlocks(~crc, data, blocks);
        data += blocks * 64;
        size -= blocks * 64;
    }
#endif
    return zlibCrc32(crc, data, size);
}

} // namespace Ostrel::Transport::internal

#endif // OSTREL_TRANSPORT_SRC_CRC32_H
