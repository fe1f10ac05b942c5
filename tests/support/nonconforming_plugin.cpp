// The "nonconforming" test plug-in (libostrel-test-nonconforming.so): it loads and its cameras
// work, but it breaks the camera contract in ways the SDK lets through, for the tests of
// `ostrel check`. Each fault is meant to fail one check only.
//
// The plug-in as a whole: it calls itself "nonconforming", which does not match its file name
// (plugin.name); its version is empty (plugin.version); it lists "good" twice
// (plugin.camera-ids); its factory makes a camera for any id (plugin.unknown-id).
//
// Its cameras, by id: the fault, and the check meant to find it.
//   good                none: 8x4 Mono8 images and six parameters (width int 8..64 step 8,
//                       gain float 0..10, mode enum fast|slow, enabled bool, label string,
//                       temperature read-only float)
//   esc\x1b[2J          none; its id holds a terminal control sequence
//   renamed             the factory makes it with another id                   camera.create
//   always-online       getStatus answers ONLINE while disconnected camera.status-offline
//   always-offline      getStatus answers OFFLINE while connected              camera.status-online
//   bad-type            width has the type "integer"                           config.records
//   bad-value           width has the value "8px"                              config.records
//   bad-limits          width has min 64 above max 8                           config.records
//   bad-enum-value      mode has the value "medium", not one of its entries    config.records
//   empty-version       the camera's version is ""                             config.version
//   double-version      getConfig lists its own "Version" too                  config.version
//   short-answer        setConfig leaves the last status out                   config.answers
//   reordered-answer    setConfig answers last setting first                   config.answers
//   accepts-unknown     setConfig answers OK for unknown names config.unknown-refused
//                       (and logs 25 warnings "<n> of 25" for each, more than a result keeps)
//   read-only-accepted  setConfig answers OK for read-only parameters config.read-only-refused
//   range-accepted      setConfig takes numbers outside min..max config.out-of-range-refused
//   no-read-back        setConfig answers OK but keeps the old value           config.read-back
//   null-image          acquireImage returns null                              image.acquire
//   no-parts            acquireImage returns an image without parts            image.parts
//   wrong-size          a "Mono16" part holds one byte per pixel               image.sizes
//   bad-crc             the part's "crc32" metadata is not its CRC-32          image.wire
//   stuck-sequence      every image has the frame number 1                     image.sequence
//   unsafe-status       getStatus throws while acquireImage runs (it assumes
//                       the camera's mutex, which getStatus does not take)     threads.wrappers
//   connect-once        connectCamera throws the second time                   lifecycle.reconnect
//   leak-descriptor     connectCamera opens /dev/null and never closes it      resources.leak
//   leak-memory         acquireImage keeps 1 MiB that nothing ever frees       resources.leak

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Plugin.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrel::SDK;
using Ostrel::Text::wholeNumber;

constexpr int s_acceptedUnknownWarnings = 25;

PluginLogger& nonconformingLogger() {
    static PluginLogger s_logger("nonconforming");
    return s_logger;
}

enum class Fault {
    None,
    Renamed,
    AlwaysOnline,
    AlwaysOffline,
    BadType,
    BadValue,
    BadLimits,
    BadEnumValue,
    EmptyVersion,
    DoubleVersion,
    ShortAnswer,
    ReorderedAnswer,
    AcceptsUnknown,
    ReadOnlyAccepted,
    RangeAccepted,
    NoReadBack,
    NullImage,
    NoParts,
    WrongSize,
    BadCrc,
    StuckSequence,
    UnsafeStatus,
    ConnectOnce,
    LeakDescriptor,
    LeakMemory,
};

struct CameraFault {
    const char* id;
    Fault fault;
};

constexpr CameraFault s_cameras[] = {
    {"good", Fault::None},
    {"esc\x1b[2J", Fault::None},
    {"renamed", Fault::Renamed},
    {"always-online", Fault::AlwaysOnline},
    {"always-offline", Fault::AlwaysOffline},
    {"bad-type", Fault::BadType},
    {"bad-value", Fault::BadValue},
    {"bad-limits", Fault::BadLimits},
    {"bad-enum-value", Fault::BadEnumValue},
    {"empty-version", Fault::EmptyVersion},
    {"double-version", Fault::DoubleVersion},
    {"short-answer", Fault::ShortAnswer},
    {"reordered-answer", Fault::ReorderedAnswer},
    {"accepts-unknown", Fault::AcceptsUnknown},
    {"read-only-accepted", Fault::ReadOnlyAccepted},
    {"range-accepted", Fault::RangeAccepted},
    {"no-read-back", Fault::NoReadBack},
    {"null-image", Fault::NullImage},
    {"no-parts", Fault::NoParts},
    {"wrong-size", Fault::WrongSize},
    {"bad-crc", Fault::BadCrc},
    {"stuck-sequence", Fault::StuckSequence},
    {"unsafe-status", Fault::UnsafeStatus},
    {"connect-once", Fault::ConnectOnce},
    {"leak-descriptor", Fault::LeakDescriptor},
    {"leak-memory", Fault::LeakMemory},
};

