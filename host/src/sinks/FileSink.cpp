/*
 * Writes each consumed image to files in one folder, then adds them to running totals.
 */
#include <Ostrel/Host/FileSink.h>
#include <system_error>
#include <utility>

namespace Ostrel::Host {

FileSink::FileSink(std::filesystem::path folder, const std::string& cameraId, Existing existing)
    : m_folder(std::move(folder)), m_cameraId(cameraId), m_existing(existing) {}

SinkResult FileSink::consume(std::unique_ptr<SDK::Image> image) {
    // When writeImage throws, m_lastFiles and the totals keep their earlier values.
    m_lastFiles =
        writeImage(*image, m_folder, imageFileBaseOf(m_cameraId, image->sequence(0)), m_existing);
    ++m_totals.images;
    m_totals.files += m_lastFiles.size();
    for (const std::filesystem::path& file : m_lastFiles) {
        std::error_code unknown; // a file removed meanwhile counts 0 bytes
        const std::uintmax_t size = std::filesystem::file_size(file, unknown);
        // On error file_size returns the largest uintmax_t, which would wrap the sum to one byte
        // less.
        m_totals.bytes += unknown ? 0 : size;
    }
    return SinkResult::took();
}

} // namespace Ostrel::Host
