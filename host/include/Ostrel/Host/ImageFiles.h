#ifndef OSTREL_HOST_IMAGEFILES_H
#define OSTREL_HOST_IMAGEFILES_H

/// \file
/// Writing image parts as PNG or raw files and metadata as JSON files: what `ostrel grab` and
/// `ostrel receive --save` write, and FileSink (Ostrel/Host/FileSink.h) for a CameraSession's run.
///
/// A part is written as PNG when its pixel format has a PNG form (Ostrel::SDK::pixelFormatInfo):
/// 8- and 16-bit grey, RGB and RGBA, with BGR orders swapped to RGB and 16-bit samples stored
/// big-endian as PNG wants them; formats with fewer valid bits than their 16-bit words (Mono12)
/// carry an sBIT chunk naming them. Every other part (packed, chroma-subsampled, floating-point,
/// unknown formats) is written as its bytes exactly, "<name>.raw": the image's JSON names its
/// width, height and format.
///
/// Every writer first writes a new temporary file next to the target,
/// ".<name>.tmp-<pid>-<random>", and renames it into place when it is complete, so a file under
/// the final name is never half-written (a crash leaves at most a hidden temporary behind). The
/// temporary is created with O_EXCL | O_NOFOLLOW under a name nobody can predict: a file or link
/// planted in the folder is never opened, let alone written through. Failures throw
/// std::runtime_error naming the file and the cause; the target is then untouched.
///
/// Thread rule: one thread of the process writes with these functions at a time
/// (removeTemporaryFile tracks one file, and the temporary names come from one generator).

#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Ostrel::Host {

/// What a writer does when a file exists under the final name already.
enum class Existing {
    Replace, ///< replace it (the rename replaces a link itself, never its target)
    Keep,    ///< keep it and fail with "the file exists already"
};

/// True for the pixel formats writePng takes: known formats with a PNG form.
bool isPngFormat(const std::string& pixelFormat);

/// Writes \p width x \p height pixels of \p pixelFormat from \p data as a PNG file.
/// \throws std::runtime_error for a format without a PNG form, a size that does not match the
///         geometry, or a file that cannot be written (or exists, with Existing::Keep).
void writePng(const std::filesystem::path& file, const std::uint8_t* data, std::uint64_t size,
              int width, int height, const std::string& pixelFormat,
              Existing existing = Existing::Replace);

/// The PNG file writePng would write, as bytes in memory (no file is touched). \p name only
/// names the image in error messages.
/// \throws std::runtime_error "cannot write '<name>': ..." for what writePng refuses.
std::string pngBytes(const std::string& name, const std::uint8_t* data, std::uint64_t size,
                     int width, int height, const std::string& pixelFormat);

/// Creates \p folder (and its parents) when missing.
/// \throws std::runtime_error naming the folder and the cause when it cannot be created or is not
///         a folder.
void prepareFolder(const std::filesystem::path& folder);

/// Refuses to write images into \p folder over those of an earlier run: the frame numbers of a
/// camera start again with every run, so a second run into the same folder would write the same
/// names. Looks for the files writeImage() writes for an image "<base>-<frame>" (six or more
/// digits): "<base>-<frame>.json" and "<base>-<frame>-<part>[-<label>].png" (or ".raw"), with
/// \p base a camera's file-name-safe id, or any such name when \p base is empty.
/// \throws std::runtime_error "'<the first such file, in name order>' exists: <earlier> is in the
///         folder (--force overwrites it)", \p earlier saying whose files they are, and
///         "cannot use output folder '<folder>': <cause>" when it cannot be listed.
void refuseEarlierImages(const std::filesystem::path& folder, const std::string& base,
                         const std::string& earlier);

/// Writes \p text to \p file exactly (no newline added).
/// \throws std::runtime_error when the file cannot be written (or exists, with Existing::Keep).
void writeTextFile(const std::filesystem::path& file, const std::string& text,
                   Existing existing = Existing::Replace);

/// Removes the temporary file being written at this moment, if any. Async-signal-safe: for a
/// signal handler that ends the process at once.
void removeTemporaryFile() noexcept;

/// The files written for one image: removed again on destruction unless keep() was called, so an
/// image is saved whole or not at all.
class ImageFiles {
public:
    ImageFiles() = default;
    ~ImageFiles();
    ImageFiles(const ImageFiles&) = delete;
    ImageFiles& operator=(const ImageFiles&) = delete;

    /// Adds a file written for the image. \throws std::bad_alloc.
    void add(std::filesystem::path file) { m_files.push_back(std::move(file)); }
    /// Keeps the files and returns them in the order they were added.
    std::vector<std::filesystem::path> keep();

private:
    std::vector<std::filesystem::path> m_files;
    bool m_kept = false;
};

/// One part of an image, as a camera or a message delivers it; the bytes are borrowed.
struct PartPixels {
    const std::uint8_t* data = nullptr; ///< the first byte (null only when size is 0)
    std::uint64_t size = 0;             ///< bytes at data
    std::int64_t width = 0;             ///< pixels per row
    std::int64_t height = 0;            ///< rows
    std::string format;                 ///< the pixel format's name ("Mono8")
};

/// Writes \p part into \p folder as "<name>.png" when its format has a PNG form, else as
/// "<name>.raw" holding its bytes exactly. Returns the file written.
/// \throws std::runtime_error naming the file when the size is not a known format's byte count
///         for the geometry, the geometry is empty, or the file cannot be written.
std::filesystem::path writePart(const std::filesystem::path& folder, const std::string& name,
                                const PartPixels& part, Existing existing = Existing::Replace);

/// The base of the file names of a camera's images: \p cameraId made file-name safe (letters,
/// digits, "-" and "_"), as refuseEarlierImages' \p base takes it.
std::string fileBaseOf(const std::string& cameraId);

/// The base of the file names of one image, as writeImage's \p base takes it:
/// "<fileBaseOf(cameraId)>-<frame>", \p frame (the first part's frame number) with six digits
/// at least ("sim-0-000042").
std::string imageFileBaseOf(const std::string& cameraId, std::uint64_t frame);

/// "<base>-<index>-<label>": the file name of one part without its extension. The label is made
/// file-name safe (Ostrel::Text::fileNameSafe) and left out when empty.
std::string partFileName(const std::string& base, int index, const std::string& label);

/// The part label inside a detail id "<camera id>_<label>_<timestamp>", or "" when the id does
/// not have that form.
std::string partLabel(const std::string& detailId, const std::string& cameraId,
                      const std::string& timestamp);

/// Writes every part of \p image as "<base>-<index>-<label>.png" (or ".raw", see writePart) and
/// its metadata (the payload's
/// metadata text) as "<base>.json" into \p folder, which must exist. Returns the files written,
/// parts first.
/// \throws std::runtime_error as the writers above; the files of the image written before the
///         failure are removed again.
std::vector<std::filesystem::path> writeImage(Ostrel::SDK::Image& image,
                                              const std::filesystem::path& folder,
                                              const std::string& base,
                                              Existing existing = Existing::Replace);

} // namespace Ostrel::Host

#endif // OSTREL_HOST_IMAGEFILES_H
