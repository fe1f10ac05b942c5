// The recorder against plain h5py (check_recording.py) and h5dump: every pixel format simcam
// offers, 1 to 4 parts, small frames gathered into chunks and large ones a chunk each, LZ4;
// segments, gaps, the queue's policies and account, abort, finish's deadline, refused files;
// and recordings in a child process that is killed or runs out of file size.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"
#include "RecorderProbe.h"
#include "RecordingCases.h"

#include <Ostrel/Recording/Recorder.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace Ostrel::Recording;
using recordingcases::PartCase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared by the recorders made in this process. The camera id "sim-0" is the one makeImage gives
// every part, and the last text is itself JSON, hence the escaped quotes.
const RecordingInfo s_info{"simcam", "1.0.0", "sim-0", "", "{\"pixel_format\":\"Mono8\"}"};

/// Runs a program in \p folder; returns its exit code, its output in \p output.
int runProgram(const std::vector<std::string>& arguments, const fs::path& folder,
               std::string* output = nullptr) {
    // The third argument names the run; the program works in the test's own folder, so whatever it
    // leaves there stays with that test.
    childprocess::Process process(arguments, folder, "program");
    const std::optional<int> code = process.wait(120s);
    // Standard output comes first: check() parses a number from the start of this text, so the
    // error stream must not precede it.
    if (output != nullptr) {
        *output = process.out() + process.err();
    }
    // A program without an exit code after the wait yields -1, so callers that compare with 0
    // count it as failed.
    return code.value_or(-1);
}

/// check_recording.py's verdict on \p file against \p expect; "" when they agree. Sets
/// \p frames to the frames it read.
std::string check(const fs::path& file, const nlohmann::json& expect, const fs::path& folder,
                  std::uint64_t* frames = nullptr) {
    // The name is fixed, so a second check in the same folder overwrites the first expectation.
    const fs::path expectFile = folder / "expect.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the checker opens it.
    std::ofstream(expectFile) << expect.dump();
    std::string output;
    const int code = runProgram(
        {"/usr/bin/python3", OSTREL_TEST_RECORDING_CHECKER, file.string(), expectFile.string()},
        folder, &output);
    // The checker's own output becomes the verdict, so gtest prints it on a mismatch. Silent
    // failures need a text of their own, because an empty string means agreement.
    if (code != 0) {
        return output.empty() ? "the checker failed" : output;
    }
    // On success the output starts with the number of frames read. std::stoull throws when there
    // is no number, which fails the test rather than leaving the count unset.
    if (frames != nullptr) {
        *frames = std::stoull(output);
    }
    return {};
}

// Runs the interpreter that check() uses, so the answer holds for the checker too. The script
// exits with 0 when the filter is there; a failed import of h5py also exits with non-zero and so
// counts as unavailable.
bool lz4FilterAvailable(const fs::path& folder) {
    return runProgram({"/usr/bin/python3", "-c",
                       "import h5py, sys; sys.exit(0 if h5py.h5z.filter_avail(32004) else 1)"},
                      folder) == 0;
}

// Sets the compression and leaves every other option at its default, including the queue's length
// and policy.
RecorderOptions optionsWith(Compression compression = Compression::None) {
    RecorderOptions options;
    options.compression = compression;
    return options;
}

/// Pushes frames \p numbers made of \p parts; adds them to \p segment.
void pushFrames(Recorder& recorder, const std::vector<std::uint64_t>& numbers,
                const std::vector<PartCase>& parts, nlohmann::json* segment = nullptr) {
    // The result of push is ignored and the expected row is added whatever it says, so a caller
    // that passes a segment needs a recorder that takes every frame.
    for (const std::uint64_t number : numbers) {
        FrameRecord frame = frameOf(recordingcases::makeImage(number, parts), nullptr);
        // The expected row comes from the very record that is pushed, so ids and timestamps match
        // exactly. It must be taken before the push, which moves the frame away.
        if (segment != nullptr) {
            recordingcases::addFrame(*segment, frame);
        }
        recorder.push(std::move(frame));
    }
}

// The numbers 1 to last in order, without a gap; 0 gives an empty list.
std::vector<std::uint64_t> numbersTo(std::uint64_t last) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t number = 1; number <= last; ++number) {
        numbers.push_back(number);
    }
    return numbers;
}

