/*
 * Packs a chunk into a 12-byte header followed by length-prefixed LZ4 blocks. The output is first
 * sized for the worst case, filled block by block, then cut to the bytes used. An empty chunk
 * yields the header alone.
 */
#include "Lz4Chunk.h"

#include <algorithm>
#include <cstring>
#include <lz4.h>

namespace Ostrel::Recording {
namespace {

/// Blocks of at most 1 GiB, the filter's own default.
constexpr std::size_t s_largestBlock = std::size_t{1} << 30;

void putBigEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        at[index] = static_cast<std::uint8_t>(value & 0xffU);
        value >>= 8;
    }
}

} // namespace

std::uint32_t lz4BlockSize(std::size_t size) noexcept {
    // At least 1, so the division into blocks never divides by zero; the upper limit also fits
    // LZ4's int sizes.
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min(size, s_largestBlock)));
}

void compressLz4Chunk(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    const std::size_t block = lz4BlockSize(size);
    // Rounded up: 2.5 GiB gives three blocks, the last of 0.5 GiB.
    const std::size_t blocks = (size + block - 1) / block;
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(block)));
    out.resize(12 + blocks * (4 + bound));
    putBigEndian(out.data(), size, 8);
    putBigEndian(out.data() + 8, block, 4);
    std::size_t end = 12;
    for (std::size_t offset = 0; offset < size; offset += block) {
        const std::size_t length = std::min(block, size - offset);
        const auto* source = reinterpret_cast<const char*>(data + offset);
        char* target = reinterpret_cast<char*>(out.data() + end + 4);
        int packed =
            LZ4_compress_default(source, target, static_cast<int>(length), static_cast<int>(bound));
        // A result as long as the input must be stored raw too, since equal sizes tell the reader
        // that the block is uncompressed.
        if (packed <= 0 || static_cast<std::size_t>(packed) >= length) {
            std::memcpy(target, source, length); // incompressible: stored as it is
            packed = static_cast<int>(length);
        }
        putBigEndian(out.data() + end, static_cast<std::uint64_t>(packed), 4);
        end += 4 + static_cast<std::size_t>(packed);
    }
    out.resize(end);
}

} // namespace Ostrel::Recording
