// The simulated camera plug-in, loaded from its real file the way a host loads it, and what
// the ostrel tool prints of its answers.

#ifdef OSTREL_TEST_TOOL
#include "../../support/ChildProcess.h"
#include "../../support/TestFolder.h"
#endif

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

namespace SDK = Ostrel::SDK;
using testing::HasSubstr;

// Takes the plug-in's log records and drops them; the tests read refusals from the returned
// statuses instead.
void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

// Shares one loaded plug-in among the tests of a suite, while each test creates its own cameras,
// so settings and frame counts do not carry over from test to test. SimcamPartsTest derives from
// this and is a suite of its own: it opens and drops the plug-in again through the same static
// pointer.
class SimcamTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
        s_plugin->logger().registerCallback("simcam-test", &ignoreLog);
    }
    // The tests keep their cameras and images in locals, so these are gone before the fixture
    // gives up its plug-in.
    static void TearDownTestSuite() { s_plugin.reset(); }

    // The tests count on a new camera starting with default settings and at its first frame, even
    // when another one with the same id exists or was used before.
    static std::shared_ptr<SDK::Camera> camera(const std::string& id = "sim-0") {
        return s_plugin->createCamera(id);
    }

    // Sends the settings in one call and returns the camera's answers. The pairs stay in a vector,
    // not a map, because their order matters and a name may come more than once, as "width" does
    // in s_settingCases. Callers that drop the result notice a refused setting only through their
    // later checks.
    static std::vector<SDK::CameraParameterStatus>
    set(SDK::Camera& camera, const std::vector<std::pair<std::string, std::string>>& settings) {
        std::vector<SDK::CameraParameter> parameters;
        for (const auto& [name, value] : settings) {
            SDK::CameraParameter parameter;
            parameter.setName(name);
            parameter.setValue(value);
            parameters.push_back(parameter);
        }
        return camera.safeSetConfig(parameters);
    }

    // The current parameters by name. The map sorts them and keeps the first of two with the same
    // name, so a test of the camera's own order must read safeGetConfig() directly.
    static std::map<std::string, SDK::CameraParameter> config(SDK::Camera& camera) {
        std::map<std::string, SDK::CameraParameter> byName;
        for (const SDK::CameraParameter& parameter : camera.safeGetConfig()) {
            byName.emplace(parameter.name(), parameter);
        }
        return byName;
    }

    // Static because SetUpTestSuite() and TearDownTestSuite() run without a fixture object; null
    // outside the span between the two.
    static std::shared_ptr<Ostrel::Host::Plugin> s_plugin;
};

std::shared_ptr<Ostrel::Host::Plugin> SimcamTest::s_plugin;

// The types are compared as a whole map, so a parameter that is added, dropped or given another
// type fails here and needs its row changed.
TEST_F(SimcamTest, OffersTwoCamerasWithTheirParameters) {
    EXPECT_EQ(s_plugin->name(), "simcam");
    EXPECT_THAT(s_plugin->cameraIds(), testing::ElementsAre("sim-0", "sim-1"));

    const auto parameters = config(*camera());
    std::map<std::string, std::string> types;
    std::vector<std::string> readOnly;
    for (const auto& [name, parameter] : parameters) {
        types[name] = parameter.type();
        if (parameter.readOnly()) {
            readOnly.push_back(name);
        }
    }
    EXPECT_EQ(types, (std::map<std::string, std::string>{{"Version", "string"},
                                                         {"exposure_time", "float"},
                                                         {"frame_rate", "float"},
                                                         {"gain", "float"},
                                                         {"height", "int"},
                                                         {"parts", "int"},
                                                         {"pixel_format", "enum"},
                                                         {"sensor_temperature", "float"},
                                                         {"serial_number", "string"},
                                                         {"test_pattern", "enum"},
                                                         {"width", "int"}}));
    // This is the map's order, not the camera's: "Version" comes first because capitals sort
    // before small letters.
    EXPECT_THAT(readOnly, testing::ElementsAre("Version", "sensor_temperature", "serial_number"));
    const SDK::CameraParameter& width = parameters.at("width");
    EXPECT_EQ(width.value(), "640");
    // Joins minimum, maximum and increment into one string, so a failure shows the three together.
    EXPECT_EQ(width.min() + ".." + width.max() + "/" + width.increment(), "16..4096/8");
    EXPECT_THAT(parameters.at("pixel_format").symbolics(),
                testing::IsSupersetOf({"Mono8", "Mono16", "RGB8"}));
    EXPECT_NE(parameters.at("serial_number").value(),
              config(*camera("sim-1")).at("serial_number").value());
}