// The account in the form the checker compares with the file. It is built from what the recorder
// returned, so it shows only that file and recorder agree; whether the counts are right is for
// each test's own expectations.
nlohmann::json accountOf(const RecordAccount& account) {
    return {{"images_acquired", account.acquired},
            {"images_written", account.written},
            {"images_dropped", account.dropped},
            {"images_not_written", account.notWritten},
            {"write_failures", account.writeFailures},
            {"largest_queue_depth", account.largestQueueDepth},
            {"frames_missing", account.missing()},
            {"error", account.error}};
}

// ---- Every format and part count, read back by h5py and h5dump ----

struct FileCase {
    // Becomes the last piece of the gtest name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    std::string name;
    std::vector<PartCase> parts;
    std::uint64_t frames;
    Compression compression = Compression::None;
};

// A part stored as an array of pixels. Its size follows from the dimensions: 64 × 48 Mono16 at 2
// bytes is 6144 bytes with shape {48, 64}. The label doubles as the group name.
PartCase image(std::string label, std::string format, int width, int height, int bytesPerPixel,
               std::string dtype, int channels = 1) {
    const auto size = static_cast<std::uint64_t>(width * height * bytesPerPixel);
    std::vector<int> shape{height, width};
    // Only formats with several channels get a third axis: RGB8 at 64 × 48 has shape {48, 64, 3},
    // Mono8 just {48, 64}.
    if (channels > 1) {
        shape.push_back(channels);
    }
    // Braced initialisers are evaluated left to right, so the label is copied into the first field
    // before the last one moves it.
    return {label, std::move(format), width,           height, size, std::move(dtype),
            shape, "image",           std::move(label)};
}

// A part kept as a flat run of bytes, for formats that are packed or unknown, or whose size does
// not fit the dimensions. The size is therefore given by the caller: Mono12p at 64 × 48 has 64 ×
// 48 × 3 / 2 = 4608 bytes and shape {4608}. The group name is separate because a label may be
// unusable as one.
PartCase bytes(std::string label, std::string format, int width, int height, std::uint64_t size,
               std::string name) {
    return {std::move(label),         std::move(format), width,          height, size, "|u1",
            {static_cast<int>(size)}, "bytes",           std::move(name)};
}

/// simcam's scene parts after its intensity part: depth, confidence, normal.
std::vector<PartCase> scene(std::size_t parts) {
    std::vector<PartCase> all{image("intensity", "Mono8", 64, 48, 1, "|u1"),
                              image("depth", "Mono16", 64, 48, 2, "<u2"),
                              image("confidence", "Mono8", 64, 48, 1, "|u1"),
                              image("normal", "RGB8", 64, 48, 3, "|u1", 3)};
    // Keeps the first parts of the list. The count must be 1 to 4: a larger one would append empty
    // parts.
    all.resize(parts);
    return all;
}

