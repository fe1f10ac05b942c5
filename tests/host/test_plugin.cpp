// One source, one test plug-in per way a plug-in can be built; the OSTREL_TEST_PLUGIN_<KIND>
// definition picks the variant. With the OSTREL_SDK_PLUGIN macro:
//   GOOD             cameras cam-a and cam-b; logs "destroyed <id>" when a camera is destroyed
//   THROWING         the factory throws a std::runtime_error (cam-std) or an int (cam-other)
//   NULL             the factory returns no camera
//   UNDEFINED        the factory calls ostrel_test::missingCalibration(int), defined nowhere, so
//                    the library cannot be loaded
// With a hand-written entry function (cameras cam-a and cam-b, as GOOD, unless it says otherwise):
//   WRONGABI         the descriptor reports ABI version OSTREL_SDK_PLUGIN_ABI_VERSION + 1
//   SMALLDESCRIPTOR  the descriptor reports a size 8 bytes below the first version 1 descriptor
//   V1DESCRIPTOR     the descriptor as the first version 1 plug-ins built it: no reserved slots
//   LARGEDESCRIPTOR  the descriptor of a later minor version: a reserved slot in use and two
//                    members appended, descriptorSize counting them
//   NULLDESCRIPTOR   the entry function returns null
//   INCOMPLETE       the descriptor has no createCamera function
//   THROWINGENTRY    the entry function (not noexcept) throws a std::runtime_error
//   DATAENTRY        the entry name is a data object (a pointer to the descriptor), no function

#include <Ostrel/SDK/Plugin.h>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(OSTREL_TEST_PLUGIN_UNDEFINED)
namespace ostrel_test {
// Declared, never defined: the dynamic loader cannot resolve it.
__attribute__((visibility("default"))) void missingCalibration(int frame);
} // namespace ostrel_test
#endif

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
#if defined(OSTREL_TEST_PLUGIN_UNDEFINED)
    ostrel_test::missingCalibration(0);
#endif
    return std::make_unique<TestCamera>(id);
#endif
}

} // namespace

#if defined(OSTREL_TEST_PLUGIN_GOOD) || defined(OSTREL_TEST_PLUGIN_THROWING) ||                    \
    defined(OSTREL_TEST_PLUGIN_NULL) || defined(OSTREL_TEST_PLUGIN_UNDEFINED)

OSTREL_SDK_PLUGIN("test", "0.1", testCameraIds, createTestCamera, testLogger());

#else

namespace {

[[maybe_unused]] int listTestCameras(PluginCameraIdSink sink, void* context, char* error,
                                     std::size_t errorSize) noexcept {
    return detail::listPluginCameras(testCameraIds, sink, context, error, errorSize);
}

[[maybe_unused]] int createTestCameraForHost(const char* id, Camera** camera, char* error,
                                             std::size_t errorSize) noexcept {
    return detail::createPluginCamera(createTestCamera, id, camera, error, errorSize);
}

[[maybe_unused]] void destroyTestCamera(Camera* camera) noexcept {
    detail::destroyPluginCamera(camera);
}

/// A working descriptor of this SDK's layout, for the variants to change.
[[maybe_unused]] PluginDescriptor workingDescriptor() {
    return PluginDescriptor{OSTREL_SDK_PLUGIN_ABI_VERSION,
                            static_cast<std::uint32_t>(sizeof(PluginDescriptor)),
                            "test",
                            "0.1",
                            &testLogger(),
                            listTestCameras,
                            createTestCameraForHost,
                            destroyTestCamera,
                            {}};
}

/// The descriptor of the first version 1 plug-ins: it ended at destroyCamera.
struct FirstV1Descriptor {
    std::uint32_t abiVersion;
    std::uint32_t descriptorSize;
    const char* name;
    const char* version;
    PluginLogger* logger;
    int (*listCameras)(PluginCameraIdSink, void*, char*, std::size_t) noexcept;
    int (*createCamera)(const char*, Camera**, char*, std::size_t) noexcept;
    void (*destroyCamera)(Camera*) noexcept;
};
static_assert(sizeof(FirstV1Descriptor) == pluginDescriptorMinimumSize,
              "the first version 1 descriptor is the smallest a host accepts");

/// The descriptor of a later minor version: members appended after the reserved slots.
struct LaterDescriptor {
    PluginDescriptor known;
    void* appended[2];
};

[[maybe_unused]] const PluginDescriptor* testDescriptor() {
#if defined(OSTREL_TEST_PLUGIN_NULLDESCRIPTOR)
    return nullptr;
#elif defined(OSTREL_TEST_PLUGIN_V1DESCRIPTOR)
    static const FirstV1Descriptor s_descriptor{OSTREL_SDK_PLUGIN_ABI_VERSION,
                                                pluginDescriptorMinimumSize,
                                                "test",
                                                "0.1",
                                                &testLogger(),
                                                listTestCameras,
                                                createTestCameraForHost,
                                                destroyTestCamera};
    return reinterpret_cast<const PluginDescriptor*>(&s_descriptor);
#elif defined(OSTREL_TEST_PLUGIN_LARGEDESCRIPTOR)
    static int s_laterMember = 0;
    static const LaterDescriptor s_descriptor = [] {
        LaterDescriptor later{workingDescriptor(), {&s_laterMember, &s_laterMember}};
        later.known.descriptorSize = static_cast<std::uint32_t>(sizeof(LaterDescriptor));
        later.known.reserved[0] = &s_laterMember;
        return later;
    }();
    return &s_descriptor.known;
#else
    static const PluginDescriptor s_descriptor = [] {
        PluginDescriptor descriptor = workingDescriptor();
#if defined(OSTREL_TEST_PLUGIN_WRONGABI)
        descriptor.abiVersion = OSTREL_SDK_PLUGIN_ABI_VERSION + 1;
#elif defined(OSTREL_TEST_PLUGIN_SMALLDESCRIPTOR)
        descriptor.descriptorSize = pluginDescriptorMinimumSize - 8;
#elif defined(OSTREL_TEST_PLUGIN_INCOMPLETE)
        descriptor.createCamera = nullptr;
#endif
        return descriptor;
    }();
    return &s_descriptor;
#endif
}

} // namespace

#if defined(OSTREL_TEST_PLUGIN_DATAENTRY)

// A mistake a plug-in author could make: the entry name on the descriptor's address instead of
// on a function returning it. A host that called it would jump into data.
extern "C" {
OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1 = testDescriptor();
}

#elif defined(OSTREL_TEST_PLUGIN_THROWINGENTRY)

// A hand-written entry function need not be noexcept, and this one throws.
extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1();
extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1() {
    throw std::runtime_error("licence check failed");
}

#else

extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1() noexcept;
extern "C" OSTREL_SDK_PLUGIN_EXPORT const PluginDescriptor* ostrel_sdk_plugin_v1() noexcept {
    return testDescriptor();
}

#endif

#endif