// --- Validation: one call with good and bad settings mixed -------------------------------------

struct SettingCase {
    const char* name;
    const char* value;
    // True when the status must be Ok; this also decides how the expected text is compared.
    bool ok;
    const char* expected; // the value in force when ok, else a part of the error message
};

// The rows are sent in this order in a single call, and a later valid row for the same name would
// replace an earlier one. A changed row may also need a change in the values read back at the end
// of the test. Examples of the increment rule: width 100 lies between 96 and 104, the nearest
// multiples of 8, and gain 0.25 between 0.2 and 0.3. The accepted "250.0" comes back as "250", so
// the expected text is the camera's own spelling, not the one sent.
const std::vector<SettingCase> s_settingCases{
    {"width", "320", true, "320"},
    {"nonsense", "1", false, "unknown parameter 'nonsense'"},
    {"serial_number", "X", false, "'serial_number' is read-only"},
    {"sensor_temperature", "20", false, "'sensor_temperature' is read-only"},
    {"Version", "2.0", false, "'Version' is read-only"},
    {"height", "8", false, "'height' must be between 16 and 4096, got 8"},
    {"width", "5000", false, "'width' must be between 16 and 4096, got 5000"},
    {"width", "100", false, "'width' must be a multiple of the increment 8, got 100"},
    {"gain", "0.25", false, "'gain' must be a multiple of the increment 0.1, got 0.25"},
    {"gain", "6.5", true, "6.5"},
    {"pixel_format", "Mono14", false,
     "'Mono14' is not a value of 'pixel_format' (choose from Mono8, Mono16, RGB8, BGR8,"},
    {"pixel_format", "mono16", false, "is not a value of 'pixel_format'"},
    {"pixel_format", "Mono16", true, "Mono16"},
    {"height", "abc", false, "'abc' is not an integer"},
    {"height", "240x", false, "'240x' is not an integer"},
    {"height", " 240", false, "' 240' is not an integer"},
    {"height", "", false, "'' is not an integer"},
    {"frame_rate", "fast", false, "'fast' is not a finite number"},
    {"frame_rate", "inf", false, "'inf' is not a finite number"},
    {"frame_rate", "250.0", true, "250"},
    {"parts", "5", false, "'parts' must be between 1 and 4, got 5"},
    {"test_pattern", "Noise", true, "Noise"},
};

// Good and bad settings share one call to show that a refusal neither stops the settings after it
// nor undoes those before it.
TEST_F(SimcamTest, SetConfigAnswersEachSettingAndAppliesTheValidOnes) {
    const auto sim = camera();
    std::vector<std::pair<std::string, std::string>> settings;
    for (const SettingCase& c : s_settingCases) {
        settings.emplace_back(c.name, c.value);
    }
    const auto statuses = set(*sim, settings);

    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(statuses.size(), s_settingCases.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const SettingCase& c = s_settingCases[i];
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(statuses[i].name(), c.name);
        EXPECT_EQ(statuses[i].status() == SDK::CameraParameterStatus::Status::Ok, c.ok);
        if (c.ok) {
            // An accepted setting answers with its value, which must match exactly; a refused one
            // puts its message in the same field, where a part is enough.
            EXPECT_EQ(statuses[i].value(), c.expected);
        } else {
            EXPECT_THAT(statuses[i].value(), HasSubstr(c.expected));
        }
    }

    // Reads the settings back, since a status alone does not prove what was stored. Width is still
    // 320 after the later 5000 and 100 were refused, and height keeps its default because its five
    // rows are all bad.
    const auto parameters = config(*sim);
    EXPECT_EQ(parameters.at("width").value(), "320");
    EXPECT_EQ(parameters.at("height").value(), "480") << "refused values change nothing";
    EXPECT_EQ(parameters.at("gain").value(), "6.5");
    EXPECT_EQ(parameters.at("pixel_format").value(), "Mono16");
    EXPECT_EQ(parameters.at("frame_rate").value(), "250");
    EXPECT_EQ(parameters.at("test_pattern").value(), "Noise");
    EXPECT_EQ(parameters.at("parts").value(), "1");
}