// Rows without a compression are recorded uncompressed. SizeNotMatchingTheFormat declares a known
// format with 1000 bytes where 64 × 48 Mono8 needs 3072, so it must come back as bytes and not as
// an image.
std::vector<FileCase> fileCases() {
    return {
        {"Mono8", {image("intensity", "Mono8", 64, 48, 1, "|u1")}, 5},
        {"Mono16", {image("intensity", "Mono16", 64, 48, 2, "<u2")}, 5},
        {"RGB8", {image("intensity", "RGB8", 64, 48, 3, "|u1", 3)}, 5},
        {"BGR8", {image("intensity", "BGR8", 64, 48, 3, "|u1", 3)}, 5},
        {"RGBa8", {image("intensity", "RGBa8", 64, 48, 4, "|u1", 4)}, 5},
        {"BGRa8", {image("intensity", "BGRa8", 64, 48, 4, "|u1", 4)}, 5},
        {"Mono10", {image("intensity", "Mono10", 64, 48, 2, "<u2")}, 5},
        {"Mono12", {image("intensity", "Mono12", 64, 48, 2, "<u2")}, 5},
        {"Mono12p", {bytes("intensity", "Mono12p", 64, 48, 64 * 48 * 3 / 2, "intensity")}, 5},
        {"BayerRG8", {image("intensity", "BayerRG8", 64, 48, 1, "|u1")}, 5},
        {"BayerRG12", {image("intensity", "BayerRG12", 64, 48, 2, "<u2")}, 5},
        {"YUV422_8", {image("intensity", "YUV422_8", 64, 48, 2, "|u1", 2)}, 5},
        {"Float", {image("range", "Coord3D_C32f", 16, 8, 4, "<f4")}, 5},
        {"UnknownFormat", {bytes("intensity", "Strange9", 10, 10, 130, "intensity")}, 5},
        {"SizeNotMatchingTheFormat", {bytes("intensity", "Mono8", 64, 48, 1000, "intensity")}, 5},
        {"TwoParts", scene(2), 5},
        {"ThreeParts", scene(3), 5},
        {"FourParts", scene(4), 5},
        // Labels that cannot name a group: the parts are "part_<index>" only.
        {"UnusableLabels",
         {bytes("", "Strange9", 4, 4, 16, "part_0"),
          bytes("frames", "Strange9", 4, 4, 16, "part_1"),
          bytes("part_7", "Strange9", 4, 4, 16, "part_2"),
          bytes("twin", "Strange9", 4, 4, 16, "part_3"),
          bytes("twin", "Strange9", 4, 4, 16, "part_4")},
         3},
        // Small frames across several whole chunks and a partial one; large frames a chunk each.
        {"ManySmallFrames", {image("intensity", "Mono8", 64, 64, 1, "|u1")}, 600},
        {"LargeFrames", {image("intensity", "Mono8", 1024, 1024, 1, "|u1")}, 3},
        {"Lz4SmallFrames", scene(2), 300, Compression::Lz4},
        {"Lz4LargeFrames",
         {image("intensity", "Mono16", 1024, 600, 2, "<u2")},
         3,
         Compression::Lz4},
    };
}

// Holds no state: it only carries the case, and each test makes its own folder and recorder.
class recording_file : public testing::TestWithParam<FileCase> {};

TEST_P(recording_file, ReadsBackAsRecorded) {
    const FileCase& c = GetParam();
    testsupport::TestFolder folder("ostrel-recording");
    // Asked before anything is recorded: without the filter h5py could not read the pixels back,
    // and that says nothing about the recorder.
    if (c.compression == Compression::Lz4 && !lz4FilterAvailable(folder.path())) {
        GTEST_SKIP() << "h5py has no LZ4 filter (Debian: hdf5-filter-plugin)";
    }
    const fs::path file = folder.path() / "run.h5";
    nlohmann::json segment = recordingcases::segmentOf(c.parts);
    Recorder recorder(file, s_info, optionsWith(c.compression));
    pushFrames(recorder, numbersTo(c.frames), c.parts, &segment);
    // The file must be finished before either reader opens it; the expectation below asks for a
    // closed file.
    const RecordAccount account = recorder.finish();
    EXPECT_EQ(account.written, c.frames);
    EXPECT_EQ(account.error, "");
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, and into an array otherwise. So the outer list is an object, and {segment} an
    // array of one.
    const nlohmann::json expect{
        {"closed", true}, {"segments", {segment}}, {"account", accountOf(account)}};
    EXPECT_EQ(check(file, expect, folder.path()), "");
    // h5dump reads it too (the pixels of small files; the structure of large ones).
    const bool small = fs::file_size(file) < 4 * 1024 * 1024;
    std::vector<std::string> dump{"/usr/bin/h5dump"};
    if (!small) {
        dump.push_back("-H");
    }
    dump.push_back(file.string());
    EXPECT_EQ(runProgram(dump, folder.path()), 0);
}

