// One source, seven test plug-ins; the OSTREL_TEST_PLUGIN_<KIND> definition picks the variant:
//   GOOD            cameras cam-a and cam-b; logs "destroyed <id>" when a camera is destroyed
//   THROWING        the factory throws a std::runtime_error (cam-std) or an int (cam-other)
//   NULL            the factory returns no camera
//   WRONGABI        the descriptor reports ABI version OSTREL_SDK_PLUGIN_ABI_VERSION + 1
//   WRONGSIZE       the descriptor reports a size 8 bytes short
//   NULLDESCRIPTOR  the entry function returns null
//   INCOMPLETE      the descriptor has no createCamera function

#include <Ostrel/SDK/Plugin.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::SDK;

[[maybe_unused]] PluginLogger& testLogger() {
    static PluginLogger s_logger("test");
    return s_logger;
}

class TestCamera : public Camera {
public:
    explicit TestCamera(const std::string& id) : Camera(id) { setVersion("test-1"); }
    ~TestCamera() override {
        OSTREL_SDK_LOG(testLogger(), PluginLogLevel::Info, "destroyed " + cameraUniqueId());
    }
    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        auto image = std::make_unique<Image>();
        const std::uint8_t pixels[4] = {1, 2, 3, 4};
        image->addImagePart(
            pixels, sizeof pixels,
            ImageDetail(CameraInformation(cameraUniqueId(), "main"),
                        ImageInformation(increaseImageSequenceCounter(), 2, 2, "Mono8"),
                        PTPInformation("Disabled", "0")));
        return image;
    }
    std::vector<CameraParameter> getConfig() override {
        return {CameraParameter::CreateParameter(ParameterType::Int, "answer", "42", "", true)};
    }
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            statuses.emplace_back(parameter.name(), "read-only",
                                  CameraParameterStatus::Status::Error);
        }
        return statuses;
    }
    void connectCamera() override {}
    void disconnectCamera() override {}
};

[[maybe_unused]] std::vector<std::string> testCameraIds() {
#if defined(OSTREL_TEST_PLUGIN_THROWING)
    return {"cam-std", "cam-other"};
#else
    return {"cam-a", "cam-b"};
#endif
}

[[maybe_unused]] std::unique_ptr<Camera> createTestCamera(const std::string& id) {
#if defined(OSTREL_TEST_PLUGIN_THROWING)
    if (id == "cam-std") {
        throw std::runtime_error("sensor cable unplugged");
    }
    throw 42;
#elif defined(OSTREL_TEST_PLUGIN_NULL)
    (void)id;
    return nullptr;
#else
    return std::make_unique<TestCamera>(id);
#endif
}

} // namespace

#if defined(OSTREL_TEST_PLUGIN_GOOD) || defined(OSTREL_TEST_PLUGIN_THROWING) ||                    \
    defined(OSTREL_TEST_PLUGIN_NULL)

OSTREL_SDK_PLUGIN("test", "0.1", testCameraIds, createTestCamera, testLogger());

#else

// A hand-written entry function with a broken descriptor.
extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1() noexcept;
extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1() noexcept {
#if defined(OSTREL_TEST_PLUGIN_NULLDESCRIPTOR)
    return nullptr;
#else
    static PluginDescriptor s_descriptor{
        OSTREL_SDK_PLUGIN_ABI_VERSION,
        static_cast<std::uint32_t>(sizeof(PluginDescriptor)),
        "broken",
        "0.1",
        &testLogger(),
        [](PluginCameraIdSink sink, void* context, char*, std::size_t) noexcept {
            sink(context, "cam-a");
            return OSTREL_SDK_PLUGIN_OK;
        },
        [](const char*, Camera**, char*, std::size_t) noexcept { return OSTREL_SDK_PLUGIN_ERROR; },
        [](Camera*) noexcept {}};
#if defined(OSTREL_TEST_PLUGIN_WRONGABI)
    s_descriptor.abiVersion = OSTREL_SDK_PLUGIN_ABI_VERSION + 1;
#elif defined(OSTREL_TEST_PLUGIN_WRONGSIZE)
    s_descriptor.descriptorSize = static_cast<std::uint32_t>(sizeof(PluginDescriptor) - 8);
#elif defined(OSTREL_TEST_PLUGIN_INCOMPLETE)
    s_descriptor.createCamera = nullptr;
#endif
    return &s_descriptor;
#endif
}

#endif