// An incomplete record still gets an answer at its own position, and the message names the field
// that is absent.
TEST_F(SimcamTest, SetConfigAnswersRecordsWithoutNameOrValue) {
    SDK::CameraParameter noName;
    noName.setValue("320");
    SDK::CameraParameter noValue;
    noValue.setName("width");
    const auto statuses = camera()->safeSetConfig({noName, noValue});
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].status(), SDK::CameraParameterStatus::Status::Error);
    EXPECT_THAT(statuses[0].value(), HasSubstr("parameter_name"));
    EXPECT_EQ(statuses[1].name(), "width");
    EXPECT_THAT(statuses[1].value(), HasSubstr("parameter_value"));
}

// --- Acquisition
// -----------------------------------------------------------------------------------

std::uint32_t crcOf(const std::uint8_t* data, std::uint64_t size) {
    // The inner call with Z_NULL yields zlib's starting value. zlib takes the length as uInt, so
    // the size must fit in that type; the result is narrowed because uLong can be wider than 32
    // bits.
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// Averages bytes, not samples, so the result stands for brightness only in formats with one byte
// per sample. The 0.0 start makes the sum a double; an integer start would cut it to int. The part
// must not be empty, or this divides zero by zero.
double meanOfPart(SDK::Image& image, int index) {
    const std::uint8_t* data = image.buffer(index);
    return std::accumulate(data, data + image.bufferSize(index), 0.0) /
           static_cast<double>(image.bufferSize(index));
}

// Bytes of a 64x48 intensity part in each format the camera offers, worked out by hand: packed
// Mono12p holds two pixels in three bytes.
struct IntensityFormat {
    const char* name;
    std::uint64_t bytes;
};

// Runs the test below once for each row of s_intensityFormats, with the cameras and helpers of
// SimcamTest.
class SimcamPartsTest : public SimcamTest, public testing::WithParamInterface<IntensityFormat> {};

TEST_P(SimcamPartsTest, FourPartImageIsDescribedPartByPart) {
    const std::string intensityFormat = GetParam().name;
    const auto sim = camera("sim-1");
    set(*sim, {{"width", "64"},
               {"height", "48"},
               {"parts", "4"},
               {"frame_rate", "1000"},
               {"pixel_format", intensityFormat}});
    sim->connect();
    // The first frame is dropped so that the sequence check below sees 2, which a counter stuck at
    // its start would fail.
    sim->safeAcquireImage();
    const auto image = sim->safeAcquireImage();

    struct Part {
        std::string label;
        std::string format;
        std::uint64_t bytes;
    };
    // Only the intensity part follows pixel_format; the other three keep their own formats. At
    // 64x48, or 3072 pixels, they take 6144, 3072 and 9216 bytes.
    const std::vector<Part> parts{{"intensity", intensityFormat, GetParam().bytes},
                                  {"depth", "Mono16", 64 * 48 * 2},
                                  {"confidence", "Mono8", 64 * 48},
                                  {"normal", "RGB8", 64 * 48 * 3}};
    ASSERT_EQ(image->count(), 4);
    for (int i = 0; i < 4; ++i) {
        const Part& part = parts[static_cast<std::size_t>(i)];
        SCOPED_TRACE(part.label);
        EXPECT_EQ(image->cameraUniqueId(i), "sim-1");
        // The id is checked up to the underscore after the label; what follows it is left open.
        EXPECT_THAT(image->id(i), testing::StartsWith("sim-1_" + part.label + "_"));
        EXPECT_EQ(image->sequence(i), 2u) << "the second frame of this camera";
        EXPECT_EQ(image->width(i), 64);
        EXPECT_EQ(image->height(i), 48);
        EXPECT_EQ(image->pixelFormat(i), part.format);
        EXPECT_EQ(image->bufferSize(i), part.bytes);
        EXPECT_EQ(image->ptpStatus(i), "Slave");
        EXPECT_FALSE(image->ptpTimestamp(i).empty());

        const auto metadata = nlohmann::json::parse(image->imageDetailMetadata(i));
        // Recomputing the checksum from the buffer ties each part's metadata to that part's own
        // bytes, so metadata swapped between parts would show.
        EXPECT_EQ(metadata.at("crc32").get<std::uint32_t>(),
                  crcOf(image->buffer(i), image->bufferSize(i)));
        // Exposure and gain were not set above, so these are the camera's defaults.
        EXPECT_EQ(metadata.at("exposure_time").get<double>(), 10000.0);
        EXPECT_EQ(metadata.at("gain").get<double>(), 0.0);
        EXPECT_TRUE(metadata.contains("pattern"));
    }
    const auto custom = nlohmann::json::parse(image->customFields());
    EXPECT_EQ(custom.at("serial_number"), "SIM-0001");
    EXPECT_EQ(custom.at("frame_rate").get<double>(), 1000.0);
}

// Used twice: as the parameters of SimcamPartsTest and as the exact list the camera must offer, so
// a new format needs a row here, at the same position as in the camera's list. Sizes follow from
// 3072 pixels: Mono12p takes 3072 * 3 / 2 = 4608 bytes, and YUV422_8 two bytes per pixel, 6144.
const IntensityFormat s_intensityFormats[] = {
    {"Mono8", 3072},   {"Mono16", 6144},   {"RGB8", 9216},      {"BGR8", 9216},
    {"RGBa8", 12288},  {"BGRa8", 12288},   {"Mono10", 6144},    {"Mono12", 6144},
    {"Mono12p", 4608}, {"BayerRG8", 3072}, {"BayerRG12", 6144}, {"YUV422_8", 6144}};

INSTANTIATE_TEST_SUITE_P(Simcam, SimcamPartsTest, testing::ValuesIn(s_intensityFormats));

// Compares the lists in order as well as in content. Without a pixel_format parameter the offered
// list stays empty and the test fails.
TEST_F(SimcamTest, OffersExactlyTheFormatsItCanDraw) {
    const auto sim = camera();
    std::vector<std::string> offered;
    for (const SDK::CameraParameter& parameter : sim->safeGetConfig()) {
        if (parameter.name() == "pixel_format") {
            offered = parameter.symbolics();
        }
    }
    std::vector<std::string> tested;
    for (const IntensityFormat& format : s_intensityFormats) {
        tested.emplace_back(format.name);
    }
    EXPECT_EQ(offered, tested);
}

// The same scene in different layouts: channel order, alpha, valid bits and packing.
TEST_F(SimcamTest, FormatsHoldTheSameSceneInTheirOwnLayout) {
    // Part 0 of the first frame of sim-0 in a format, every other setting at its default.
    auto intensityIn = [](const std::string& format) {
        // A new camera per format makes each image a first frame; the frame number is drawn into
        // the pixels, so later frames would not be comparable.
        const auto sim = camera();
        set(*sim, {{"pixel_format", format}, {"frame_rate", "1000"}});
        sim->connect();
        const auto image = sim->safeAcquireImage();
        // Copies the bytes out, because image and camera are destroyed when the lambda returns.
        return std::vector<std::uint8_t>(image->buffer(0), image->buffer(0) + image->bufferSize(0));
    };
    const auto rgb = intensityIn("RGB8");
    const auto bgr = intensityIn("BGR8");
    const auto rgba = intensityIn("RGBa8");
    const auto mono12 = intensityIn("Mono12");
    const auto mono12p = intensityIn("Mono12p");
    const std::size_t pixels = 640 * 480;
    // The sizes are checked before the loop indexes into the buffers: 307200 pixels make 921600
    // bytes of RGB8 and 460800 of Mono12p.
    ASSERT_EQ(rgb.size(), pixels * 3);
    ASSERT_EQ(mono12p.size(), pixels * 3 / 2);
    bool channelsDiffer = false;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* c = &rgb[p * 3];
        ASSERT_EQ(bgr[p * 3], c[2]) << p;
        ASSERT_EQ(bgr[p * 3 + 2], c[0]) << p;
        ASSERT_EQ(rgba[p * 4], c[0]) << p;
        ASSERT_EQ(rgba[p * 4 + 3], 0xFF) << "opaque alpha at " << p;
        // In a scene where red equals blue everywhere, the BGR8 checks above would pass without
        // any swap, so at least one pixel must tell them apart.
        channelsDiffer = channelsDiffer || c[0] != c[2];
        // Mono12 stores a sample in a 16-bit word, low byte first: bytes BC 0A give 0xABC. The
        // upper four bits must be zero, hence the limit of 4095.
        const unsigned word = mono12[p * 2] | mono12[p * 2 + 1] << 8;
        ASSERT_LE(word, 4095u) << p;
        // Mono12p: two pixels in three bytes, low bits first.
        const std::uint8_t* pair = &mono12p[p / 2 * 3];
        // The samples 0xABC and 0x123 pack to BC 3A 12: the even pixel takes the first byte and
        // the low half of the second, the odd one the high half of the second and the third byte.
        const unsigned packed =
            p % 2 == 0 ? pair[0] | (pair[1] & 0x0Fu) << 8 : (pair[1] >> 4) | pair[2] << 4;
        ASSERT_EQ(packed, word) << p;
    }
    EXPECT_TRUE(channelsDiffer) << "a swapped channel order must show";
}