// The lambda replaces gtest's running index with the case's name, so a failure names the format.
INSTANTIATE_TEST_SUITE_P(recording_cases, recording_file, testing::ValuesIn(fileCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Segments and gaps ----

TEST(recording_recorder, StartsASegmentAtEachChangeOfShapeOrTooLongText) {
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    const auto small = recordingcases::mono8(64, 48);
    const auto tall = recordingcases::mono8(64, 96);
    auto longLabel = small;
    // The label could serve as a group name, so the expected name changes with it.
    longLabel[0].label = longLabel[0].name = std::string(40, 'l'); // an id beyond the width
    nlohmann::json segments = nlohmann::json::array();
    Recorder recorder(file, s_info, {});
    // Four runs make four segments. Frame 6 has the shape of frames 1 and 2 but must open a new
    // segment instead of resuming the first, and frames 7 and 8 differ from it only in their
    // label.
    for (const auto& [parts, numbers] :
         std::vector<std::pair<std::vector<PartCase>, std::vector<std::uint64_t>>>{
             {small, {1, 2}}, {tall, {3, 4, 5}}, {small, {6}}, {longLabel, {7, 8}}}) {
        segments.push_back(recordingcases::segmentOf(parts));
        // The pointer to the last segment is used only within this pass; the next push_back may
        // move the array's elements.
        pushFrames(recorder, numbers, parts, &segments.back());
    }
    const RecordAccount account = recorder.finish();
    EXPECT_EQ(account.written, 8U);
    EXPECT_EQ(check(file, {{"closed", true}, {"segments", segments}}, folder.path()), "");
}

TEST(recording_recorder, RecordsMissingFrameNumbersAsRanges) {
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    const auto parts = recordingcases::mono8(16, 16);
    nlohmann::json segment = recordingcases::segmentOf(parts);
    Recorder recorder(file, s_info, {});
    // 3-4 and 7-9 missing; a number not above the previous one (a restart) is no gap.
    pushFrames(recorder, {1, 2, 5, 6, 10, 3, 4}, parts, &segment);
    const RecordAccount account = recorder.finish();
    // After 10 the number falls back to 3, which starts a new count, and 4 follows 3 directly:
    // neither adds a range.
    ASSERT_EQ(account.gaps.size(), 2U);
    EXPECT_EQ(account.gaps[0].first, 3U);
    EXPECT_EQ(account.gaps[0].last, 4U);
    EXPECT_EQ(account.gaps[1].first, 7U);
    EXPECT_EQ(account.gaps[1].last, 9U);
    // Both ends of a range are missing frames: 3-4 counts 2 and 7-9 counts 3.
    EXPECT_EQ(account.missing(), 5U);
    // The pairs under "gaps" start with numbers, so they stay arrays of first and last instead of
    // becoming an object.
    const nlohmann::json expect{{"closed", true},
                                {"segments", {segment}},
                                {"gaps", {{3, 4}, {7, 9}}},
                                {"account", accountOf(account)}};
    EXPECT_EQ(check(file, expect, folder.path()), "");
}

// ---- The queue: policies, finish, abort ----

TEST(recording_recorder, DropPolicyDropsTheNewestAndTheAccountAddsUp) {
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    RecorderOptions options;
    options.queueLength = 4;
    options.onFull = OnFull::Drop;
    const auto parts = recordingcases::mono8(16, 16);
    nlohmann::json segment = recordingcases::segmentOf(parts);
    Recorder recorder(file, s_info, options);
    RecordSink sink(recorder, nullptr);
    // Must exist before the first frame is offered, or the writer could empty the queue and let
    // more than four in. Declared after the recorder, it is destroyed first, while the writer it
    // refers to still exists.
    RecorderProbe::Hold hold(recorder);
    std::vector<Ostrel::Host::SinkResult> results;
    for (std::uint64_t number = 1; number <= 10; ++number) {
        // Only the first four frames fit the held queue, so only they belong in the expected file.
        if (number <= 4) {
            recordingcases::addFrame(segment,
                                     frameOf(recordingcases::makeImage(number, parts), nullptr));
        }
        results.push_back(sink.consume(recordingcases::makeImage(number, parts)));
    }
    for (std::size_t index = 0; index < results.size(); ++index) {
        EXPECT_EQ(results[index].taken, index < 4) << index;
        // A full queue costs the frame but does not end the stream: the sink still asks for more.
        EXPECT_TRUE(results[index].more);
        if (index >= 4) {
            EXPECT_EQ(results[index].reason, Ostrel::Host::DropReason::Full);
        }
    }
    hold.release();
    // The largest time point stands for no deadline, so the four queued frames all get written.
    EXPECT_EQ(sink.finish(Clock::time_point::max()), 0U);
    const RecordAccount account = recorder.account();
    EXPECT_EQ(account.acquired, 10U);
    EXPECT_EQ(account.written, 4U);
    EXPECT_EQ(account.dropped, 6U);
    EXPECT_EQ(account.notWritten, 0U);
    EXPECT_EQ(account.largestQueueDepth, 4U);
    // The expected frames were made from images of their own, a moment apart from the recorded
    // ones: the texts that carry a time differ; numbers, sequences and pixels are compared.
    for (nlohmann::json& frame : segment["frames"]) {
        frame.erase("metadata");
        for (nlohmann::json& part : frame["parts"]) {
            part.erase("id");
            part.erase("timestamp");
        }
    }
    EXPECT_EQ(check(file,
                    {{"closed", true}, {"segments", {segment}}, {"account", accountOf(account)}},
                    folder.path()),
              "");
}

TEST(recording_recorder, BlockPolicyWaitsForRoom) {
    testsupport::TestFolder folder("ostrel-recording");
    RecorderOptions options;
    // onFull is left alone, so this test also pins waiting as the default policy.
    options.queueLength = 2;
    const auto parts = recordingcases::mono8(16, 16);
    Recorder recorder(folder.path() / "run.h5", s_info, options);
    RecorderProbe::Hold hold(recorder);
    pushFrames(recorder, {1, 2}, parts);
    // The third push needs a thread of its own: it waits for room that only this thread can make,
    // by releasing the hold.
    std::future<bool> third = std::async(std::launch::async, [&] {
        return recorder.push(frameOf(recordingcases::makeImage(3, parts), nullptr));
    });
    // An EXPECT and not an ASSERT: leaving here would destroy the future first, whose destructor
    // waits for the push, while the hold that blocks it is still in place.
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    hold.release();
    EXPECT_TRUE(third.get());
    const RecordAccount account = recorder.finish();
    EXPECT_EQ(account.written, 3U);
    EXPECT_EQ(account.dropped, 0U);
}

TEST(recording_recorder, TheQueueHoldsAtMostItsBytesOfPixelsButAlwaysOneFrame) {
    // Frames of 1 KiB against a bound of 2.5 KiB: two fit, the third is dropped; a frame larger
    // than the whole bound is still taken into an empty queue.
    const struct {
        const char* name;
        std::int32_t side; // of the square Mono8 frames
        std::uint64_t queueBytes;
        // How many of the five frames the queue takes; with the writer held this is also the
        // largest depth and the number written.
        std::uint64_t queued;
    } cases[] = {
        {"bytes bound the queue", 32, 2560, 2},
        {"a large frame fits an empty queue", 64, 2560, 1},
        {"no byte bound", 32, 0, 5},
    };
    // Side 32 gives 1024 bytes: two frames make 2048, a third would make 3072 and pass 2560. Side
    // 64 gives 4096, over the bound even alone, so one is taken and the next four are dropped. A
    // bound of 0 turns the byte limit off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestFolder folder("ostrel-recording");
        RecorderOptions options;
        // Far above the five frames pushed, so the length never limits the queue and only the
        // bytes can.
        options.queueLength = 64;
        options.queueBytes = c.queueBytes;
        options.onFull = OnFull::Drop;
        const auto parts = recordingcases::mono8(c.side, c.side);
        Recorder recorder(folder.path() / "run.h5", s_info, options);
        RecorderProbe::Hold hold(recorder);
        pushFrames(recorder, numbersTo(5), parts);
        hold.release();
        const RecordAccount account = recorder.finish();
        EXPECT_EQ(account.largestQueueDepth, c.queued);
        EXPECT_EQ(account.written, c.queued);
        EXPECT_EQ(account.dropped, 5 - c.queued);
        EXPECT_EQ(account.acquired, account.written + account.dropped + account.notWritten);
    }
}

TEST(recording_recorder, FinishWritesEverythingQueued) {
    testsupport::TestFolder folder("ostrel-recording");
    RecorderOptions options;
    // Room for all 50 frames: with the writer held and the default policy, a full queue would
    // block this thread for good.
    options.queueLength = 100;
    Recorder recorder(folder.path() / "run.h5", s_info, options);
    RecorderProbe::Hold hold(recorder);
    pushFrames(recorder, numbersTo(50), recordingcases::mono8(16, 16));
    EXPECT_EQ(recorder.account().written, 0U);
    hold.release();
    const RecordAccount account = recorder.finish();
    EXPECT_EQ(account.written, 50U);
    // All 50 were waiting at once, so finish had the whole queue to write.
    EXPECT_EQ(account.largestQueueDepth, 50U);
    EXPECT_EQ(recorder.finish().written, 50U); // once; later calls give the same account
}

TEST(recording_recorder, AbortAndAPassedDeadlineCountTheRestAsNotWritten) {
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "deadline");
        testsupport::TestFolder folder("ostrel-recording");
        const fs::path file = folder.path() / "run.h5";
        RecorderOptions options;
        options.flushEvery = 50ms;
        const auto parts = recordingcases::mono8(16, 16);
        Recorder recorder(file, s_info, options);
        RecordAccount account;
        {
            // The inner block ends the hold before the file is checked. All ten frames must fit
            // the default queue, since a push into a full one would wait.
            RecorderProbe::Hold hold(recorder);
            pushFrames(recorder, numbersTo(10), parts);
            if (abort) {
                // The abort comes before the release; the other way round the writer could record
                // some frames first and written would not be 0.
                recorder.requestAbort();
                hold.release();
                account = recorder.finish();
            } else {
                // The deadline has already passed and the writer is still held, so finish must
                // return without waiting for the queue to empty.
                account = recorder.finish(Clock::now() - 1s);
            }
        }
        EXPECT_EQ(account.written, 0U);
        EXPECT_EQ(account.notWritten, 10U);
        // A push after the end is refused but still counted: acquired and notWritten both go from
        // 10 to 11, which keeps the sum below true.
        EXPECT_FALSE(recorder.push(frameOf(recordingcases::makeImage(11, parts), nullptr)));
        account = recorder.account();
        EXPECT_EQ(account.acquired, 11U);
        EXPECT_EQ(account.notWritten, 11U);
        EXPECT_EQ(account.acquired, account.written + account.dropped + account.notWritten);
        // Even so the file is closed properly, and with no frame written it holds no segment at
        // all.
        EXPECT_EQ(
            check(file, {{"closed", true}, {"segments", nlohmann::json::array()}}, folder.path()),
            "");
    }
}

