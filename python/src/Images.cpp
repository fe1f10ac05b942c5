#include "Images.h"

#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <filesystem>
#include <mutex>
#include <new>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <stdexcept>
#include <utility>

namespace Ostrel::Python {

namespace {

/// The NumPy type of one sample of an unpacked format, or null when NumPy has none for it.
const char* sampleType(const SDK::PixelFormatInfo& format) {
    struct Row {
        SDK::SampleKind kind;
        unsigned bits;
        const char* dtype;
    };
    // The "<" fixes little-endian order for multi-byte samples whatever the host. A kind and width
    // not listed here, such as a signed sample, gives null, and partArray() then falls back to
    // plain bytes.
    static constexpr Row s_types[] = {{SDK::SampleKind::Unsigned, 8, "u1"},
                                      {SDK::SampleKind::Unsigned, 16, "<u2"},
                                      {SDK::SampleKind::Unsigned, 32, "<u4"},
                                      {SDK::SampleKind::Float, 32, "<f4"},
                                      {SDK::SampleKind::Float, 64, "<f8"}};
    for (const Row& row : s_types) {
        if (row.kind == format.sample && row.bits == format.bitsPerSample()) {
            return row.dtype;
        }
    }
    return nullptr;
}

/// Camera id and label from a part's source ("<camera id>_<label>"), split at the last "_".
void splitSource(const std::string& source, PartView& part) {
    // Splitting at the last "_" lets a camera id contain underscores: "cam_1_depth" gives "cam_1"
    // and "depth". Without any "_" the whole source is the camera id and the label stays empty.
    const std::size_t cut = source.rfind('_');
    part.cameraId = cut == std::string::npos ? source : source.substr(0, cut);
    part.label = cut == std::string::npos ? std::string() : source.substr(cut + 1);
}

PartView grabbedPart(SDK::Image& image, std::int32_t index) {
    const SDK::Image& reader = image;
    PartView part;
    part.data = reader.buffer(index); // the store owns the image
    part.size = reader.bufferSize(index);
    part.width = reader.width(index);
    part.height = reader.height(index);
    part.sequence = reader.sequence(index);
    part.pixelFormat = reader.pixelFormat(index);
    part.id = reader.id(index);
    part.cameraId = reader.cameraUniqueId(index);
    // The label its files are named with (Host::writeImage).
    part.label = Host::partLabel(part.id, part.cameraId, reader.timestamp(index));
    return part;
}

/// A read-only array over \p data: the bytes are the camera's (or the helper's) buffer.
py::array readOnly(const py::dtype& type, const std::vector<py::ssize_t>& shape,
                   const std::uint8_t* data, const py::capsule& owner) {
    py::array array(type, shape, data, owner);
    array.attr("setflags")(py::arg("write") = false);
    return array;
}

} // namespace

// The views are read from m_image, after it has taken ownership, and point into its buffers. The
// JSON is left unset here, for json() to fill.
ImageStore::ImageStore(std::shared_ptr<const void> plugin, std::unique_ptr<SDK::Image> image)
    : m_plugin(std::move(plugin)), m_image(std::move(image)) {
    const std::int32_t count = m_image->metadata().count();
    m_parts.reserve(static_cast<std::size_t>(count));
    for (std::int32_t index = 0; index < count; ++index) {
        m_parts.push_back(grabbedPart(*m_image, index));
    }
}

ImageStore::ImageStore(Transport::ReceivedMessage message) : m_message(std::move(message)) {
    const std::vector<std::string_view>& frames = m_message->frames;
    m_json.emplace(std::string(frames.at(0)));
    m_missing = m_message->missing;
    const std::vector<Transport::PartInfo>& infos = m_message->check.parts;
    m_parts.reserve(infos.size());
    for (std::size_t index = 0; index < infos.size(); ++index) {
        const Transport::PartInfo& info = infos[index];
        PartView part;
        part.data = reinterpret_cast<const std::uint8_t*>(frames.at(index + 1).data());
        part.size = frames.at(index + 1).size();
        part.width = info.width;
        part.height = info.height;
        part.sequence = info.sequence;
        part.pixelFormat = info.format;
        part.id = info.id;
        splitSource(info.source, part);
        m_parts.push_back(std::move(part));
    }
}

const std::string& ImageStore::json() {
    // m_image is null for a received message, but that constructor has already set m_json, so this
    // branch runs only for a grab.
    if (!m_json) {
        m_json.emplace(m_image->zmqPayload()->metadataJson);
    }
    return *m_json;
}

py::array partArray(const std::shared_ptr<ImageStore>& store, std::size_t index) {
    const PartView& part = store->parts().at(index);
    // The capsule is the array's base: it holds the store until NumPy lets go of the array.
    py::capsule owner(new std::shared_ptr<ImageStore>(store), [](void* pointer) {
        delete static_cast<std::shared_ptr<ImageStore>*>(pointer);
    });
    const std::optional<SDK::PixelFormatInfo> format = SDK::pixelFormatInfo(part.pixelFormat);
    const char* dtype =
        format && !format->packed && !format->isBayer() ? sampleType(*format) : nullptr;
    const bool fits = dtype != nullptr && part.width > 0 && part.height > 0 &&
                      format->imageBytes(static_cast<std::uint64_t>(part.width),
                                         static_cast<std::uint64_t>(part.height)) == part.size;
    if (!fits) {
        return readOnly(py::dtype("u1"), {static_cast<py::ssize_t>(part.size)}, part.data, owner);
    }
    std::vector<py::ssize_t> shape{part.height, part.width};
    if (format->channels > 1) {
        shape.push_back(format->channels);
    }
    return readOnly(py::dtype(dtype), shape, part.data, owner);
}

namespace {

/// A Python Part: the image it belongs to (kept alive by it) and its index.
struct Part {
    py::object image;
    std::shared_ptr<ImageStore> store;
    std::size_t index;