TEST_F(SimcamTest, PixelsAreDeterministicAndCarryTheFrameNumber) {
    auto grabTwo = [](SDK::Camera& sim) {
        set(sim, {{"frame_rate", "1000"}, {"parts", "2"}});
        sim.connect();
        std::vector<std::unique_ptr<SDK::Image>> images;
        images.push_back(sim.safeAcquireImage());
        images.push_back(sim.safeAcquireImage());
        return images;
    };
    // Two cameras with the same id live side by side, so equal pixels also show that they do not
    // share a frame counter.
    const auto first = camera();
    const auto second = camera();
    const auto a = grabTwo(*first);
    const auto b = grabTwo(*second);
    for (int part = 0; part < 2; ++part) {
        SCOPED_TRACE(part);
        EXPECT_EQ(crcOf(a[0]->buffer(part), a[0]->bufferSize(part)),
                  crcOf(b[0]->buffer(part), b[0]->bufferSize(part)))
            << "same camera, settings and frame: same pixels";
        // Compares frames one and two of the same camera; the second part has to change with the
        // frame too, not just the intensity.
        EXPECT_NE(crcOf(a[0]->buffer(part), a[0]->bufferSize(part)),
                  crcOf(a[1]->buffer(part), a[1]->bufferSize(part)))
            << "the frame number differs";
    }
}

