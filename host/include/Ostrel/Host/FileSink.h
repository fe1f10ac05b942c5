#ifndef OSTREL_HOST_FILESINK_H
#define OSTREL_HOST_FILESINK_H

/// \file
/// An ImageSink that writes each image into a folder as writeImage() does (Ostrel/Host/
/// ImageFiles.h): every part as PNG or raw bytes, the metadata as JSON, all files of an image or
/// none.
///
/// \code
/// Ostrel::Host::prepareFolder("out");
/// Ostrel::Host::refuseEarlierImages("out", Ostrel::Host::fileBaseOf("sim-0"), "an earlier run");
/// Ostrel::Host::FileSink files("out", "sim-0");
/// session.run(files, limits);                 // out/sim-0-000001-0.png, out/sim-0-000001.json...
/// \endcode

#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Host/ImageSink.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Host {

/// What a FileSink wrote so far.
struct FileTotals {
    std::uint64_t images = 0; ///< images written whole
    std::uint64_t files = 0;  ///< their files, metadata included
    std::uint64_t bytes = 0;  ///< of the files written, as the file system gives their sizes
};

/// Writes each image under imageFileBaseOf(camera id, the first part's frame number)
/// ("sim-0-000042.json", "sim-0-000042-0-left.png").
///
/// \par Thread safety
/// One thread uses a sink (ImageSink's rule); writing follows ImageFiles.h's thread rule.
class FileSink : public ImageSink {
public:
    /// Writes into \p folder, which must exist (prepareFolder), images of camera \p cameraId;
    /// \p existing says what a file already there under an image's name gets.
    FileSink(std::filesystem::path folder, const std::string& cameraId,
             Existing existing = Existing::Keep);

    /// Writes \p image and releases it; always taken, since a write either succeeds or throws.
    /// \throws std::runtime_error naming the file and the cause, as writeImage() does (the
    ///         files of the image written before the failure are removed again).
    SinkResult consume(std::unique_ptr<SDK::Image> image) override;

    /// The files of the image written last, parts first, the JSON last; none before the first.
    const std::vector<std::filesystem::path>& lastFiles() const noexcept { return m_lastFiles; }
    /// What was written so far.
    const FileTotals& totals() const noexcept { return m_totals; }
    /// The folder written into.
    const std::filesystem::path& folder() const noexcept { return m_folder; }

private:
    std::filesystem::path m_folder;
    std::string m_cameraId;
    Existing m_existing;
    std::vector<std::filesystem::path> m_lastFiles;
    FileTotals m_totals;
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_FILESINK_H
