// The GStreamer source element ostrelsrc: its buffers against the simulated camera grabbed
// directly (bytes, caps, frame numbers, metadata), its errors, the life of the images it wraps,
// the plug-in run in its own process (isolated=true), and the element as gst-launch-1.0 and
// gst-inspect-1.0 see it.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"
#include "ostrelsrc_support.h"

#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginLoader.h>
#ifdef OSTREL_TEST_REPLAY_PLUGIN
#include <Ostrel/Recording/Recorder.h>
#endif
#include <Ostrel/SDK/Camera.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <png.h>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ostrelsrc_test;

// --- Buffers equal the camera's frames ----------------------------------------------------------

TEST_F(GstSourceTest, EachPixelFormatWithACapsFormGivesTheCamerasBytes) {
    // The list of formats comes from the camera itself, so a format it gains is covered without a
    // change here. One without a caps form is passed over, because the element refuses it with a
    // negotiation error, as the Mono12 row of ErrorsNameWhatWasWrong checks.
    for (const std::string& format : simcamFormats()) {
        if (!Ostrel::GStreamer::gstFormatOf(format)) {
            continue;
        }
        SCOPED_TRACE(format);
        Settings settings = kSmall;
        settings.emplace_back("pixel_format", format);
        // The direct grab has disconnected before the pipeline opens the same camera. The
        // comparison relies on sim-0 giving the same images and sequence numbers again when it is
        // created afresh with equal settings.
        const std::vector<Frame> frames = directFrames(settings, 3);
        Pipeline pipeline(Pipeline::source("sim-0", settings, 3) + kAppSink);
        pipeline.play();
        // Zero is the lowest GstClockTime, so the first buffer passes whatever its time stamp.
        // Later ones may equal the one before but not precede it.
        GstClockTime previous = 0;
        for (const Frame& frame : frames) {
            GstSample* sample = pipeline.pull();
            expectFrame(sample, frame, 0);
            // A null sample has already failed inside expectFrame, but an ASSERT there returns
            // only from that helper. The loop therefore has to check again before it touches the
            // sample.
            if (sample != nullptr) {
                const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
                EXPECT_GE(pts, previous) << "time stamps go back";
                previous = pts;
                gst_sample_unref(sample);
            }
        }
        // The three frames are used up, so this fourth pull must find nothing. At the end of the
        // stream it returns at once; if the stream stayed open without a buffer, it would return
        // null only after pull's 10 seconds.
        EXPECT_EQ(pipeline.pull(), nullptr) << "more buffers than num-buffers";
    }
}

#ifdef OSTREL_TEST_REPLAY_PLUGIN
/// Records \p count frames of simcam's sim-0 with \p settings into \p file and returns part 0
/// of each, as recorded.
std::vector<Frame> recordFrames(const fs::path& file, const Settings& settings, int count) {
    auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    plugin->logger().registerCallback("gst-source-test", &ignoreLog);
    auto camera = plugin->createCamera("sim-0");
    camera->connect();
    camera->safeSetConfig(Ostrel::Host::settingsOf(settings));
    Ostrel::Recording::Recorder recorder(file, {}, {});
    std::vector<Frame> frames;
    for (int index = 0; index < count; ++index) {
        std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        // The format, size, sequence and bytes are copied out first, because the push below moves
        // the image away and the pointer must not be used after that.
        const std::uint8_t* bytes = image->buffer(0);
        frames.push_back({image->pixelFormat(0), image->width(0), image->height(0),
                          image->sequence(0),
                          std::vector<std::uint8_t>(bytes, bytes + image->bufferSize(0))});
        EXPECT_TRUE(recorder.push(Ostrel::Recording::frameOf(std::move(image), plugin)));
    }
    // Finishing comes before the caller opens the file for replay. A written count equal to the
    // number pushed means that the returned frames and the recording match one for one.
    EXPECT_EQ(recorder.finish().written, static_cast<std::uint64_t>(count));
    camera->disconnect();
    return frames;
}