TEST(recording_recorder, RefusesAnExistingFileUnlessToldToReplaceIt) {
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    std::ofstream(file) << "keep me";
    try {
        Recorder recorder(file, s_info, {});
        FAIL() << "an existing file was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), file.string() + ": the file exists");
    }
    // The refusal must come before the file is touched, so its old content is intact.
    EXPECT_EQ(childprocess::readFile(file), "keep me");
    RecorderOptions replace;
    replace.replace = true;
    Recorder recorder(file, s_info, replace);
    EXPECT_EQ(recorder.finish().error, "");
    EXPECT_EQ(check(file, {{"closed", true}, {"segments", nlohmann::json::array()}}, folder.path()),
              "");
    // A file that cannot be made: the message names it and HDF5's cause.
    const fs::path missing = folder.path() / "no-folder" / "run.h5";
    try {
        Recorder other(missing, s_info, {});
        FAIL() << "a file in a missing folder was made";
    } catch (const std::runtime_error& error) {
        // rfind from position 0 tests for a prefix; the rest of the message is HDF5's own wording
        // and is not compared.
        EXPECT_EQ(
            std::string(error.what()).rfind(missing.string() + ": cannot create the file: ", 0), 0U)
            << error.what();
    }
}

// ---- A recording in a child process ----

struct ChildCase {
    std::string name;
    int width, height;
};