Fault faultOf(const std::string& id) {
    for (const CameraFault& camera : s_cameras) {
        if (id == camera.id) {
            return camera.fault;
        }
    }
    return Fault::None; // the factory takes any id
}

std::vector<std::string> nonconformingCameraIds() {
    std::vector<std::string> ids;
    for (const CameraFault& camera : s_cameras) {
        ids.emplace_back(camera.id);
    }
    ids.emplace_back("good"); // listed twice
    return ids;
}

/// One parameter: its record's fields; empty texts are left out of the record.
struct Definition {
    const char* name;
    const std::string& type;
    const char* value;
    const char* min;
    const char* max;
    const char* increment;
    std::vector<std::string> entries;
    bool readOnly;
};

const std::vector<Definition>& definitions() {
    static const std::vector<Definition> s_definitions = {
        {"width", ParameterType::Int, "8", "8", "64", "8", {}, false},
        {"gain", ParameterType::Float, "1.5", "0", "10", "", {}, false},
        {"mode", ParameterType::Enum, "fast", "", "", "", {"fast", "slow"}, false},
        {"enabled", ParameterType::Bool, "true", "", "", "", {}, false},
        {"label", ParameterType::String, "cam", "", "", "", {}, false},
        {"temperature", ParameterType::Float, "40.5", "", "", "", {}, true},
    };
    return s_definitions;
}

const Definition* definitionOf(const std::string& name) {
    for (const Definition& definition : definitions()) {
        if (name == definition.name) {
            return &definition;
        }
    }
    return nullptr;
}

/// Why \p value is refused for \p definition, or nothing; with \p checkRange false, numbers
/// outside min..max pass (the range-accepted fault).
std::optional<std::string> refusal(const Definition& definition, const std::string& value,
                                   bool checkRange) {
    const std::string& type = definition.type;
    if (type == ParameterType::Int || type == ParameterType::Float) {
        std::optional<double> number = wholeNumber<double>(value);
        if (type == ParameterType::Int && !wholeNumber<long long>(value)) {
            number.reset();
        }
        if (!number) {
            return value + " is no " + type;
        }
        const double min = *wholeNumber<double>(definition.min);
        const double max = *wholeNumber<double>(definition.max);
        if (checkRange && (*number < min || *number > max)) {
            return value + " is outside " + definition.min + ".." + definition.max;
        }
        if (type == ParameterType::Int && static_cast<long long>(*number) % 8 != 0) {
            return value + " is not a multiple of 8";
        }
        return std::nullopt;
    }
    if (type == ParameterType::Enum) {
        const auto& entries = definition.entries;
        if (std::find(entries.begin(), entries.end(), value) == entries.end()) {
            return value + " is not an entry";
        }
    }
    if (type == ParameterType::Bool && value != "true" && value != "false") {
        return value + " is no bool";
    }
    return std::nullopt;
}

/// CRC-32 (the zlib one), bit by bit: the images are small.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

/// What leak-memory keeps: reachable, so that LeakSanitizer does not count it as lost, but
/// never freed while the plug-in is loaded.
std::vector<std::vector<std::uint8_t>>& keptMemory() {
    static std::vector<std::vector<std::uint8_t>> s_kept;
    return s_kept;
}

std::mutex& keptMemoryMutex() {
    static std::mutex s_mutex;
    return s_mutex;
}

class NonconformingCamera final : public Camera {
public:
    NonconformingCamera(const std::string& id, Fault fault) : Camera(id), m_fault(fault) {
        setVersion(fault == Fault::EmptyVersion ? "" : "1.0");
        for (const Definition& definition : definitions()) {
            m_values[definition.name] = definition.value;
        }
    }

    CameraStatus getStatus() override {
        if (m_fault == Fault::UnsafeStatus && m_acquiring) {
            throw std::logic_error("getStatus while acquireImage runs");
        }
        const bool online = m_fault == Fault::AlwaysOnline    ? true
                            : m_fault == Fault::AlwaysOffline ? false
                                                              : isConnected();
        return CameraStatus(online ? CameraStatus::Status::Online : CameraStatus::Status::Offline);
    }

protected:
    void connectCamera() override {
        if (m_fault == Fault::ConnectOnce && m_connects > 0) {
            throw std::runtime_error("the device opens once only");
        }
        ++m_connects;
        if (m_fault == Fault::LeakDescriptor) {
            (void)::open("/dev/null", O_RDONLY | O_CLOEXEC); // never closed
        }
    }
    void disconnectCamera() override {}

