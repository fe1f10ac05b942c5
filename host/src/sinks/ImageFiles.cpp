#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <optional>
#include <png.h>
#include <random>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Ostrel::Host {

namespace {

namespace SDK = Ostrel::SDK;

/// How libpng writes one PngForm: bit depth, colour type, and whether red and blue swap places.
struct PngLayout {
    SDK::PngForm form;
    int bitDepth;
    int colorType;
    bool swapRedBlue;
};

constexpr PngLayout kPngLayouts[] = {
    {SDK::PngForm::Gray8, 8, PNG_COLOR_TYPE_GRAY, false},
    {SDK::PngForm::Gray16, 16, PNG_COLOR_TYPE_GRAY, false},
    {SDK::PngForm::Rgb8, 8, PNG_COLOR_TYPE_RGB, false},
    {SDK::PngForm::Bgr8, 8, PNG_COLOR_TYPE_RGB, true},
    {SDK::PngForm::Rgba8, 8, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {SDK::PngForm::Bgra8, 8, PNG_COLOR_TYPE_RGB_ALPHA, true},
};

/// What encodePng needs to know about the samples.
struct PngFormat {
    int bitDepth;
    int colorType;
    bool swapRedBlue;
    int validBits; // below bitDepth: written as an sBIT chunk
};

std::optional<PngFormat> pngFormat(const std::optional<SDK::PixelFormatInfo>& info) {
    if (!info) {
        return std::nullopt;
    }
    for (const PngLayout& layout : kPngLayouts) {
        if (layout.form == info->png) {
            return PngFormat{layout.bitDepth, layout.colorType, layout.swapRedBlue,
                             info->validBits};
        }
    }
    return std::nullopt;
}

// --- libpng with its longjmp error handling, kept free of C++ objects ---------------------------

struct PngErrorState {
    char message[256];
    int systemError; // errno when libpng gave up: the cause of a failed write
    std::jmp_buf jump;
};

void copyMessage(PngErrorState* state, const char* message) {
    std::snprintf(state->message, sizeof state->message, "%s",
                  message != nullptr ? message : "unknown libpng error");
}

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->systemError = errno;
    copyMessage(state, message);
    std::longjmp(state->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

/// libpng's write function for encoding into memory: appends to the std::string it is given.
void appendPngBytes(png_structp png, png_bytep bytes, png_size_t size) {
    bool appended = true;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))
            ->append(reinterpret_cast<const char*>(bytes), size);
    } catch (const std::bad_alloc&) {
        appended = false;
    }
    if (!appended) {
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

/// Encodes the rows into \p file, or into \p memory when it is not null. Only plain data lives
/// in this frame, so the longjmp of a libpng error skips no destructor.
bool encodePng(std::FILE* file, std::string* memory, png_bytep* rows, png_uint_32 width,
               png_uint_32 height, const PngFormat& format, PngErrorState* state) {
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
    if (setjmp(state->jump) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (memory != nullptr) {
        png_set_write_fn(png, memory, appendPngBytes, flushNothing);
    } else {
        png_init_io(png, file);
    }
    png_set_IHDR(png, info, width, height, format.bitDepth, format.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (format.validBits < format.bitDepth) {
        png_color_8 significant{};
        const auto bits = static_cast<png_byte>(format.validBits);
        significant.gray = significant.red = significant.green = significant.blue = bits;
        significant.alpha = bits;
        png_set_sBIT(png, info, &significant);
    }
    png_set_compression_level(png, 1); // grabs are written while acquiring: favour speed
    png_write_info(png, info);
    if (format.bitDepth == 16) {
        png_set_swap(png); // our 16-bit samples are little-endian, PNG's are big-endian
    }
    if (format.swapRedBlue) {
        png_set_bgr(png);
    }
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// --- Writing under a temporary name ------------------------------------------------------------

// The temporary file being written, for removeTemporaryFile() in a signal handler. Two slots, so
// that the name a handler may be reading is never the one being rewritten.
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
char g_temporaryNames[2][PATH_MAX];
std::atomic<int> g_temporarySlot{-1};
int g_nextSlot = 0;

void registerTemporary(const std::filesystem::path& temporary) noexcept {
    const std::string& name = temporary.native();
    if (name.size() >= PATH_MAX) {
        return;
    }
    std::memcpy(g_temporaryNames[g_nextSlot], name.c_str(), name.size() + 1);
    g_temporarySlot.store(g_nextSlot);
    g_nextSlot = 1 - g_nextSlot;
}

void forgetTemporary() noexcept {
    g_temporarySlot.store(-1);
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& cause) {
    throw std::runtime_error("cannot write '" + file.string() + "': " + cause);
}

/// Six random letters and digits, so that nobody can plant a file under the next temporary name.
std::string randomSuffix() {
    static constexpr char s_characters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 s_generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof s_characters - 2);
    std::string suffix(6, ' ');
    for (char& c : suffix) {
        c = s_characters[pick(s_generator)];
    }
    return suffix;
}

/// Creates a new temporary file next to \p file, ".<name>.tmp-<pid>-<random>" (the name cut so
/// that the whole stays within NAME_MAX), and returns it open for writing. An existing file or
/// link under the chosen name is never opened: O_EXCL refuses it and another name is tried.
std::FILE* createTemporary(const std::filesystem::path& file, std::filesystem::path& temporary) {
    const std::string suffix = ".tmp-" + Text::decimal(::getpid()) + "-";
    const std::string name = file.filename().string();
    const std::size_t room = NAME_MAX - 1 - suffix.size() - 6;
    const std::string stem = "." + name.substr(0, std::min(name.size(), room)) + suffix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = file.parent_path() / (stem + randomSuffix());
        const int descriptor =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail(file, std::strerror(errno));
        }
        registerTemporary(temporary);
        std::FILE* stream = ::fdopen(descriptor, "wb");
        if (stream == nullptr) {
            const int cause = errno;
            ::close(descriptor);
            ::unlink(temporary.c_str());
            forgetTemporary();
            fail(file, std::strerror(cause));
        }
        return stream;
    }
    fail(file, "no unused temporary name next to it");
}

/// rename(), but failing with EEXIST instead of replacing an existing \p to.
int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // The file system cannot rename that way: a hard link never replaces either.
    if (::link(from, to) != 0) {
        return -1;
    }
    ::unlink(from);
    return 0;
}

/// Creates a temporary file, lets \p write fill it, and renames it to \p file.
template <typename Write>
void writeAtomically(const std::filesystem::path& file, Existing existing, const Write& write) {
    std::filesystem::path temporary;
    std::FILE* stream = createTemporary(file, temporary);
    std::string cause;
    const bool written = write(stream, cause);
    const bool closed = std::fclose(stream) == 0;
    if (written && !closed) {
        cause = std::strerror(errno);
    }
    if (written && closed) {
        const int renamed = existing == Existing::Replace
                                ? std::rename(temporary.c_str(), file.c_str())
                                : renameNoReplace(temporary.c_str(), file.c_str());
        if (renamed == 0) {
            forgetTemporary();
            return;
        }
        cause = errno == EEXIST ? "the file exists already" : std::strerror(errno);
    }
    ::unlink(temporary.c_str());
    forgetTemporary();
    fail(file, cause);
}

/// Refuses an empty or negative geometry, and one too large for a PNG file.
void checkGeometry(const std::filesystem::path& file, std::int64_t width, std::int64_t height,
                   std::int64_t largest) {
    if (width <= 0 || height <= 0 || width > largest || height > largest) {
        fail(file, "invalid image size " + Text::decimal(width) + "x" + Text::decimal(height));
    }
}

/// Refuses a part whose byte count is not the one its format needs for its geometry.
void checkSize(const std::filesystem::path& file, const SDK::PixelFormatInfo& info,
               const PartPixels& part) {
    const auto needed = info.imageBytes(static_cast<std::uint64_t>(part.width),
                                        static_cast<std::uint64_t>(part.height));
    if (part.data == nullptr || !needed || part.size != *needed) {
        fail(file, "the part has " + Text::decimal(part.size) + " bytes, but " +
                       Text::decimal(part.width) + "x" + Text::decimal(part.height) + " " +
                       part.format + " needs " +
                       (needed ? Text::decimal(*needed) : std::string("more than 2^64")));
    }
}

/// The largest width or height a PNG file is written with.
constexpr std::int64_t kLargestPngSide = 1000000;

void writeBytes(const std::filesystem::path& file, const std::uint8_t* data, std::uint64_t size,
                Existing existing) {
    writeAtomically(file, existing, [&](std::FILE* stream, std::string& cause) {
        if (size > 0 && std::fwrite(data, 1, size, stream) != size) {
            cause = std::strerror(errno);
            return false;
        }
        return true;
    });
}

} // namespace