// Parts are handed over from per-part pools: a buffer comes back when its image goes and is lent
// again (no image memory allocated per frame once warm), images held at once have their own, a
// new size gets new buffers, and an image may outlive its camera (ASan sees any misuse).
TEST_F(SimcamTest, PartBuffersAreReusedOnceTheirImagesAreGone) {
    auto sim = camera();
    set(*sim, {{"frame_rate", "1000"}, {"parts", "2"}});
    sim->connect();
    // The image is a temporary that dies at the end of this statement. The pointer is kept for its
    // address alone and must not be read through.
    const std::uint8_t* first = sim->safeAcquireImage()->buffer(0); // dropped at once
    auto held = sim->safeAcquireImage();
    EXPECT_EQ(held->buffer(0), first) << "the buffer given back is lent again";
    const auto next = sim->safeAcquireImage();
    EXPECT_NE(next->buffer(0), held->buffer(0)) << "a buffer still held is not lent";
    EXPECT_NE(next->buffer(1), held->buffer(1));

    set(*sim, {{"width", "320"}});
    // The size changes while two images of the old size are still held, so their buffers cannot
    // serve this frame. 320 * 480 bytes also shows that the default format takes one byte per
    // pixel.
    const auto wider = sim->safeAcquireImage();
    EXPECT_EQ(wider->bufferSize(0), 320u * 480u);

    // Taken while the camera still exists, to compare with the same buffer after the camera is
    // gone.
    const std::uint32_t crc = crcOf(held->buffer(1), held->bufferSize(1));
    sim.reset(); // the camera goes first; its images keep their buffers
    EXPECT_EQ(crcOf(held->buffer(1), held->bufferSize(1)), crc);
}

