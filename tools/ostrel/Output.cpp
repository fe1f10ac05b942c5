/*
 * Turns image parts into PNG files and text into plain files, with both kinds going through
 * writeAtomically. writeImage drives the rest: for each part it derives a label and a file name
 * and calls writePng, then it stores the metadata. writePng checks format and geometry before a
 * file is opened, and encodePng does the libpng work. libpng's errors arrive by longjmp, so they
 * are kept in a plain PngErrorState and become exceptions only after the C code has returned.
 */
#include "Output.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Ostrel::Tool {

namespace {

/// \p value in decimal, written without the locale.
template <typename Integer> std::string decimal(Integer value) {
    // 24 characters hold any 64-bit integer: at most 20 digits, or a sign and 19 digits. to_chars
    // therefore cannot run out of room, and its result needs no test.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

struct PngFormat {
    int bitDepth;
    int colorType;
    std::uint64_t bytesPerPixel;
};

// On an unknown name the function returns false and leaves format as it was. A format added here
// is also accepted by isPngFormat and writePng, and needs samples that encodePng can pass on.
bool pngFormat(const std::string& pixelFormat, PngFormat& format) {
    if (pixelFormat == "Mono8") {
        format = {8, PNG_COLOR_TYPE_GRAY, 1};
    } else if (pixelFormat == "Mono16") {
        format = {16, PNG_COLOR_TYPE_GRAY, 2};
    } else if (pixelFormat == "RGB8") {
        format = {8, PNG_COLOR_TYPE_RGB, 3};
    } else {
        return false;
    }
    return true;
}

// --- libpng with its longjmp error handling, kept free of C++ objects ---------------------------

struct PngErrorState {
    // A fixed array and not a std::string, so that a longjmp has no destructor to skip.
    // copyMessage cuts longer messages to 255 characters and always ends them with a null.
    char message[256];
    int systemError; // errno when libpng gave up: the cause of a failed write
    std::jmp_buf jump;
};

void copyMessage(PngErrorState* state, const char* message) {
    std::snprintf(state->message, sizeof state->message, "%s",
                  message != nullptr ? message : "unknown libpng error");
}

// libpng requires that its error handler does not return, hence the jump. errno is saved first,
// because formatting the message may change it.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->systemError = errno;
    copyMessage(state, message);
    std::longjmp(state->jump, 1);
}

// Warnings are dropped, where libpng's default handler would print them on standard error.
void onPngWarning(png_structp, png_const_charp) {}

/// Encodes the rows into \p file. Only plain data lives in this frame, so the longjmp of a
/// libpng error skips no destructor.
bool encodePng(std::FILE* file, png_bytep* rows, png_uint_32 width, png_uint_32 height,
               const PngFormat& format, PngErrorState* state) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, state, onPngError, onPngWarning);
    if (png == nullptr) {
        copyMessage(state, "libpng could not start (out of memory)");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        copyMessage(state, "libpng could not start (out of memory)");
        return false;
    }
    // This must stand before the calls below, which report failure by jumping back here with a
    // nonzero result. png and info are not changed after this point, so their values are still
    // defined after the jump and can be freed.
    if (setjmp(state->jump) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, format.bitDepth, format.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1); // grabs are written while acquiring: favour speed
    png_write_info(png, info);
    if (format.bitDepth == 16) {
        // The swap is set after png_write_info and before the rows, where libpng expects
        // transformations. A sample 0x1234, in memory as 34 12, is written as 12 34.
        png_set_swap(png); // our 16-bit samples are little-endian, PNG's are big-endian
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// --- Writing under a temporary name
// ----------------------------------------------------------------

std::filesystem::path temporaryFor(const std::filesystem::path& file) {
    // The temporary file sits in the target's own folder because a rename cannot cross file
    // systems. The process id keeps two processes apart: for out/a.png, process 42 uses
    // out/.a.png.tmp-42.
    return file.parent_path() / ("." + file.filename().string() + ".tmp-" + decimal(::getpid()));
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& cause) {
    throw std::runtime_error("cannot write '" + file.string() + "': " + cause);
}

/// Opens a temporary file, lets \p write fill it, and renames it to \p file.
template <typename Write>
void writeAtomically(const std::filesystem::path& file, const Write& write) {
    const std::filesystem::path temporary = temporaryFor(file);
    std::FILE* stream = std::fopen(temporary.c_str(), "wb");
    if (stream == nullptr) {
        fail(file, std::strerror(errno));
    }
    std::string cause;
    const bool written = write(stream, cause);
    // Closing flushes the stream's buffer, so a full disk may show only here, and a failed close
    // counts as a failed write. The stream is closed after a failed write too, before its file is
    // removed.
    const bool closed = std::fclose(stream) == 0;
    // If the write itself failed, the cause it gave is kept and not replaced by one from closing.
    if (written && !closed) {
        cause = std::strerror(errno);
    }
    if (!written || !closed) {
        // An error while removing goes into a variable of its own, so the message still names the
        // first cause.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail(file, cause);
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail(file, error.message());
    }
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

} // namespace

bool isPngFormat(const std::string& pixelFormat) {
    PngFormat format{};
    return pngFormat(pixelFormat, format);
}

void writePng(const std::filesystem::path& file, const std::uint8_t* data, std::uint64_t size,
              int width, int height, const std::string& pixelFormat) {
    PngFormat format{};
    if (!pngFormat(pixelFormat, format)) {
        fail(file, "pixel format '" + pixelFormat + "' has no PNG form (Mono8, Mono16, RGB8)");
    }
    // These limits make the casts and products below exact: at most 1000000 x 1000000 pixels of 3
    // bytes are 3e12 bytes, far within 64 bits.
    if (width <= 0 || height <= 0 || width > 1000000 || height > 1000000) {
        fail(file, "invalid image size " + decimal(width) + "x" + decimal(height));
    }
    // Rows are taken as packed, without padding. A 640x480 Mono16 part has rows of 1280 bytes and
    // must be exactly 614400 bytes long; a larger buffer is refused as well as a smaller one.
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * format.bytesPerPixel;
    const std::uint64_t needed = rowBytes * static_cast<std::uint64_t>(height);
    if (data == nullptr || size != needed) {
        fail(file, "the part has " + decimal(size) + " bytes, but " + decimal(width) + "x" +
                       decimal(height) + " " + pixelFormat + " needs " + decimal(needed));
    }

    // libpng reads the rows only (transformations work on its own copy of each row).
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    // The pointers refer to the caller's pixels without copying them, so data must stay valid
    // until the file is written.
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<png_bytep>(data + y * rowBytes);
    }
    writeAtomically(file, [&](std::FILE* stream, std::string& cause) {
        // The state lives outside encodePng's frame, so the message and errno can still be read
        // after the jump and its return.
        PngErrorState state{};
        if (!encodePng(stream, rows.data(), static_cast<png_uint_32>(width),
                       static_cast<png_uint_32>(height), format, &state)) {
            // libpng says only "Write Error" when the file takes no more bytes; the stream
            // knows why (a full disk, a file size limit).
            cause = std::ferror(stream) != 0 && state.systemError != 0
                        ? std::strerror(state.systemError)
                        : state.message;
            return false;
        }
        return true;
    });
}

void prepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The folder is tested even when creating it reported no error, since the path may lead to
    // something else. That case leaves error empty and gets the text "not a folder".
    if (error || !std::filesystem::is_directory(folder, error)) {
        throw std::runtime_error("cannot use output folder '" + folder.string() +
                                 "': " + (error ? error.message() : std::string("not a folder")));
    }
}

void writeTextFile(const std::filesystem::path& file, const std::string& text) {
    writeAtomically(file, [&](std::FILE* stream, std::string& cause) {
        // With an element size of 1, fwrite returns the bytes taken, so any smaller count is a
        // failure. Bytes still in the buffer are checked when writeAtomically closes the stream.
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
            cause = std::strerror(errno);
            return false;
        }
        return true;
    });
}

std::string partFileName(const std::string& base, int index, const std::string& label) {
    std::string clean;
    for (const char c : label) {
        if (isNameCharacter(c)) {
            clean += c;
        }
    }
    // The label "top/left 1" becomes "topleft1", so base "img" and index 0 give
    // "img-0-topleft1.png"; a label with no usable character gives "img-0.png". The index keeps
    // parts with equal labels apart.
    return base + "-" + decimal(index) + (clean.empty() ? "" : "-" + clean) + ".png";
}

std::string partLabel(const std::string& detailId, const std::string& cameraId,
                      const std::string& timestamp) {
    const std::string prefix = cameraId + "_";
    const std::string suffix = "_" + timestamp;
    // The length test comes first so that the subtractions cannot wrap and prefix and suffix
    // cannot share an underscore. With camera "cam1" and timestamp "100", "cam1_top_100" has 12
    // characters, 5 + 4 of them fixed, and gives "top"; "cam1_100" has only 8 and gives no label.
    if (detailId.size() < prefix.size() + suffix.size() ||
        detailId.compare(0, prefix.size(), prefix) != 0 ||
        detailId.compare(detailId.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    return detailId.substr(prefix.size(), detailId.size() - prefix.size() - suffix.size());
}

std::vector<std::filesystem::path> writeImage(Ostrel::SDK::Image& image,
                                              const std::filesystem::path& folder,
                                              const std::string& base) {
    const std::string& metadata = image.zmqPayload()->metadataJson;
    std::vector<std::filesystem::path> written;
    const std::int32_t parts = image.count();
    for (std::int32_t index = 0; index < parts; ++index) {
        const std::filesystem::path file =
            folder / partFileName(base, index,
                                  partLabel(image.id(index), image.cameraUniqueId(index),
                                            image.timestamp(index)));
        writePng(file, image.buffer(index), image.bufferSize(index), image.width(index),
                 image.height(index), image.pixelFormat(index));
        written.push_back(file);
    }
    // The metadata goes last, so once this call has put the JSON file in place, its PNG files are
    // there too. An image without parts still gets its JSON file.
    const std::filesystem::path json = folder / (base + ".json");
    writeTextFile(json, metadata);
    written.push_back(json);
    return written;
}

} // namespace Ostrel::Tool