bool isPngFormat(const std::string& pixelFormat) {
    return pngFormat(SDK::pixelFormatInfo(pixelFormat)).has_value();
}

namespace {

/// The format of a part writePng and pngBytes take, its geometry and size checked; \p rows then
/// point at each row of \p data (libpng reads the rows only: transformations work on its own copy
/// of each row).
PngFormat checkedPngRows(const std::filesystem::path& file, const std::uint8_t* data,
                         std::uint64_t size, int width, int height, const std::string& pixelFormat,
                         std::vector<png_bytep>& rows) {
    const std::optional<SDK::PixelFormatInfo> info = SDK::pixelFormatInfo(pixelFormat);
    const std::optional<PngFormat> format = pngFormat(info);
    if (!format) {
        fail(file, "pixel format '" + pixelFormat + "' has no PNG form");
    }
    checkGeometry(file, width, height, kLargestPngSide);
    checkSize(file, *info, PartPixels{data, size, width, height, pixelFormat});
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * info->bitsPerPixel / 8;
    rows.resize(static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<png_bytep>(data + y * rowBytes);
    }
    return *format;
}

} // namespace

void writePng(const std::filesystem::path& file, const std::uint8_t* data, std::uint64_t size,
              int width, int height, const std::string& pixelFormat, Existing existing) {
    std::vector<png_bytep> rows;
    const PngFormat format = checkedPngRows(file, data, size, width, height, pixelFormat, rows);
    writeAtomically(file, existing, [&](std::FILE* stream, std::string& cause) {
        PngErrorState state{};
        if (!encodePng(stream, nullptr, rows.data(), static_cast<png_uint_32>(width),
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

std::string pngBytes(const std::string& name, const std::uint8_t* data, std::uint64_t size,
                     int width, int height, const std::string& pixelFormat) {
    std::vector<png_bytep> rows;
    const PngFormat format = checkedPngRows(name, data, size, width, height, pixelFormat, rows);
    std::string bytes;
    PngErrorState state{};
    if (!encodePng(nullptr, &bytes, rows.data(), static_cast<png_uint_32>(width),
                   static_cast<png_uint_32>(height), format, &state)) {
        fail(name, state.message);
    }
    return bytes;
}

std::filesystem::path writePart(const std::filesystem::path& folder, const std::string& name,
                                const PartPixels& part, Existing existing) {
    if (isPngFormat(part.format)) {
        const std::filesystem::path file = folder / (name + ".png");
        checkGeometry(file, part.width, part.height, kLargestPngSide);
        writePng(file, part.data, part.size, static_cast<int>(part.width),
                 static_cast<int>(part.height), part.format, existing);
        return file;
    }
    const std::filesystem::path file = folder / (name + ".raw");
    if (const auto info = SDK::pixelFormatInfo(part.format)) {
        checkGeometry(file, part.width, part.height, std::numeric_limits<std::int64_t>::max());
        checkSize(file, *info, part);
    } else if (part.data == nullptr && part.size > 0) {
        fail(file, "the part claims " + Text::decimal(part.size) + " bytes but has none");
    }
    writeBytes(file, part.data, part.size, existing);
    return file;
}

void prepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) {
        throw std::runtime_error("cannot use output folder '" + folder.string() +
                                 "': " + (error ? error.message() : std::string("not a folder")));
    }
}

void refuseEarlierImages(const std::filesystem::path& folder, const std::string& base,
                         const std::string& earlier) {
    // base holds letters, digits, "-" and "_" only (Text::fileNameSafe): nothing to escape.
    const std::string name = base.empty() ? std::string("[A-Za-z0-9_-]+") : base;
    const std::regex result("^" + name +
                            "-[0-9]{6,}(\\.json|-[0-9]+(-[A-Za-z0-9_-]+)?\\.(png|raw))$");
    std::optional<std::string> first;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (std::regex_match(file, result) && (!first || file < *first)) {
            first = file;
        }
    }
    if (error) {
        throw std::runtime_error("cannot use output folder '" + folder.string() +
                                 "': " + error.message());
    }
    if (first) {
        throw std::runtime_error("'" + (folder / *first).string() + "' exists: " + earlier +
                                 " is in the folder (--force overwrites it)");
    }
}

void writeTextFile(const std::filesystem::path& file, const std::string& text, Existing existing) {
    writeBytes(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), existing);
}

std::string fileBaseOf(const std::string& cameraId) {
    return Text::fileNameSafe(cameraId);
}

std::string imageFileBaseOf(const std::string& cameraId, std::uint64_t frame) {
    return fileBaseOf(cameraId) + "-" + Text::zeroPadded(frame, 6);
}

std::string partFileName(const std::string& base, int index, const std::string& label) {
    return base + "-" + Text::decimal(index) +
           (label.empty() ? "" : "-" + Text::fileNameSafe(label));
}

std::string partLabel(const std::string& detailId, const std::string& cameraId,
                      const std::string& timestamp) {
    const std::string prefix = cameraId + "_";
    const std::string suffix = "_" + timestamp;
    if (detailId.size() < prefix.size() + suffix.size() ||
        detailId.compare(0, prefix.size(), prefix) != 0 ||
        detailId.compare(detailId.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    return detailId.substr(prefix.size(), detailId.size() - prefix.size() - suffix.size());
}

void removeTemporaryFile() noexcept {
    const int slot = g_temporarySlot.load();
    if (slot >= 0) {
        ::unlink(g_temporaryNames[slot]);
    }
}

ImageFiles::~ImageFiles() {
    if (m_kept) {
        return;
    }
    for (const std::filesystem::path& file : m_files) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

std::vector<std::filesystem::path> ImageFiles::keep() {
    m_kept = true;
    return std::move(m_files);
}

std::vector<std::filesystem::path> writeImage(Ostrel::SDK::Image& image,
                                              const std::filesystem::path& folder,
                                              const std::string& base, Existing existing) {
    const std::string& metadata = image.zmqPayload()->metadataJson;
    ImageFiles files;
    const std::int32_t parts = image.count();
    for (std::int32_t index = 0; index < parts; ++index) {
        const std::string name = partFileName(
            base, index,
            partLabel(image.id(index), image.cameraUniqueId(index), image.timestamp(index)));
        files.add(
            writePart(folder, name,
                      PartPixels{image.buffer(index), image.bufferSize(index), image.width(index),
                                 image.height(index), image.pixelFormat(index)},
                      existing));
    }
    const std::filesystem::path json = folder / (base + ".json");
    writeTextFile(json, metadata, existing);
    files.add(json);
    return files.keep();
}

} // namespace Ostrel::Host