// Each mean comes from the first frame of a new camera, so the burnt-in number is the same and
// exposure and gain are the only differences.
TEST_F(SimcamTest, ExposureAndGainChangeBrightness) {
    auto meanWith = [](const std::string& exposure, const std::string& gain) {
        const auto sim = camera();
        set(*sim, {{"exposure_time", exposure}, {"gain", gain}, {"frame_rate", "1000"}});
        sim->connect();
        const auto image = sim->safeAcquireImage();
        return meanOfPart(*image, 0);
    };
    const double dim = meanWith("5000", "0");
    const double unit = meanWith("10000", "0");
    const double bright = meanWith("10000", "6");
    // Twice the exposure must give twice the mean. The tolerance leaves room for rounding to whole
    // samples and for the digits of the frame number, which are white at any brightness.
    EXPECT_NEAR(unit / dim, 2.0, 0.1);
    // Only a lower bound, since bright samples are clipped at full scale and hold the mean down.
    EXPECT_GT(bright, unit * 1.5);
}

TEST_F(SimcamTest, StatusFollowsTheConnection) {
    const auto sim = camera();
    using Status = SDK::CameraStatus::Status;
    EXPECT_EQ(sim->getStatus().status(), Status::Offline);
    sim->connect();
    EXPECT_EQ(sim->getStatus().status(), Status::Online);
    sim->disconnect();
    EXPECT_EQ(sim->getStatus().status(), Status::Offline);
}

#ifdef OSTREL_TEST_TOOL
// Each refusal is told once, in the tool's status table: the plug-in's log does not repeat it
// at the level the tool prints by default.
TEST(SimcamTool, SetPrintsEachRefusalOnce) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    using childprocess::occurrences;
    // Declared outside the inner block, so the child process object is destroyed before its
    // folder.
    const testsupport::TestFolder scratch("ostrel-simcam-tool-test");
    const fs::path& folder = scratch.path();
    {
        // env -u removes OSTREL_LOG_LEVEL, so the tool runs at its default level whatever the
        // calling shell has set. "gian" is misspelt on purpose, to draw the suggestion checked
        // below, and height=240 is the one valid setting.
        childprocess::Process set({"/usr/bin/env", "-u", "OSTREL_LOG_LEVEL", OSTREL_TEST_TOOL,
                                   "set", OSTREL_TEST_SIMCAM_FILE, "sim-0", "width=99999", "gian=1",
                                   "height=240"},
                                  folder, "set");
        // The exit code is 1 even though one of the three settings was accepted.
        EXPECT_EQ(set.wait(30s), 1) << set.err();
        // Both streams are joined, so a message that appears in the table and again in the log
        // counts twice and fails the checks for exactly one.
        const std::string output = set.out() + set.err();
        EXPECT_EQ(occurrences(output, "'width' must be between 16 and 4096, got 99999"), 1u)
            << output;
        EXPECT_EQ(occurrences(output, "unknown parameter 'gian'"), 1u) << output;
        EXPECT_EQ(occurrences(output, "did you mean 'gain'?"), 1u) << output;
        EXPECT_EQ(occurrences(output, "WARNING"), 0u) << output;
        EXPECT_EQ(occurrences(output, "2 of 3 settings refused"), 1u) << output;
    }
}
#endif

} // namespace