// The recording's path serves as the camera's id, and OSTREL_REPLAY_FILES must name the file
// before the pipeline starts. The variable belongs to the whole process, so it is removed again at
// the end.
TEST_F(GstSourceTest, AFiniteCameraEndsTheStreamWithEosNotAnError) {
    // The replay camera plays a recording of three frames, then says that its stream ended.
    const testsupport::TestFolder folder("ostrel-gst-replay");
    const fs::path file = folder.path() / "three.h5";
    const std::vector<Frame> frames = recordFrames(file, kSmall, 3);
    ::setenv("OSTREL_REPLAY_FILES", file.c_str(), 1);
    // A num-buffers of -1 sets no limit, so an end of stream here can come only from the camera
    // running out of frames.
    Pipeline pipeline(
        Pipeline::source(file.string(), {{"pace", "fastest"}}, -1, 0, OSTREL_TEST_REPLAY_PLUGIN) +
        kAppSink);
    pipeline.play();
    for (const Frame& frame : frames) {
        GstSample* sample = pipeline.pull();
        expectFrame(sample, frame, 0);
        if (sample != nullptr) {
            gst_sample_unref(sample);
        }
    }
    EXPECT_EQ(pipeline.pull(), nullptr) << "more buffers than the recording holds";
    // A null pull alone could also mean a timeout or an error. The EOS flag and the empty error
    // queue together tell a proper end from those. The queue is read without waiting, since the
    // stream is over by now.
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(pipeline.sink())));
    const std::optional<Error> error = pipeline.error(GST_MESSAGE_ERROR, 0);
    EXPECT_FALSE(error) << error->message;
    ::unsetenv("OSTREL_REPLAY_FILES");
}
#endif

