// A host application: loads the simulated camera plug-in, configures a camera, grabs ten
// images, reads each part's metadata, and streams the images with the transport's sender to a
// receiver in the same program, which checks every message on arrival.
//
// Usage: ostrel-host-example [ENDPOINT]
//   ENDPOINT  where the sender binds and the receiver connects: inproc://ostrel-host-example
//             (the default), or TCP such as tcp://127.0.0.1:* (the system picks a free port).
// The plug-in "simcam" is found like any plug-in name: in OSTREL_PLUGIN_PATH, then in the
// plug-in folder of the prefix the SDK library was loaded from.
// Exit code 0 when all ten images arrived intact and as sent; otherwise 1 and one line on
// standard error naming what failed.
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
namespace Transport = Ostrel::Transport;
using namespace std::chrono_literals;

constexpr std::uint64_t kImages = 10;
constexpr auto kPatience = 5s; // for one image to be queued, and for one to arrive

/// \p value in decimal, whatever the locale.
template <typename Integer> std::string decimal(Integer value) {
    std::array<char, 24> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

/// Two parts of 320 x 240 pixels (intensity and depth); a refused setting is an error.
void configure(SDK::Camera& camera) {
    const std::vector<SDK::CameraParameter> settings = {
        SDK::CameraParameter::CreateParameter(SDK::ParameterType::Int, "parts", "2", "", false),
        SDK::CameraParameter::CreateParameter(SDK::ParameterType::Int, "width", "320", "", false),
        SDK::CameraParameter::CreateParameter(SDK::ParameterType::Int, "height", "240", "", false)};
    const std::vector<SDK::CameraParameterStatus> statuses = camera.safeSetConfig(settings);
    if (statuses.size() != settings.size()) {
        throw std::runtime_error("the camera answered " + decimal(statuses.size()) + " of " +
                                 decimal(settings.size()) + " settings");
    }
    for (const SDK::CameraParameterStatus& status : statuses) {
        if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
            throw std::runtime_error("the camera refused " + status.name() + ": " + status.value());
        }
        std::cout << "set " << status.name() << " = " << status.value() << '\n';
    }
}

/// Prints each part of \p image with its metadata, and returns the CRC-32 of its bytes that
/// each part's metadata announces (simcam writes "crc32" into every part's metadata).
std::vector<std::uint32_t> describe(const SDK::Image& image) {
    std::vector<std::uint32_t> checksums;
    for (std::int32_t part = 0; part < image.count(); ++part) {
        const SDK::ImageDetail detail = image.metadata().imageDetail(part);
        // The per-part values, as the plug-in stored them; detail.metadata() is their JSON text.
        const auto& values =
            std::get<std::shared_ptr<SDK::Object>>(detail.object()->at("_metadataObject"));
        checksums.push_back(std::get<std::uint32_t>(values->at("crc32")));
        std::cout << "  part " << decimal(part) << ": " << detail.id() << ", "
                  << decimal(detail.width()) << 'x' << decimal(detail.height()) << ' '
                  << detail.pixelFormat() << ", " << decimal(image.bufferSize(part))
                  << " bytes, metadata " << detail.metadata() << '\n';
    }
    return checksums;
}

/// Fails unless \p message is valid and holds the image \p sequence with the announced
/// checksums, part by part.
void expectSent(const Transport::ReceivedMessage& message, std::uint32_t sequence,
                const std::vector<std::uint32_t>& checksums) {
    if (!message.check.ok()) {
        throw std::runtime_error("the receiver refused image " + decimal(sequence) + ": " +
                                 message.check.error);
    }
    const std::vector<Transport::PartInfo>& parts = message.check.parts;
    if (parts.size() != checksums.size()) {
        throw std::runtime_error("image " + decimal(sequence) + " arrived with " +
                                 decimal(parts.size()) + " parts instead of " +
                                 decimal(checksums.size()));
    }
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (parts[part].sequence != sequence || parts[part].crc32 != checksums[part]) {
            throw std::runtime_error("part " + decimal(part) + " of image " + decimal(sequence) +
                                     " arrived as another image or with other bytes");
        }
    }
}

void run(const std::string& endpoint) {
    const Ostrel::Host::PluginLoader loader;
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loader.load("simcam");
    std::cout << "loaded " << plugin->name() << ' ' << plugin->version() << " from "
              << plugin->path() << '\n';
    const std::shared_ptr<SDK::Camera> camera = plugin->createCamera("sim-0");
    camera->connect();
    configure(*camera);

    // The sender binds and the receiver connects to the endpoint the sender ended up with.
    zmq::context_t context;
    Transport::SenderOptions senderOptions;
    senderOptions.endpoint = endpoint;
    Transport::ImageSender sender(context, senderOptions);
    Transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = sender.endpoint();
    Transport::ImageReceiver receiver(context, receiverOptions);
    std::cout << "streaming over " << sender.endpoint() << '\n';

    for (std::uint64_t i = 0; i < kImages; ++i) {
        std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        const std::uint32_t sequence = image->sequence(0);
        std::cout << "image " << decimal(sequence) << ", " << decimal(image->count()) << " parts\n";
        const std::vector<std::uint32_t> checksums = describe(*image);
        // The sender takes the image over; its bytes leave without being copied.
        if (sender.send(std::move(image), std::chrono::steady_clock::now() + kPatience) !=
            Transport::SendResult::Sent) {
            throw std::runtime_error("image " + decimal(sequence) + " was not sent");
        }
        const std::optional<Transport::ReceivedMessage> message = receiver.receive(kPatience);
        if (!message) {
            throw std::runtime_error("image " + decimal(sequence) + " did not arrive");
        }
        expectSent(*message, sequence, checksums);
    }
    camera->disconnect();

    const Transport::ReceiverStats& stats = receiver.stats();
    std::cout << "received " << decimal(stats.images) << " images, " << decimal(stats.bytes)
              << " bytes, " << decimal(stats.missing) << " lost, " << decimal(stats.badMessages)
              << " bad\n";
    if (stats.images != kImages || stats.missing != 0 || stats.badMessages != 0) {
        throw std::runtime_error("the receiver did not count ten intact images");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: ostrel-host-example [ENDPOINT]\n";
        return 2;
    }
    try {
        run(argc == 2 ? argv[1] : "inproc://ostrel-host-example");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "ostrel-host-example: error: " << error.what() << '\n';
        return 1;
    }
}