class recording_process : public testing::TestWithParam<ChildCase> {};

// Expected frames 1 to last with numbers and sequences only, because the child's ids and
// timestamps are not known in this process.
nlohmann::json childFrames(std::uint64_t last, int width, int height) {
    nlohmann::json segment = recordingcases::segmentOf(recordingcases::mono8(width, height));
    for (std::uint64_t number = 1; number <= last; ++number) {
        // The braces nest on purpose: the innermost pair makes a key and value, the next an
        // object, the outermost an array with that one part.
        segment["frames"].push_back({{"number", number}, {"parts", {{{"sequence", number}}}}});
    }
    return segment;
}

TEST_P(recording_process, KilledMidRecordingLeavesEveryFlushedFrameReadable) {
    const ChildCase& c = GetParam();
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    // Zero frames makes the child record until it is killed, and 50 is its flush interval in
    // milliseconds.
    childprocess::Process child({OSTREL_TEST_RECORDING_CHILD, file.string(),
                                 std::to_string(c.width), std::to_string(c.height), "0", "50"},
                                folder.path(), "child");
    // The child prints this once the frame is pushed, which means queued and not yet on disk; the
    // pause that follows gives the writer time to write and flush it.
    ASSERT_EQ(child.awaitOutput(std::regex("pushed 40\n"), 60s), "pushed 40\n");
    std::this_thread::sleep_for(300ms); // several flushes
    // SIGKILL cannot be caught, so the child never reaches finish and the file stays unclosed.
    child.kill(SIGKILL);
    ASSERT_EQ(child.wait(10s), 128 + SIGKILL);
    std::uint64_t frames = 0;
    // How many frames survive depends on timing, so the file need only hold the beginning of the
    // list. The list of 20000 is meant to be longer than any run: at 2 ms or more a frame it would
    // take at least 40 s.
    EXPECT_EQ(check(file,
                    {{"closed", false},
                     {"prefix", true},
                     {"segments", {childFrames(20000, c.width, c.height)}}},
                    folder.path(), &frames),
              "");
    EXPECT_GE(frames, 40U);
}