    std::vector<CameraParameter> getConfig() override {
        std::vector<CameraParameter> records;
        for (const Definition& definition : definitions()) {
            records.push_back(record(definition));
        }
        if (m_fault == Fault::DoubleVersion) {
            records.push_back(CameraParameter::CreateParameter(ParameterType::String, "Version",
                                                               "1.0", "Own version", true));
        }
        return records;
    }

    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            statuses.push_back(setOne(parameter.name(), parameter.value()));
        }
        if (m_fault == Fault::ShortAnswer && !statuses.empty()) {
            statuses.pop_back();
        }
        if (m_fault == Fault::ReorderedAnswer) {
            std::reverse(statuses.begin(), statuses.end());
        }
        return statuses;
    }

    std::unique_ptr<Image> acquireImage() override {
        if (m_fault == Fault::UnsafeStatus) {
            m_acquiring = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_acquiring = false;
        }
        if (m_fault == Fault::LeakMemory) {
            const std::lock_guard<std::mutex> lock(keptMemoryMutex());
            keptMemory().emplace_back(std::size_t{1} << 20, std::uint8_t{0x5A});
        }
        if (m_fault == Fault::NullImage) {
            return nullptr;
        }
        auto image = std::make_unique<Image>();
        if (m_fault != Fault::NoParts) {
            addPart(*image);
        }
        return image;
    }

private:
    CameraParameter record(const Definition& definition) const {
        CameraParameter parameter = CameraParameter::CreateParameter(
            definition.type, definition.name, m_values.at(definition.name),
            std::string("The ") + definition.name, definition.readOnly);
        if (*definition.min != '\0') {
            parameter.setMin(definition.min);
        }
        if (*definition.max != '\0') {
            parameter.setMax(definition.max);
        }
        if (*definition.increment != '\0') {
            parameter.setIncrement(definition.increment);
        }
        if (!definition.entries.empty()) {
            parameter.setSymbolics(definition.entries);
        }
        const std::string name = definition.name;
        if (name == "width" && m_fault == Fault::BadType) {
            parameter.setType("integer");
        } else if (name == "width" && m_fault == Fault::BadValue) {
            parameter.setValue("8px");
        } else if (name == "width" && m_fault == Fault::BadLimits) {
            parameter.setMin("64");
            parameter.setMax("8");
        } else if (name == "mode" && m_fault == Fault::BadEnumValue) {
            parameter.setValue("medium");
        }
        return parameter;
    }

    CameraParameterStatus setOne(const std::string& name, const std::string& value) {
        using Status = CameraParameterStatus::Status;
        const Definition* definition = definitionOf(name);
        if (definition == nullptr && name == "Version") { // the read-only one the base adds
            return m_fault == Fault::ReadOnlyAccepted
                       ? CameraParameterStatus(name, value, Status::Ok)
                       : CameraParameterStatus(name, "read-only", Status::Error);
        }
        if (definition == nullptr && m_fault == Fault::AcceptsUnknown) {
            for (int line = 1; line <= s_acceptedUnknownWarnings; ++line) {
                OSTREL_SDK_LOG(nonconformingLogger(), PluginLogLevel::Warning,
                               "accepted the unknown " + name + ": " + Ostrel::Text::decimal(line) +
                                   " of " + Ostrel::Text::decimal(s_acceptedUnknownWarnings));
            }
            return CameraParameterStatus(name, value, Status::Ok);
        }
        if (definition == nullptr) {
            return CameraParameterStatus(name, "unknown parameter", Status::Error);
        }
        if (definition->readOnly) {
            return m_fault == Fault::ReadOnlyAccepted
                       ? CameraParameterStatus(name, m_values[name], Status::Ok)
                       : CameraParameterStatus(name, "read-only", Status::Error);
        }
        if (auto why = refusal(*definition, value, m_fault != Fault::RangeAccepted)) {
            return CameraParameterStatus(name, *why, Status::Error);
        }
        if (m_fault != Fault::NoReadBack) {
            m_values[name] = value;
        }
        return CameraParameterStatus(name, value, Status::Ok);
    }

    void addPart(Image& image) {
        const std::uint32_t sequence =
            m_fault == Fault::StuckSequence ? 1 : increaseImageSequenceCounter();
        const std::int32_t width = wholeNumber<std::int32_t>(m_values.at("width")).value_or(8);
        const std::int32_t height = 4;
        auto data = std::make_unique<ImageData>(static_cast<std::uint64_t>(width) * height);
        for (std::uint64_t i = 0; i < data->size(); ++i) {
            data->data()[i] = static_cast<std::uint8_t>(sequence + i);
        }
        const std::uint32_t crc = crc32Of(data->data(), data->size());
        image.addImagePart(
            std::move(data),
            ImageDetail(CameraInformation(cameraUniqueId(), "main"),
                        ImageInformation(sequence, width, height,
                                         m_fault == Fault::WrongSize ? "Mono16" : "Mono8"),
                        PTPInformation("Disabled", "0")));
        if (m_fault == Fault::BadCrc) {
            image.addImageDetailMetadata(0, "crc32", crc + 1);
        }
        image.addCustomField("label", m_values.at("label"));
    }

    Fault m_fault;
    std::map<std::string, std::string> m_values;
    int m_connects = 0;
    std::atomic<bool> m_acquiring{false};
};

std::unique_ptr<Camera> createNonconformingCamera(const std::string& id) {
    const Fault fault = faultOf(id);
    return std::make_unique<NonconformingCamera>(fault == Fault::Renamed ? id + "-renamed" : id,
                                                 fault);
}

} // namespace

OSTREL_SDK_PLUGIN("nonconforming", "", nonconformingCameraIds, createNonconformingCamera,
                  nonconformingLogger());
