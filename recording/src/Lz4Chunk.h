#ifndef OSTREL_RECORDING_LZ4CHUNK_H
#define OSTREL_RECORDING_LZ4CHUNK_H

/// \file
/// One chunk compressed in the byte format of HDF5's registered LZ4 filter (32004), which that
/// filter (and so h5py and h5dump with it) decompresses:
///
///     orig_size   8 bytes, big-endian: the chunk's size uncompressed
///     block_size  4 bytes, big-endian: uncompressed bytes per block (the last may be shorter)
///     then per block: its compressed size (4 bytes, big-endian) and the LZ4 block; a block
///     whose compressed size equals its uncompressed size is stored as it is.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ostrel::Recording {

/// The filter's id, registered with The HDF Group.
inline constexpr unsigned s_lz4Filter = 32004;

/// The uncompressed bytes per block written for a chunk of \p size bytes.
std::uint32_t lz4BlockSize(std::size_t size) noexcept;

/// Compresses \p size bytes at \p data into \p out (resized to the compressed chunk).
/// \throws std::bad_alloc.
void compressLz4Chunk(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_LZ4CHUNK_H