    // The index needs no check: partsOf() creates it within range, and the list of parts doesn't
    // change after construction.
    const PartView& view() const { return store->parts()[index]; }
};

// Builds new Part objects at each access. Each refers to the very Python object it was asked from,
// so attributes set on that Image remain reachable through part.image. Image itself stores no
// Part, so the references run one way.
py::tuple partsOf(py::object self) {
    const std::shared_ptr<ImageStore>& store = self.cast<Image&>().store;
    py::tuple parts(store->parts().size());
    for (std::size_t index = 0; index < store->parts().size(); ++index) {
        parts[index] = py::cast(Part{self, store, index});
    }
    return parts;
}

/// The C++ side of OSError: a folder or file that cannot be written.
struct SaveFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Writes the image of \p store into \p folder (created when missing) with the writers of the
/// ostrel tool: a grabbed image as `ostrel grab` does (Host::writeImage), a received one as
/// `ostrel receive --save` does (Transport::writeMessage), both as
/// "<camera>-<frame:06>-<part>-<label>.png" for each part (".raw" for a format without a PNG
/// form) and "<camera>-<frame:06>.json". A file that exists already is refused unless \p force;
/// then none of the image's files is left. Returns the files written, parts first. Writes
/// without the GIL, one save of the process at a time (the writers' thread rule).
/// \throws SaveFailure naming the folder or file and the cause; py::value_error for an image
///         without parts, which has no frame number to name it.
std::vector<std::filesystem::path> saveImage(ImageStore& store, const std::filesystem::path& folder,
                                             bool force) {
    if (store.parts().empty()) {
        throw py::value_error("an image without parts has no frame number to name its files");
    }
    // Renders the payload writeImage reads while this thread has the image to itself (the GIL).
    store.json();
    SDK::Image* image = store.grabbed();
    const Transport::ReceivedMessage* message = store.received();
    const PartView& first = store.parts().front();
    const std::string base = image != nullptr
                                 ? Host::imageFileBaseOf(first.cameraId, first.sequence)
                                 : Transport::messageFileBase(*message, 0);
    const Host::Existing existing = force ? Host::Existing::Replace : Host::Existing::Keep;
    static std::mutex s_writing;
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> lock(s_writing);
    try {
        Host::prepareFolder(folder);
        return image != nullptr ? Host::writeImage(*image, folder, base, existing)
                                : Transport::writeMessage(*message, folder, base, existing);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        throw SaveFailure(failure.what());
    }
}

} // namespace

void bindImages(py::module_& module) {
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const SaveFailure& refused) {
            PyErr_SetString(PyExc_OSError, refused.what());
        }
    });
    // pybind11 looks NumPy's C interface up once, in a function-local static that imports NumPy.
    // Done here, under the import of ostrel: were it first done by an array, a second thread
    // taking an array meanwhile would wait for that static holding the GIL, which the import in
    // the first thread needs (a deadlock).
    py::dtype::of<std::uint8_t>();
    // Both classes first, so that every signature names them as ostrel.Image and ostrel.Part.
    py::class_<Image> image(module, "Image", py::dynamic_attr(),
                            "One image, grabbed from a camera or received from a stream: its parts "
                            "and its metadata document.");
    py::class_<Part> part(module, "Part", "One part of an image: its bytes and their description.");
    image.def_property_readonly("parts", &partsOf, "The parts, in order (a tuple of Part).")
        .def_property_readonly(
            "json", [](Image& self) { return py::str(self.store->json()); },
            "The metadata document as JSON text.")
        .def_property_readonly(
            "missing", [](const Image& self) { return self.store->missing(); },
            "Frames of this source lost before this image (received images; 0 for a grab).")
        .def(
            "__len__", [](const Image& self) { return self.store->parts().size(); },
            "The number of parts.")
        .def(
            "save",
            [](const Image& self, const std::filesystem::path& folder, bool force) {
                return saveImage(*self.store, folder, force);
            },
            py::arg("folder"), py::kw_only(), py::arg("force") = false,
            "Writes the image into folder (created when missing) as `ostrel grab` (a grabbed "
            "image) or `ostrel receive --save` (a received one) does: each part "
            "as <camera>-<frame:06>-<part>-<label>.png (.raw for a format without a PNG form), "
            "the metadata as <camera>-<frame:06>.json. Refuses a file that exists already "
            "unless force=True, leaving it untouched and writing none of the image's files. "
            "Returns the paths written (pathlib.Path), parts first. Raises OSError naming the "
            "file and the cause when a folder or file cannot be written.");

    part.def_property_readonly(
            "image",
            [](const Part& self) -> const Image& { return self.image.cast<const Image&>(); },
            py::return_value_policy::reference, "The image the part belongs to.")
        .def_property_readonly(
            "index", [](const Part& self) { return self.index; }, "The part's place in the image.")
        .def_property_readonly(
            "array", [](const Part& self) { return partArray(self.store, self.index); },
            "A read-only NumPy array over the part's bytes (no copy; array.copy() gives a "
            "writable one); it keeps the image alive.")
        .def_property_readonly(
            "width", [](const Part& self) { return self.view().width; }, "Pixels per row.")
        .def_property_readonly(
            "height", [](const Part& self) { return self.view().height; }, "Rows.")
        .def_property_readonly(
            "pixel_format", [](const Part& self) { return self.view().pixelFormat; },
            "The pixel format's name, for example \"Mono8\".")
        .def_property_readonly(
            "sequence", [](const Part& self) { return self.view().sequence; }, "The frame number.")
        .def_property_readonly(
            "id", [](const Part& self) { return self.view().id; },
            "The part's id: <camera id>_<label>_<timestamp>.")
        .def_property_readonly(
            "camera_id", [](const Part& self) { return self.view().cameraId; },
            "The id of the camera that made the part.")
        .def_property_readonly(
            "label", [](const Part& self) { return self.view().label; },
            "The part's label, which its file is named with.")
        .def_property_readonly(
            "nbytes", [](const Part& self) { return self.view().size; }, "The size in bytes.");
}

} // namespace Ostrel::Python