TEST_F(GstSourceTest, PartPropertyChoosesTheImagePart) {
    // Four parts have the indices 0 to 3, so the loop below takes one from the middle and the last
    // one.
    const Settings settings{
        {"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}, {"parts", "4"}};
    for (const int part : {1, 3}) { // depth (Mono16), normals (RGB8)
        SCOPED_TRACE(part);
        // The reference is taken from the same part that the element is asked for. expectFrame
        // uses the index once more, to find that part's entry in the metadata's detail array.
        const std::vector<Frame> frames = directFrames(settings, 2, part);
        Pipeline pipeline(Pipeline::source("sim-0", settings, 2, part) + kAppSink);
        pipeline.play();
        for (const Frame& frame : frames) {
            GstSample* sample = pipeline.pull();
            expectFrame(sample, frame, part);
            if (sample != nullptr) {
                gst_sample_unref(sample);
            }
        }
    }
}

TEST_F(GstSourceTest, MetadataSurvivesAConverter) {
    Pipeline pipeline(Pipeline::source("sim-0", kSmall, 1) + " ! videoconvert" + kAppSink);
    pipeline.play();
    GstSample* sample = pipeline.pull();
    ASSERT_NE(sample, nullptr);
    // Only the presence of the key is checked, not its value. metadataOf gives an empty string
    // when the buffer has lost its metadata, so a converter that dropped it fails here.
    EXPECT_THAT(metadataOf(gst_sample_get_buffer(sample)), HasSubstr("\"seq\""));
    gst_sample_unref(sample);
}

// --- Errors -------------------------------------------------------------------------------------

struct ErrorCase {
    const char* label;
    std::string source;
    // Codes are numbered separately in each domain, so a code means something only together with
    // this. The GST_..._ERROR names are macros that call a function for the quark, hence a value
    // known only at run time.
    GQuark domain;
    int code;
    std::vector<std::string> fragments; // each in the error message
};

TEST_F(GstSourceTest, ErrorsNameWhatWasWrong) {
    const Settings mono12{{"width", "64"}, {"height", "48"}, {"pixel_format", "Mono12"}};
    // Each row breaks one thing and lists the words that must let a user find it. In "second
    // setting refused" a valid height comes before the misspelt name, so checking only the first
    // setting's status would not be enough. "no such part" asks for index 2 of a camera with one
    // part, and the message must give both numbers.
    const std::vector<ErrorCase> cases{
        {"unknown camera",
         Pipeline::source("sim-9", kSmall, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"sim-9", "sim-0"}},
        {"unknown plug-in",
         Pipeline::source("sim-0", kSmall, 1, 0, "nosuchcam"),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"nosuchcam"}},
        {"no camera given",
         "ostrelsrc plugin=simcam",
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"camera"}},
        {"refused setting",
         Pipeline::source("sim-0", {{"width", "5"}}, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"sim-0", "width", "must be between"}},
        {"second setting refused",
         Pipeline::source("sim-0", {{"height", "48"}, {"widht", "64"}}, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"widht", "unknown parameter"}},
        {"setting without =",
         "ostrelsrc plugin=simcam camera=sim-0 settings=width",
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"'width'", "name=value"}},
        {"no such part",
         Pipeline::source("sim-0", kSmall, 1, 2),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_READ,
         {"sim-0", "no image part 2", "1 part"}},
        {"format without caps form",
         Pipeline::source("sim-0", mono12, 1),
         GST_CORE_ERROR,
         GST_CORE_ERROR_NEGOTIATION,
         {"Mono12", "no GStreamer caps"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline pipeline(c.source + kAppSink);
        // The result of the state change is not looked at. A failure may come while starting or
        // later from the streaming thread, and in both cases it is read from the bus below.
        pipeline.play();
        const std::optional<Error> error = pipeline.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        for (const std::string& fragment : c.fragments) {
            EXPECT_THAT(error->message, HasSubstr(fragment));
        }
    }
}

TEST_F(GstSourceTest, CameraFaultsAreErrorsNamingTheStepThatFailed) {
    // The faulty test plug-in's cameras each fail in the step their id names.
    const struct {
        const char* camera;
        // Only the throw-setconfig row passes a setting; the others run with an empty list.
        Settings settings;
        // Chooses the kind of message awaited on the bus, and also whether the pipeline must first
        // deliver a buffer and be stopped.
        GstMessageType type;
        // A code of the GST_RESOURCE_ERROR domain, which all the rows share.
        int code;
        const char* message;
    } cases[] = {
        {"throw-connect",
         {},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_OPEN_READ,
         "camera throw-connect cannot connect: throw-connect: connectCamera failed (simulated)"},
        {"throw-setconfig",
         {{"gain", "1"}},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         "camera throw-setconfig cannot be configured: throw-setconfig: setConfig failed "
         "(simulated)"},
        {"throw-acquire",
         {},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_READ,
         "camera throw-acquire: throw-acquire: acquireImage failed (simulated)"},
        // Stopping tears the camera down; a disconnect that fails is a warning.
        {"throw-disconnect",
         {},
         GST_MESSAGE_WARNING,
         GST_RESOURCE_ERROR_CLOSE,
         "camera throw-disconnect did not disconnect cleanly: throw-disconnect: disconnectCamera "
         "failed (simulated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        Pipeline pipeline(Pipeline::source(c.camera, c.settings, 1, 0, OSTREL_TEST_FAULTY_PLUGIN) +
                          kAppSink);
        pipeline.play();
        // The disconnect fault shows only at teardown, so this row has to stream successfully
        // first. stop() goes down to READY and not to NULL, because a pipeline that goes to NULL
        // drops the messages on its bus, and the warning with them.
        if (c.type == GST_MESSAGE_WARNING) {
            GstSample* sample = pipeline.pull();
            ASSERT_NE(sample, nullptr);
            gst_sample_unref(sample);
            pipeline.stop();
        }
        const std::optional<Error> error = pipeline.error(c.type);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        // The whole text is compared, not fragments, so a change of wording in the element or in
        // the faulty plug-in must be made in the table too.
        EXPECT_EQ(error->message, c.message);
    }
}

// --- The plug-in in its own process -------------------------------------------------------------

TEST_F(GstSourceTest, IsolatedPluginGivesTheCamerasBytesFromSharedMemory) {
    const Settings settings{
        {"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}, {"parts", "2"}};
    const std::vector<Frame> frames = directFrames(settings, 3, 1);
    // Part 1 is the second of the two parts, so a helper that handed over part 0 regardless would
    // fail the comparison of bytes.
    Pipeline pipeline(Pipeline::source("sim-0", settings, 3, 1, "simcam", true) + kAppSink);
    pipeline.play();
    for (const Frame& frame : frames) {
        GstSample* sample = pipeline.pull();
        // This ASSERT stands in the test body itself, so it ends the test and the lines below can
        // use the sample without another check.
        ASSERT_NE(sample, nullptr) << "no buffer for frame " << frame.sequence;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        EXPECT_TRUE(bytesOf(sample) == frame.bytes) << "frame " << frame.sequence << " differs";
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), frame.sequence);
        // Parsing with exceptions turned off gives a discarded value for bad JSON, and also for
        // the empty string that metadataOf returns when there is no metadata. The ASSERT below
        // covers both.
        const auto metadata = nlohmann::json::parse(metadataOf(buffer), nullptr, false);
        ASSERT_FALSE(metadata.is_discarded()) << "no metadata JSON on the buffer";
        EXPECT_EQ(metadata["detail"][1]["seq"], frame.sequence);
        // Not copied: the buffer wraps the helper's shared memory, mapped into this process.
        EXPECT_THAT(mappingOf(addressOf(sample)), HasSubstr("memfd:"));
        // The sample is let go only after the lookup in the process's memory map, since the
        // mapping is sure to exist only while the buffer is held.
        gst_sample_unref(sample);
    }
}

TEST_F(GstSourceTest, IsolatedPluginCrashIsAnElementError) {
    const struct {
        const char* camera;
        // The code follows the step in which the helper process died: acquiring gives READ,
        // connecting OPEN_READ and creating the camera NOT_FOUND.
        int code;
        std::vector<std::string> fragments;
    } cases[] = {
        {"segv@acquire",
         GST_RESOURCE_ERROR_READ,
         {"segv@acquire", "stopped during acquireImage: killed by SIGSEGV",
          "segv@acquire: segv in acquire"}},
        {"abort@connect",
         GST_RESOURCE_ERROR_OPEN_READ,
         {"cannot connect", "stopped during connect: killed by SIGABRT"}},
        {"exit@create",
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"stopped during createCamera: exited with status 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        // The last argument puts the plug-in in a process of its own. Without it the segv, abort
        // or exit would end the test program. The signal names in the messages also need
        // prepareEnvironment's sanitizer options, which leave SIGSEGV and SIGABRT to kill the
        // helper.
        Pipeline pipeline(Pipeline::source(c.camera, {}, 1, 0, OSTREL_TEST_CRASHER_PLUGIN, true) +
                          kAppSink);
        pipeline.play();
        const std::optional<Error> error = pipeline.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        for (const std::string& fragment : c.fragments) {
            EXPECT_THAT(error->message, HasSubstr(fragment));
        }
    }
}

// --- The images live exactly as long as their buffers -------------------------------------------

TEST_F(GstSourceTest, HeldBufferKeepsItsImageAndFreedOnesGoBackToTheCamera) {
    const std::vector<Frame> frames = directFrames(kSmall, 1);
    // Forty buffers are more than the 31 pulled here, one held and 30 in the loop, so the stream
    // cannot end early. The pipeline is on the heap so that it can be destroyed while a sample is
    // still held.
    auto pipeline = std::make_unique<Pipeline>(Pipeline::source("sim-0", kSmall, 40) + kAppSink);
    pipeline->play();
    GstSample* first = pipeline->pull();
    ASSERT_NE(first, nullptr);
    // simcam lends its parts from a pool: a part whose image lives on is never lent again, and
    // one whose image is gone is. So while the first buffer is held its bytes stay frame 1, and
    // the buffers let go of come back round: a few addresses serve the whole stream.
    std::set<const std::uint8_t*> addresses;
    for (int index = 0; index < 30; ++index) {
        GstSample* sample = pipeline->pull();
        ASSERT_NE(sample, nullptr);
        // The first sample is never released in this loop, so its memory must not turn up under
        // another buffer.
        EXPECT_NE(addressOf(sample), addressOf(first));
        addresses.insert(addressOf(sample));
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(bytesOf(first) == frames[0].bytes) << "the held buffer's bytes changed";
    // Without reuse the 30 buffers could show 30 different addresses. kAppSink's max-buffers=1
    // keeps the queue short, so only a few images are alive at once and four addresses are enough.
    EXPECT_LE(addresses.size(), 4u) << "images are not given back when their buffers are freed";
    // A buffer may outlive its pipeline (and the camera): the plug-in stays loaded for it.
    pipeline.reset();
    EXPECT_TRUE(bytesOf(first) == frames[0].bytes);
    // The last reference goes after the pipeline has gone, so giving back the image must work
    // without the element.
    gst_sample_unref(first);
}

// --- gst-launch-1.0 and gst-inspect-1.0 ---------------------------------------------------------

class GstToolTest : public GstSourceTest {
protected:
    // Skipping here keeps the test body from running. The environment that the started programs
    // inherit is set earlier, by the SetUpTestSuite taken over from GstSourceTest.
    void SetUp() override {
        if (std::string(OSTREL_TEST_ASAN_RUNTIME) == "unavailable") {
            GTEST_SKIP() << "no ASan runtime to preload into the GStreamer programs";
        }
    }

    /// Runs a GStreamer program with \p arguments; its exit code, standard output and error.
    struct Run {
        // Holds -1 when the program gave no exit code within the 30 seconds that run() waits.
        int exitCode;
        std::string out;
        std::string err;
    };
    Run run(const std::vector<std::string>& arguments) {
        childprocess::Process process(arguments, m_folder, "gst");
        const auto exitCode = process.wait(30s);
        // Both outputs are read after the wait, when a program that has ended can add nothing more
        // to them.
        return {exitCode.value_or(-1), process.out(), process.err()};
    }

    testsupport::TestFolder m_scratch{"ostrel-gst-test"}; // goes after what ran in it
    // Members are initialised in the order they are declared, so this must stay below m_scratch,
    // whose path it copies.
    const fs::path m_folder = m_scratch.path();
};

/// The pixels of a PNG file as \p format (PNG_FORMAT_GRAY or PNG_FORMAT_RGB).
std::vector<std::uint8_t> pngPixels(const fs::path& file, png_uint_32 format) {
    // libpng's simplified interface wants the structure zeroed and its version set before the
    // first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << file << ": " << image.message;
        // An empty result cannot equal a frame's bytes, so the caller's comparison fails as well
        // as this one.
        return {};
    }
    // The format has to be set after the header is read and before the size is computed, since the
    // size depends on it. A 64 x 48 image takes 3072 bytes as PNG_FORMAT_GRAY and 9216 as
    // PNG_FORMAT_RGB.
    image.format = format;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, which is how the frames' bytes are laid out
    // too.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << file << ": " << image.message;
    }
    return pixels;
}

// PNG compression is lossless, so the decoded pixels can be compared with the camera's bytes
// exactly. The two formats are ones that have a PNG form with the same layout.
TEST_F(GstToolTest, LaunchWritesTenPngsEqualToTheCamerasFrames) {
    const struct {
        const char* format;
        png_uint_32 pngFormat;
    } cases[] = {{"Mono8", PNG_FORMAT_GRAY}, {"RGB8", PNG_FORMAT_RGB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Settings settings = kSmall;
        settings.emplace_back("pixel_format", c.format);
        const std::vector<Frame> frames = directFrames(settings, 10);
        // multifilesink fills in the number, counting from 0, so the ten Mono8 files run from
        // Mono8-00.png to Mono8-09.png.
        const fs::path pattern = m_folder / (std::string(c.format) + "-%02d.png");
        const Run launch =
            run({OSTREL_TEST_GST_LAUNCH, "-e", "ostrelsrc", "plugin=simcam", "camera=sim-0",
                 "num-buffers=10", "settings=" + settingsText(settings), "!", "videoconvert", "!",
                 "pngenc", "!", "multifilesink", "location=" + pattern.string()});
        // Ends the test when the launch failed, instead of reporting ten unreadable files for each
        // format.
        ASSERT_EQ(launch.exitCode, 0) << launch.out << launch.err;
        for (int index = 0; index < 10; ++index) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-%02d.png", c.format, index);
            EXPECT_TRUE(pngPixels(m_folder / name, c.pngFormat) == frames[index].bytes)
                << name << " differs from frame " << frames[index].sequence;
        }
        // Number 10 would be an eleventh image, so its absence shows that num-buffers was kept.
        EXPECT_FALSE(fs::exists(m_folder / (std::string(c.format) + "-10.png")));
    }
}

TEST_F(GstToolTest, LaunchReportsAnUnknownCamera) {
    // No num-buffers is needed, as the run must fail before a first buffer.
    const Run launch = run(
        {OSTREL_TEST_GST_LAUNCH, "ostrelsrc", "plugin=simcam", "camera=sim-9", "!", "fakesink"});
    EXPECT_NE(launch.exitCode, 0);
    EXPECT_THAT(launch.out + launch.err, HasSubstr("sim-9"));
}

TEST_F(GstToolTest, LaunchRunsAnIsolatedPluginAndSurvivesItsCrash) {
    const struct {
        const char* label;
        std::string plugin;
        std::string camera;
        Settings settings;
        int exitCode;
        // An empty text is found in any output, so the simcam row rests on its exit status alone.
        const char* output; // in standard output or error
    } cases[] = {
        {"simcam", "simcam", "sim-0", kSmall, 0, ""},
        {"crash",
         OSTREL_TEST_CRASHER_PLUGIN,
         "segv@acquire",
         {},
         1,
         "stopped during acquireImage: killed by SIGSEGV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments{OSTREL_TEST_GST_LAUNCH, "ostrelsrc",
                                           "plugin=" + c.plugin,   "camera=" + c.camera,
                                           "isolated=true",        "num-buffers=5"};
        // The crash row has no settings, and the property is then left out rather than passed as
        // an empty value.
        if (!c.settings.empty()) {
            arguments.push_back("settings=" + settingsText(c.settings));
        }
        // The properties must stand before the "!" that ends the element's description, so the
        // sink is added last.
        arguments.insert(arguments.end(), {"!", "fakesink"});
        const Run launch = run(arguments);
        // An error ends gst-launch-1.0 with status 1; a crash of its own would be 128 + signal.
        EXPECT_EQ(launch.exitCode, c.exitCode) << launch.out << launch.err;
        EXPECT_THAT(launch.out + launch.err, HasSubstr(c.output));
    }
}

TEST_F(GstToolTest, InspectDocumentsEveryProperty) {
    const Run inspect = run({OSTREL_TEST_GST_INSPECT, "ostrelsrc"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    GstElementFactory* factory = gst_element_factory_find("ostrelsrc");
    ASSERT_NE(factory, nullptr);
    GstElement* element = gst_element_factory_create(factory, nullptr);
    guint count = 0;
    // The list includes inherited properties, which is how num-buffers, defined by GStreamer's
    // base source class, comes to be in it.
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    std::set<std::string> names;
    for (guint index = 0; index < count; ++index) {
        names.insert(g_param_spec_get_name(specs[index]));
        EXPECT_THAT(inspect.out, HasSubstr(g_param_spec_get_name(specs[index])));
        EXPECT_THAT(inspect.out, HasSubstr(g_param_spec_get_blurb(specs[index])));
    }
    // Only the array belongs to the caller; the specs in it stay with the class. The names were
    // copied into the set.
    g_free(specs);
    gst_object_unref(element);
    gst_object_unref(factory);
    // The loop above only shows that gst-inspect-1.0 agrees with the element. This fixed list is
    // what notices a property that was renamed or removed.
    for (const char* name : {"plugin", "camera", "part", "settings", "isolated", "endpoint",
                             "policy", "num-buffers"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

} // namespace
