#ifndef OSTREL_TOOL_OUTPUT_H
#define OSTREL_TOOL_OUTPUT_H

// Writing image parts as PNG files and metadata as JSON files.
//
// Every writer first writes a temporary file next to the target and renames it into place when
// it is complete, so a file under the final name is never half-written (a crash or full disk
// leaves at most a hidden ".<name>.tmp-<pid>" behind). Failures throw std::runtime_error naming
// the file and the cause; the target is then untouched.

#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Ostrel::Tool {

/// True for the pixel formats writePng knows: "Mono8" (8-bit grey), "Mono16" (16-bit grey,
/// little-endian samples), "RGB8" (8-bit colour).
bool isPngFormat(const std::string& pixelFormat);

/// Writes \p width x \p height pixels of \p pixelFormat from \p data as a PNG file.
/// \throws std::runtime_error for an unknown format, a size that does not match the geometry, or
///         a file that cannot be written.
void writePng(const std::filesystem::path& file, const std::uint8_t* data, std::uint64_t size,
              int width, int height, const std::string& pixelFormat);

/// Creates \p folder (and its parents) when missing.
/// \throws std::runtime_error naming the folder and the cause when it cannot be created or is not
///         a folder.
void prepareFolder(const std::filesystem::path& folder);

/// Writes \p text to \p file exactly (no newline added).
/// \throws std::runtime_error when the file cannot be written.
void writeTextFile(const std::filesystem::path& file, const std::string& text);

/// "<base>-<index>-<label>.png": the file name of one part. The label is reduced to letters,
/// digits, "-" and "_" and left out when empty.
std::string partFileName(const std::string& base, int index, const std::string& label);

/// The part label inside a detail id "<camera id>_<label>_<timestamp>", or "" when the id does
/// not have that form.
std::string partLabel(const std::string& detailId, const std::string& cameraId,
                      const std::string& timestamp);

/// Writes every part of \p image as "<base>-<index>-<label>.png" and its metadata (the payload's
/// metadata text) as "<base>.json" into \p folder, which must exist. Returns the files written,
/// parts first.
/// \throws std::runtime_error as the writers above; files written before the failure stay.
std::vector<std::filesystem::path>
writeImage(Ostrel::SDK::Image& image, const std::filesystem::path& folder, const std::string& base);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_OUTPUT_H
