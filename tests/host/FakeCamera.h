#ifndef OSTREL_TESTS_HOST_FAKECAMERA_H
#define OSTREL_TESTS_HOST_FAKECAMERA_H

// A camera of the test's own, for the camera session's tests: every call it gets, and the end of
// what keeps it loaded, go into one Calls log; each acquisition does what its script says, and
// its faults are chosen per camera. Also a sink that logs into the same Calls and answers as told.

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace host_test {

namespace SDK = Ostrel::SDK;
namespace Host = Ostrel::Host;

/// The calls made, in order, from any thread.
class Calls {
public:
    void add(const std::string& call) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::vector<std::string> all() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::size_t count(const std::string& call) const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const std::string& made : m_calls) {
            n += made == call ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

/// What one acquisition of a FakeCamera does.
enum class Shot {
    Image,       ///< an 8x4 Mono8 image, frame numbers counting from 1
    Slow,        ///< the same, after 30 ms
    Late,        ///< the same, after 400 ms
    Throw,       ///< std::runtime_error "acquireImage failed (fake)"
    ThrowInt,    ///< throws an int
    OutOfMemory, ///< std::bad_alloc
    EndOfStream, ///< std::runtime_error "end of stream: no more (fake)"
    NoImage,     ///< returns null
    NoParts,     ///< an image without parts
};

/// The calls a FakeCamera fails, each with std::runtime_error "<call> failed (fake)".
struct Faults {
    bool connect = false;
    bool disconnect = false;
    bool setConfig = false;
    bool getConfig = false;
    bool shortAnswer = false; ///< setConfig answers the first setting only
};

/// Faults with the calls \p failing set.
inline Faults faultsOf(std::initializer_list<bool Faults::*> failing) {
    Faults faults;
    for (bool Faults::*fault : failing) {
        faults.*fault = true;
    }
    return faults;
}

/// An 8x4 Mono8 image of frame \p sequence of camera \p camera, its bytes counting up from it.
inline std::unique_ptr<SDK::Image> smallImage(std::uint32_t sequence,
                                              const std::string& camera = "fake-0") {
    auto image = std::make_unique<SDK::Image>();
    auto data = std::make_unique<SDK::ImageData>(32);
    for (std::uint64_t i = 0; i < data->size(); ++i) {
        data->data()[i] = static_cast<std::uint8_t>(sequence + i);
    }
    image->addImagePart(std::move(data),
                        SDK::ImageDetail(SDK::CameraInformation(camera, "main"),
                                         SDK::ImageInformation(sequence, 8, 4, "Mono8"),
                                         SDK::PTPInformation("Disabled", "0")));
    return image;
}

/// Parameters "gain" (float) and "width" (int); every other name is refused as unknown. The
/// script's shots come in order, then images for ever.
class FakeCamera final : public SDK::Camera {
public:
    FakeCamera(std::shared_ptr<Calls> calls, std::vector<Shot> script, Faults faults = {})
        : Camera("fake-0"), m_calls(std::move(calls)), m_script(std::move(script)),
          m_faults(faults) {
        setVersion("fake-1");
    }
    ~FakeCamera() override { m_calls->add("camera destroyed"); }

    SDK::CameraStatus getStatus() override {
        return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                               : SDK::CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<SDK::Image> acquireImage() override {
        m_calls->add("acquire");
        const Shot shot = m_next < m_script.size() ? m_script[m_next] : Shot::Image;
        ++m_next;
        switch (shot) {
        case Shot::Slow:
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            break;
        case Shot::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            break;
        case Shot::Throw:
            throw std::runtime_error("acquireImage failed (fake)");
        case Shot::ThrowInt:
            throw 7;
        case Shot::OutOfMemory:
            throw std::bad_alloc();
        case Shot::EndOfStream:
            throw std::runtime_error("end of stream: no more (fake)");
        case Shot::NoImage:
            return nullptr;
        case Shot::NoParts:
            return std::make_unique<SDK::Image>();
        case Shot::Image:
            break;
        }
        return smallImage(++m_sequence);
    }
    std::vector<SDK::CameraParameter> getConfig() override {
        m_calls->add("getConfig");
        failIf(m_faults.getConfig, "getConfig");
        return {SDK::CameraParameter::CreateParameter(SDK::ParameterType::Float, "gain", "0", "",
                                                      false),
                SDK::CameraParameter::CreateParameter(SDK::ParameterType::Int, "width", "8", "",
                                                      false)};
    }
    std::vector<SDK::CameraParameterStatus>
    setConfig(const std::vector<SDK::CameraParameter>& parameters) override {
        m_calls->add("setConfig");
        failIf(m_faults.setConfig, "setConfig");
        std::vector<SDK::CameraParameterStatus> statuses;
        for (const SDK::CameraParameter& parameter : parameters) {
            const bool known = parameter.name() == "gain" || parameter.name() == "width";
            statuses.emplace_back(parameter.name(), known ? parameter.value() : "unknown parameter",
                                  known ? SDK::CameraParameterStatus::Status::Ok
                                        : SDK::CameraParameterStatus::Status::Error);
            if (m_faults.shortAnswer) {
                break;
            }
        }
        return statuses;
    }
    void connectCamera() override {
        m_calls->add("connect");
        failIf(m_faults.connect, "connect");
    }
    void disconnectCamera() override {
        m_calls->add("disconnect");
        failIf(m_faults.disconnect, "disconnect");
    }

private:
    static void failIf(bool fail, const std::string& call) {
        if (fail) {
            throw std::runtime_error(call + " failed (fake)");
        }
    }

    std::shared_ptr<Calls> m_calls;
    std::vector<Shot> m_script;
    Faults m_faults;
    std::size_t m_next = 0;
    std::uint32_t m_sequence = 0;
};

/// What stands for the plug-in: logs "plugin released" when the session lets it go.
inline std::shared_ptr<const void> keeperOf(const std::shared_ptr<Calls>& calls) {
    return std::shared_ptr<const int>(new int(0), [calls](const int* keeper) {
        calls->add("plugin released");
        delete keeper;
    });
}

using Host::settingsOf;

/// A session over a new FakeCamera that only the session holds.
inline std::unique_ptr<Host::CameraSession>
fakeSession(const std::shared_ptr<Calls>& calls, std::vector<Shot> script, Faults faults = {},
            const std::vector<SDK::CameraParameter>& settings = {},
            Host::SessionOptions options = {}) {
    return std::make_unique<Host::CameraSession>(
        std::make_shared<FakeCamera>(calls, std::move(script), faults), keeperOf(calls), settings,
        std::move(options));
}

/// Takes images, or answers with \p answers[i] for the i-th image (0-based) where given; throws
/// std::runtime_error "sink failed (fake)" at image \p throwAt; finish() returns \p undelivered.
/// Logs "consume" and "finish" into the calls.
class ScriptedSink : public Host::ImageSink {
public:
    explicit ScriptedSink(std::shared_ptr<Calls> calls) : m_calls(std::move(calls)) {}

    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override {
        m_calls->add("consume");
        const std::size_t index = consumed++;
        if (!image || image->count() == 0) {
            throw std::logic_error("the run handed over no image, or one without parts");
        }
        if (index == throwAt) {
            throw std::runtime_error("sink failed (fake)");
        }
        const auto answer = answers.find(index);
        return answer == answers.end() ? Host::SinkResult::took() : answer->second;
    }
    std::uint64_t finish(std::chrono::steady_clock::time_point) override {
        m_calls->add("finish");
        ++finished;
        return undelivered;
    }

    std::map<std::size_t, Host::SinkResult> answers;
    std::size_t throwAt = static_cast<std::size_t>(-1);
    std::uint64_t undelivered = 0;
    std::size_t consumed = 0;
    int finished = 0;

private:
    std::shared_ptr<Calls> m_calls;
};

} // namespace host_test

#endif // OSTREL_TESTS_HOST_FAKECAMERA_H
