// The "crasher" test plug-in, libostrel-test-crasher.so, run in its own process by the
// isolation tests. A camera "<fault>@<operation>" fails in that one operation:
//   segv   writes into the first page       abort  calls std::abort
//   exit   calls std::exit(3)                   throw  throws an int (no std::exception)
//   hang   sleeps for a minute                  stdout writes to standard output, then works
// Before failing, it logs "<id>: <fault> in <operation>". Besides these:
//   ok     32-byte parts: byte i of image n is (n + i) mod 256
//   big    4 parts of 8 MiB: byte i of part p of image n is (i * 131 + p * 7 + n) mod 256
//   meta   one part with custom fields and detail metadata; logs the image's payload text
//   early  one 64 KiB part whose bytes (all the image's number) it hands over from an array it
//          keeps, and frees at its next acquisition while the host may still hold the image: a
//          plug-in fault that in process would leave the host reading freed memory
//   sizes  one part of as many bytes as its "bytes" setting says (4096 at first), of which only
//          the first and the last are written (the image's sequence number), so that parts
//          of any size cost next to no memory

#include <Ostrel/SDK/Plugin.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace Ostrel::SDK;

PluginLogger& crasherLogger() {
    static PluginLogger s_logger("crasher");
    return s_logger;
}

const char* const s_faults[] = {"segv", "abort", "exit", "throw", "hang", "stdout"};
const char* const s_operations[] = {"create",  "status",    "connect",  "disconnect",
                                    "acquire", "getconfig", "setconfig"};

std::vector<std::string> crasherCameraIds() {
    std::vector<std::string> ids = {"ok", "big", "meta", "sizes", "early"};
    for (const char* fault : s_faults) {
        for (const char* operation : s_operations) {
            ids.push_back(std::string(fault) + "@" + operation);
        }
    }
    return ids;
}

/// Fails as camera \p id says, if it names \p operation.
void failIf(const std::string& id, const std::string& operation) {
    const std::size_t at = id.find('@');
    if (at == std::string::npos || id.substr(at + 1) != operation) {
        return;
    }
    const std::string fault = id.substr(0, at);
    OSTREL_SDK_LOG(crasherLogger(), PluginLogLevel::Warning,
                   id + ": " + fault + " in " + operation);
    if (fault == "segv") {
        // An address in the never-mapped first page (not null, which the undefined behaviour
        // sanitizer would report and exit on): a genuine SIGSEGV in every build.
        volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
        *nowhere = 1;
    } else if (fault == "abort") {
        std::abort();
    } else if (fault == "exit") {
        std::exit(3);
    } else if (fault == "throw") {
        throw 7;
    } else if (fault == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (fault == "stdout") {
        std::printf("the crasher plug-in writes to standard output\n");
        std::fflush(stdout);
    }
}

std::uint8_t bigByte(std::uint64_t index, std::uint32_t part, std::uint32_t sequence) {
    return static_cast<std::uint8_t>(index * 131 + part * 7 + sequence);
}

class CrasherCamera final : public Camera {
public:
    explicit CrasherCamera(const std::string& id) : Camera(id) {
        failIf(id, "create");
        setVersion("crasher-1");
    }

    CameraStatus getStatus() override {
        failIf(cameraUniqueId(), "status");
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        failIf(cameraUniqueId(), "acquire");
        const std::uint32_t sequence = increaseImageSequenceCounter();
        if (cameraUniqueId() == "sizes") {
            return sizedImage(sequence);
        }
        if (cameraUniqueId() == "early") {
            return earlyFreedImage(sequence);
        }
        auto image = std::make_unique<Image>();
        const bool big = cameraUniqueId() == "big";
        const std::uint32_t parts = big ? 4 : 1;
        const std::uint64_t size = big ? (8u << 20) : 32;
        for (std::uint32_t part = 0; part < parts; ++part) {
            auto data = std::make_unique<ImageData>(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                data->data()[i] =
                    big ? bigByte(i, part, sequence) : static_cast<std::uint8_t>(sequence + i);
            }
            image->addImagePart(
                std::move(data),
                ImageDetail(CameraInformation(cameraUniqueId(), "part"),
                            ImageInformation(sequence, big ? 4096 : 8, big ? 2048 : 4, "Mono8"),
                            PTPInformation("Disabled", "0")));
        }
        if (cameraUniqueId() == "meta") {
            image->addCustomField("exposure", 1.25);
            image->addCustomField("labels", std::vector<std::string>{"a", "\"quoted\""});
            image->addImageDetailMetadata(0, "gain", std::int32_t{-3});
            OSTREL_SDK_LOG(crasherLogger(), PluginLogLevel::Info,
                           image->zmqPayload()->metadataJson);
        }
        return image;
    }

    std::vector<CameraParameter> getConfig() override {
        failIf(cameraUniqueId(), "getconfig");
        return {
            CameraParameter::CreateParameter(ParameterType::Float, "gain", m_gain, "Gain", false)};
    }

    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        failIf(cameraUniqueId(), "setconfig");
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            if (parameter.name() == "gain") {
                m_gain = parameter.value();
                statuses.emplace_back("gain", m_gain, CameraParameterStatus::Status::Ok);
            } else if (parameter.name() == "bytes" && std::stoull(parameter.value()) > 0) {
                m_bytes = std::stoull(parameter.value());
                statuses.emplace_back("bytes", parameter.value(),
                                      CameraParameterStatus::Status::Ok);
            } else {
                statuses.emplace_back(parameter.name(), "unknown parameter",
                                      CameraParameterStatus::Status::Error);
            }
        }
        return statuses;
    }

    void connectCamera() override { failIf(cameraUniqueId(), "connect"); }
    void disconnectCamera() override { failIf(cameraUniqueId(), "disconnect"); }

private:
    std::unique_ptr<Image> sizedImage(std::uint32_t sequence) const {
        auto data = std::make_unique<ImageData>(m_bytes);
        data->data()[0] = static_cast<std::uint8_t>(sequence);
        data->data()[m_bytes - 1] = static_cast<std::uint8_t>(sequence);
        auto image = std::make_unique<Image>();
        image->addImagePart(std::move(data),
                            ImageDetail(CameraInformation(cameraUniqueId(), "part"),
                                        ImageInformation(sequence, 1, 1, "Mono8"),
                                        PTPInformation("Disabled", "0")));
        return image;
    }

    std::unique_ptr<Image> earlyFreedImage(std::uint32_t sequence) {
        constexpr std::uint64_t s_size = 64 * 1024;
        m_kept = std::make_unique<ImageData>(s_size); // the previous array is freed here
        std::memset(m_kept->data(), static_cast<int>(sequence & 0xFF), s_size);
        auto image = std::make_unique<Image>();
        image->addImagePart(std::make_unique<ImageData>(
                                m_kept->data(), s_size,
                                [](void*, std::uint8_t*, std::uint64_t) noexcept {}, nullptr),
                            ImageDetail(CameraInformation(cameraUniqueId(), "part"),
                                        ImageInformation(sequence, 256, 256, "Mono8"),
                                        PTPInformation("Disabled", "0")));
        return image;
    }

    std::string m_gain = "1.0";
    std::uint64_t m_bytes = 4096;
    std::unique_ptr<ImageData> m_kept; // the array the last "early" image's part lies in
};

std::unique_ptr<Camera> createCrasherCamera(const std::string& id) {
    return std::make_unique<CrasherCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("crasher", "0.1", crasherCameraIds, createCrasherCamera, crasherLogger());