INSTANTIATE_TEST_SUITE_P(recording_cases, recording_process,
                         testing::Values(ChildCase{"SmallFrames", 64, 48},
                                         ChildCase{"LargeFrames", 1024, 768}),
                         [](const auto& info) { return info.param.name; });

TEST(recording_process_full, AFullDiskStopsWritingAndLeavesTheWrittenFramesReadable) {
    testsupport::TestFolder folder("ostrel-recording");
    const fs::path file = folder.path() / "run.h5";
    childprocess::Limits limits;
    limits.fileSize = 8 * 1024 * 1024; // about ten frames of 768 KiB
    // Forty frames of 768 KiB come to 30 MiB, far over the limit, so the writing must fail
    // part-way. A flush interval of 0 flushes after every frame.
    childprocess::Process child(
        {OSTREL_TEST_RECORDING_CHILD, file.string(), "1024", "768", "40", "0"}, folder.path(),
        "child", limits);
    // Exit code 0 shows that the child outlived the failed write, took the remaining frames and
    // reached its account.
    ASSERT_EQ(child.wait(60s), 0) << child.err();
    std::smatch match;
    // Kept in a named string because the matches point into it.
    const std::string out = child.out();
    ASSERT_TRUE(std::regex_search(
        out, match, std::regex("account (\\d+) (\\d+) (\\d+) (\\d+) (\\d+)\nerror (.*)\n")))
        << out;
    const std::uint64_t acquired = std::stoull(match[1]), written = std::stoull(match[2]),
                        dropped = std::stoull(match[3]), notWritten = std::stoull(match[4]);
    EXPECT_EQ(acquired, 40U);
    EXPECT_EQ(acquired, written + dropped + notWritten);
    EXPECT_GT(notWritten, 0U);
    // The first failure stops the writing: later frames count as not written and are not tried
    // again, so there is one failure and not one per frame.
    EXPECT_EQ(match[5], "1");
    EXPECT_EQ(match[6], file.string() + ": cannot write pixels: File too large");
    std::uint64_t frames = 0;
    // The frames before the failure must be readable although the file was never closed; the count
    // read is compared with the child's own account below.
    EXPECT_EQ(
        check(file,
              {{"closed", false}, {"prefix", true}, {"segments", {childFrames(40, 1024, 768)}}},
              folder.path(), &frames),
        "");
    EXPECT_GT(written, 0U);
    EXPECT_EQ(frames, written); // flushed after every frame: all that was written is there
}

} // namespace
