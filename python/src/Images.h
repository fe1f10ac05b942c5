#ifndef OSTREL_PYTHON_IMAGES_H
#define OSTREL_PYTHON_IMAGES_H

// Images as Python sees them: one ImageStore owns the bytes of a grabbed image or of a received
// message; the Python Image and Part objects and every NumPy array over a part share it, so the
// bytes live until the last of them is gone, whatever happened to the camera meanwhile.

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <string>
#include <vector>

namespace Ostrel::Python {

namespace py = pybind11;

/// What a part is, read once when the image arrives.
struct PartView {
    const std::uint8_t* data = nullptr; // read-only: arrays over it are never writeable
    std::uint64_t size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t sequence = 0;
    std::string pixelFormat;
    std::string id; // camera id, "_", label, "_", timestamp
    std::string cameraId;
    std::string label;
};

/// The owner of one image's bytes: a grabbed SDK image (with the plug-in whose release functions
/// give its buffers back, kept until the image is gone: its library loaded, or its helper
/// process) or a received message.
class ImageStore {
public:
    /// Reads the parts of \p image; \p plugin is what keeps the plug-in that made it
    /// (Host::PluginHandle::keeper). \throws what the image's accessors throw for a bad detail.
    ImageStore(std::shared_ptr<const void> plugin, std::unique_ptr<SDK::Image> image);
    /// Takes the frames of a checked, valid message.
    explicit ImageStore(Transport::ReceivedMessage message);
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;

    const std::vector<PartView>& parts() const noexcept { return m_parts; }
    /// The grabbed image, or null for a received message.
    SDK::Image* grabbed() noexcept { return m_image.get(); }
    /// The received message, or null for a grabbed image.
    const Transport::ReceivedMessage* received() const noexcept {
        return m_message ? &*m_message : nullptr;
    }
    /// The image's metadata document as JSON text (rendered on the first call for a grab).
    const std::string& json();
    /// Frames lost before this image (received images; 0 for a grab).
    std::uint64_t missing() const noexcept { return m_missing; }

private:
    // Destroyed in reverse order: the image gives its buffers back before the plug-in that owns
    // the release functions may be unloaded.
    std::shared_ptr<const void> m_plugin;
    std::unique_ptr<SDK::Image> m_image;
    std::optional<Transport::ReceivedMessage> m_message;
    std::vector<PartView> m_parts;
    std::optional<std::string> m_json;
    std::uint64_t m_missing = 0;
};

/// A NumPy view of part \p index of \p store, without a copy; the array holds \p store.
/// Unpacked formats of the pixel-format table that are not Bayer mosaics get their shape
/// ((h, w) or (h, w, channels)) and sample type; every other part (packed, Bayer, unknown, or a
/// size that does not match the format) is a 1-D uint8 array of its bytes.
py::array partArray(const std::shared_ptr<ImageStore>& store, std::size_t index);

/// A Python ostrel.Image: the store of its bytes. Returned by value, it becomes a new Python
/// object (functions that return one show ostrel.Image as their type).
struct Image {
    std::shared_ptr<ImageStore> store;
};

/// Binds Image and Part into \p module.
void bindImages(py::module_& module);

} // namespace Ostrel::Python

#endif // OSTREL_PYTHON_IMAGES_H
