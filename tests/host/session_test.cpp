// Host::CameraSession over a camera of the test's own (FakeCamera.h): the order of its teardown
// however the session ends, the answers to settings, the errors of an acquisition and its time
// limit, and the runs: what ends them, the retry policy and the account of every image.

#include "FakeCamera.h"

#include <Ostrel/Host/CameraSession.h>
#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using namespace host_test;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

/// Collects what the session tells of failed disconnects.
Host::SessionOptions tellingInto(std::vector<std::string>& told) {
    // The callback keeps a reference to `told`, so the caller's vector has to outlive the session:
    // a failing disconnect may be told as late as the session's destructor.
    Host::SessionOptions options;
    options.onDisconnectFailure = [&told](const std::string& message) { told.push_back(message); };
    return options;
}

// --- Teardown -----------------------------------------------------------------------------------

struct TeardownCase {
    // Becomes the test's name through the generator at the end of the instantiation, so it must be
    // unique in the suite and hold only letters and digits, as GoogleTest requires.
    const char* label;
    Faults faults;
    std::vector<std::pair<std::string, std::string>> settings;
    bool throwWhileOpen; // the session is destroyed by an exception of the test's in flight
    // The complete log in order, not a selection: one call more, one less or two swapped fail the
    // case.
    std::vector<std::string> calls;
    // Messages expected from onDisconnectFailure. Stays empty where disconnect fails while another
    // exception is already on its way, since the caller then gets that exception instead.
    std::vector<std::string> told;
};

class TeardownTest : public testing::TestWithParam<TeardownCase> {};

// The call log and `told` are declared outside the try block and the session inside it. The
// session is therefore gone, by normal scope exit or by unwinding, before the expectations read
// what its teardown recorded.
TEST_P(TeardownTest, DisconnectsThenDestroysTheCameraThenReleasesThePlugin) {
    const TeardownCase& c = GetParam();
    const auto calls = std::make_shared<Calls>();
    std::vector<std::string> told;
    try {
        // May itself throw, as in ConnectFails and SetConfigFails. No session object exists then,
        // so the teardown seen in the log is the one done while construction unwinds.
        const auto session =
            fakeSession(calls, {}, c.faults, settingsOf(c.settings), tellingInto(told));
        if (c.throwWhileOpen) {
            // Thrown while the session is alive, so its destructor runs during stack unwinding. An
            // exception leaving the destructor at that point would end the process.
            throw std::runtime_error("the test's own failure");
        }
    } catch (const std::exception&) {
        // Each case's failure, if any, is the case's point: its calls say what happened.
    }
    EXPECT_THAT(calls->all(), ElementsAreArray(c.calls));
    EXPECT_THAT(told, ElementsAreArray(c.told));
}

// The log of a session that only connects and is torn down. The cases with a failing disconnect
// share it: the attempt is logged, and the camera is still destroyed and the plug-in still
// released after it.
const std::vector<std::string> s_closed{"connect", "disconnect", "camera destroyed",
                                        "plugin released"};

// The cases differ in how far the session got. ConnectFails has no disconnect because the camera
// never was connected; SetConfigFails has one because connecting had succeeded. Refused logs a
// getConfig after setConfig, which is the read of the parameters for the hint, while Configured
// has nothing refused and so no read.
INSTANTIATE_TEST_SUITE_P(
    Session, TeardownTest,
    testing::Values(
        TeardownCase{"Closed", {}, {}, false, s_closed, {}},
        TeardownCase{"Configured",
                     {},
                     {{"gain", "1"}},
                     false,
                     {"connect", "setConfig", "disconnect", "camera destroyed", "plugin released"},
                     {}},
        // Refused settings are no failure of the session's: the caller reads the answer.
        TeardownCase{"Refused",
                     {},
                     {{"gian", "1"}},
                     false,
                     {"connect", "setConfig", "getConfig", "disconnect", "camera destroyed",
                      "plugin released"},
                     {}},
        TeardownCase{"ConnectFails",
                     faultsOf({&Faults::connect}),
                     {},
                     false,
                     {"connect", "camera destroyed", "plugin released"},
                     {}},
        // The failing setConfig is the error in flight: the failing disconnect is not told.
        TeardownCase{"SetConfigFails",
                     faultsOf({&Faults::disconnect, &Faults::setConfig}),
                     {{"gain", "1"}},
                     false,
                     {"connect", "setConfig", "disconnect", "camera destroyed", "plugin released"},
                     {}},
        TeardownCase{"DisconnectFails",
                     faultsOf({&Faults::disconnect}),
                     {},
                     false,
                     s_closed,
                     {"disconnect failed (fake)"}},
        TeardownCase{"DisconnectFailsWhileAnErrorIsInFlight",
                     faultsOf({&Faults::disconnect}),
                     {},
                     true,
                     s_closed,
                     {}}),
    [](const testing::TestParamInfo<TeardownCase>& info) { return info.param.label; });

// The disconnect is made to fail on purpose: a second disconnect, from the second close() or from
// the destructor, would show both as another entry in the log and as a second message in `told`.
TEST(SessionTeardown, FinishesTheSinkBeforeDisconnectingAndClosesOnce) {
    const auto calls = std::make_shared<Calls>();
    std::vector<std::string> told;
    auto session = fakeSession(calls, {}, faultsOf({&Faults::disconnect}), {}, tellingInto(told));
    ScriptedSink sink(calls);
    Host::RunLimits limits;
    // One image is enough to put acquire, consume and finish into the log ahead of the disconnect.
    limits.count = 1;
    session->run(sink, limits);
    session->close();
    session->close();
    // After close() the camera no longer exists, so each use of it has to be refused with a
    // logic_error. The refused run() must not touch the sink either: the log below holds a single
    // consume and a single finish.
    EXPECT_THROW(session->camera(), std::logic_error);
    EXPECT_THROW(session->acquire(), std::logic_error);
    EXPECT_THROW(session->run(sink, limits), std::logic_error);
    // Destroys the session before the log is read, to show that the destructor adds nothing once
    // close() has done the teardown.
    session.reset();
    EXPECT_THAT(calls->all(), ElementsAre("connect", "acquire", "consume", "finish", "disconnect",
                                          "camera destroyed", "plugin released"));
    EXPECT_EQ(told.size(), 1u);
}

// --- Settings -----------------------------------------------------------------------------------

struct SettingsCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> settings;
    Faults faults;
    // False when the camera's answer does not cover the settings sent. This is separate from a
    // refusal: ShortAnswer has no refusals and is still not complete.
    bool complete;
    std::vector<std::string> refusals; // "<index> <name>: <message><hint>"
    // Counts getConfig calls, failed ones included. It is 1 however many settings were refused,
    // and 0 when none was.
    std::size_t parameterReads;        // of the camera's configuration
};

class SettingsAnswerTest : public testing::TestWithParam<SettingsCase> {};

// Each refusal is flattened to one line, so that index, name, message and hint are compared
// together and in order. The call counts then show that reading the parameters is paid for only
// when a refusal needs a hint.
TEST_P(SettingsAnswerTest, NamesEachRefusalAndReadsTheParametersOnlyForHints) {
    const SettingsCase& c = GetParam();
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, {}, c.faults, settingsOf(c.settings));
    // Refers to the answer kept in the session, so it may be used only while the session lives.
    const Host::SettingsAnswer& answer = session->settings();
    std::vector<std::string> refusals;
    for (const Host::SettingRefusal& refusal : answer.refusals) {
        refusals.push_back(std::to_string(refusal.index) + " " + refusal.name + ": " +
                           refusal.message + refusal.hint);
        // Compares addresses: refusalOf() finds the entry by the setting's index, not by its place
        // in the list, and returns a pointer to it rather than to a copy. In RefusedWithHint the
        // setting's index is 1 but its place in the list is 0.
        EXPECT_EQ(answer.refusalOf(refusal.index), &refusal);
    }
    EXPECT_THAT(refusals, ElementsAreArray(c.refusals));
    EXPECT_EQ(answer.settings, c.settings.size());
    EXPECT_EQ(answer.complete(), c.complete);
    // Needs both conditions. A missing refusal alone proves nothing when the answer was short.
    EXPECT_EQ(answer.accepted(), c.complete && c.refusals.empty());
    EXPECT_EQ(calls->count("getConfig"), c.parameterReads);
    // Without settings the camera is not asked at all; otherwise they go out together in one call,
    // not one call per setting.
    EXPECT_EQ(calls->count("setConfig"), c.settings.empty() ? 0u : 1u);
}

// RefusedWithHint puts an accepted setting first, so the refused one must be reported with index
// 1. RefusedFarFromAnyName still reads the parameters once, because only then is it known that no
// name is near. UnreadableParametersNoHint makes that read fail: the refusal stays, without a
// hint, and the failure does not reach the caller.
INSTANTIATE_TEST_SUITE_P(
    Session, SettingsAnswerTest,
    testing::Values(SettingsCase{"None", {}, {}, true, {}, 0},
                    SettingsCase{"Accepted", {{"gain", "2"}, {"width", "4"}}, {}, true, {}, 0},
                    SettingsCase{"RefusedWithHint",
                                 {{"gain", "2"}, {"widht", "4"}},
                                 {},
                                 true,
                                 {"1 widht: unknown parameter (did you mean 'width'?)"},
                                 1},
                    SettingsCase{"RefusedFarFromAnyName",
                                 {{"exposure", "4"}},
                                 {},
                                 true,
                                 {"0 exposure: unknown parameter"},
                                 1},
                    SettingsCase{"TwoRefusalsOneRead",
                                 {{"gian", "1"}, {"wdth", "2"}},
                                 {},
                                 true,
                                 {"0 gian: unknown parameter (did you mean 'gain'?)",
                                  "1 wdth: unknown parameter (did you mean 'width'?)"},
                                 1},
                    SettingsCase{"UnreadableParametersNoHint",
                                 {{"gian", "1"}},
                                 faultsOf({&Faults::getConfig}),
                                 true,
                                 {"0 gian: unknown parameter"},
                                 1},
                    SettingsCase{"ShortAnswer",
                                 {{"gain", "1"}, {"width", "2"}},
                                 faultsOf({&Faults::shortAnswer}),
                                 false,
                                 {},
                                 0}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.label; });

// Calls applySettings() on a bare camera, without a session. Nothing is refused here, so the
// parameters are read only because the last argument asks for them.
TEST(SessionSettings, ReadsTheParametersWhenAskedAndTellsTheirNames) {
    const auto calls = std::make_shared<Calls>();
    FakeCamera camera(calls, {});
    const Host::SettingsAnswer answer =
        Host::applySettings(camera, settingsOf({{"gain", "1"}}), true);
    EXPECT_TRUE(answer.accepted());
    EXPECT_THAT(Host::parameterNamesOf(answer.parameters), ElementsAre("gain", "width", "Version"));
    // Null means that the setting of this index was not refused.
    EXPECT_EQ(answer.refusalOf(0), nullptr);
}

// --- Acquiring ----------------------------------------------------------------------------------

using Fault = Host::AcquireError::Fault;

struct AcquireCase {
    const char* label;
    Shot shot;
    const char* message; // "" for std::bad_alloc
    // Whether the error caught as AcquireError is in fact the derived EndOfStream, by which a
    // caller tells the end of the images from a failure.
    bool endOfStream;
    Fault fault;
    // Empty where the camera threw nothing and the host itself found the result unusable, as in
    // NoImage and NoParts.
    const char* pluginMessage; // the plug-in's own part of the message
};

class AcquireErrorTest : public testing::TestWithParam<AcquireCase> {};

// The script holds the one faulty shot. When it is used up the fake camera delivers ordinary
// images, which the last expectation relies on to show that the session survives the failure.
TEST_P(AcquireErrorTest, NamesTheCamera) {
    const AcquireCase& c = GetParam();
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, {c.shot});
    // Running out of memory comes through as std::bad_alloc itself, not wrapped in an
    // AcquireError, so there is no camera name, fault or plug-in message to compare.
    if (std::string(c.message).empty()) {
        EXPECT_THROW(session->acquire(), std::bad_alloc);
        return;
    }
    try {
        session->acquire();
        // Fails the test when acquire() returns normally. Without it, a case whose error went
        // missing would pass unnoticed.
        FAIL() << "no exception";
    } catch (const Host::AcquireError& error) {
        // Made a std::string because EXPECT_EQ on two `const char*` would compare addresses, not
        // text.
        EXPECT_EQ(std::string(error.what()), c.message);
        // Works because the error is caught by reference; caught by value it would be cut down to
        // AcquireError and the cast would yield null.
        EXPECT_EQ(dynamic_cast<const Host::EndOfStream*>(&error) != nullptr, c.endOfStream);
        EXPECT_EQ(error.fault(), c.fault);
        // Copying to the base type drops what EndOfStream adds, so the plug-in's message has to be
        // held by AcquireError itself to survive in the copy.
        const Host::AcquireError copy = error; // what a handler keeps
        EXPECT_EQ(copy.pluginMessage(), c.pluginMessage);
    }
    EXPECT_EQ(session->acquire()->count(), 1) << "the next acquisition works";
}

// Where the plug-in threw, the whole message is "camera fake-0: acquiring an image failed: "
// followed by the plug-in's own part. For something not derived from std::exception a fixed text
// takes the place of that part. NoImage and NoParts have a wording of their own and an empty
// plug-in part.
INSTANTIATE_TEST_SUITE_P(
    Session, AcquireErrorTest,
    testing::Values(
        AcquireCase{"Throws", Shot::Throw,
                    "camera fake-0: acquiring an image failed: acquireImage failed (fake)", false,
                    Fault::Threw, "acquireImage failed (fake)"},
        AcquireCase{"ThrowsAnInt", Shot::ThrowInt,
                    "camera fake-0: acquiring an image failed: unknown failure (an exception not "
                    "derived from std::exception)",
                    false, Fault::Threw,
                    "unknown failure (an exception not derived from std::exception)"},
        AcquireCase{"EndOfStream", Shot::EndOfStream,
                    "camera fake-0: acquiring an image failed: end of stream: no more (fake)", true,
                    Fault::Threw, "end of stream: no more (fake)"},
        AcquireCase{"NoImage", Shot::NoImage, "camera fake-0 returned no image", false,
                    Fault::NoImage, ""},
        AcquireCase{"NoParts", Shot::NoParts, "camera fake-0 returned an image without parts",
                    false, Fault::NoParts, ""},
        AcquireCase{"OutOfMemory", Shot::OutOfMemory, "", false, Fault::Threw, ""}),
    [](const testing::TestParamInfo<AcquireCase>& info) { return info.param.label; });

// Three acquisitions, of which only the middle one outlasts the limit. The counter is read after
// each, so a callback that comes too early, twice or for the wrong acquisition is noticed.
TEST(SessionTimeLimit, TellsAnOverdueAcquisitionOnceAndLetsItFinish) {
    const auto calls = std::make_shared<Calls>();
    // Atomic, so that the count holds even if the callback runs on another thread than the test's.
    std::atomic<int> overdue{0};
    Host::SessionOptions options;
    // Has to lie clearly above what an ordinary image takes and below what a Late one takes;
    // otherwise the counts below would depend on the machine's load.
    options.acquireLimit = 100ms;
    options.onAcquireOverdue = [&overdue] { ++overdue; };
    const auto session =
        fakeSession(calls, {Shot::Image, Shot::Late, Shot::Image}, {}, {}, options);
    session->acquire();
    EXPECT_EQ(overdue.load(), 0);
    // The limit only reports, it does not cancel: acquire() goes on waiting and returns the second
    // image, not an error and not the third.
    EXPECT_EQ(session->acquire()->sequence(0), 2u) << "the late image still comes";
    EXPECT_EQ(overdue.load(), 1);
    session->acquire();
    EXPECT_EQ(overdue.load(), 1);
}

// --- Runs ---------------------------------------------------------------------------------------

struct RunCase {
    const char* label;
    // Shots in order of acquisition. Past its end the camera goes on with ordinary images, so an
    // empty script means a camera that does not fail.
    std::vector<Shot> script;
    std::uint64_t count;
    bool retry;
    // Keyed by the image's index from 0. An image without an entry is taken and the run goes on.
    std::map<std::size_t, Host::SinkResult> answers; // of the sink, by image
    // Index of the image whose consume throws, or s_never.
    std::size_t sinkThrowsAt;
    // How many images the sink reports as not delivered. The account moves them from taken to
    // notCompleted, but no more than were taken: 3 taken and 2 undelivered leave 1 taken.
    std::uint64_t undelivered;
    // Expected:
    Host::RunEnd ended;
    const char* thrown; // the message run() throws, "" for none
    // Images handed to the sink, whatever became of them there, including the one on which the
    // sink threw.
    std::uint64_t acquired;
    std::uint64_t taken;
    std::uint64_t full;
    std::uint64_t abandoned;
    std::uint64_t failedInSink;
    std::uint64_t notCompleted;
    // Includes the failure that ended the run. The end of the stream counts here only when it is
    // retried: 0 in EndOfStream, but one of the 3 in Retried.
    std::uint64_t failedAcquisitions;
};

// The largest index there is, which no run reaches, so the sink does not throw.
constexpr std::size_t s_never = static_cast<std::size_t>(-1);

class RunTest : public testing::TestWithParam<RunCase> {};

// Runs one scripted session and compares the account with the case's numbers. The relations after
// them hold for each case whatever its numbers, so a new case is checked for lost or doubly
// counted images even if its own figures are wrong.
TEST_P(RunTest, EndsAndCountsEveryImageOnce) {
    const RunCase& c = GetParam();
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, c.script);
    ScriptedSink sink(calls);
    sink.answers = c.answers;
    sink.throwAt = c.sinkThrowsAt;
    sink.undelivered = c.undelivered;
    Host::RunLimits limits;
    limits.count = c.count;
    // No waiting between retries, as only the counts matter here; the pause has tests of its own
    // below.
    limits.retryPause = 0ms;
    std::vector<std::string> retried;
    if (c.retry) {
        limits.onFailure = Host::OnAcquireFailure::Retry;
        limits.retrying = [&retried](const Host::AcquireError& error) {
            retried.push_back(error.what());
        };
    }
    std::string thrown;
    try {
        session->run(sink, limits);
    } catch (const std::exception& error) {
        thrown = error.what();
    }
    // Read from the session, not from run()'s return value, since a run that throws returns
    // nothing while its account is still needed.
    const Host::ImageAccount& account = session->account();
    // An empty expected text is found in any string, so this line alone would accept an unexpected
    // exception; the next one rules that out.
    EXPECT_THAT(thrown, HasSubstr(c.thrown));
    EXPECT_EQ(thrown.empty(), std::string(c.thrown).empty()) << thrown;
    EXPECT_EQ(account.ended, c.ended);
    EXPECT_EQ(account.acquired, c.acquired);
    EXPECT_EQ(account.taken, c.taken);
    EXPECT_EQ(account.dropped(Host::DropReason::Full), c.full);
    EXPECT_EQ(account.dropped(Host::DropReason::Abandoned), c.abandoned);
    EXPECT_EQ(account.dropped(Host::DropReason::Failed), c.failedInSink);
    EXPECT_EQ(account.notCompleted, c.notCompleted);
    EXPECT_EQ(account.failedAcquisitions, c.failedAcquisitions);
    // Each acquired image ends in exactly one of the three groups; dropped() without a reason is
    // the sum over the reasons. In MoreUndeliveredThanTaken that is 3 = 0 + 1 + 2.
    EXPECT_EQ(account.acquired, account.taken + account.dropped() + account.notCompleted);
    EXPECT_EQ(sink.consumed, account.acquired);
    EXPECT_EQ(sink.finished, 1) << "finished once, however the run ended";
    // The failure that ended a run was not retried.
    const std::uint64_t ending = c.ended == Host::RunEnd::Failure ? 1 : 0;
    EXPECT_EQ(retried.size(), c.retry ? c.failedAcquisitions - ending : 0u);
}

const Host::SinkResult s_full = Host::SinkResult::dropped(Host::DropReason::Full);
// The false asks for no further image, which ends the run as SinkDone. s_full leaves it out, and
// there the run goes on to its count.
const Host::SinkResult s_gaveUp = Host::SinkResult::dropped(Host::DropReason::Abandoned, false);
// The image counts as taken although it ends the run, unlike the one given up in s_gaveUp.
const Host::SinkResult s_last = Host::SinkResult::took(false);

// The seven numbers closing each case are acquired, taken, full, abandoned, failedInSink,
// notCompleted and failedAcquisitions. In SinkGivesUp the entry for index 1 is the second image,
// hence 2 acquired, 1 taken and 1 abandoned. OutOfMemory asks for retries and still ends at once,
// because bad_alloc is not retried. Retried needs five shots for its count of 2: three fail, and
// only the images count.
INSTANTIATE_TEST_SUITE_P(
    Session, RunTest,
    testing::Values(
        RunCase{
            "Count", {}, 3, false, {}, s_never, 0, Host::RunEnd::Count, "", 3, 3, 0, 0, 0, 0, 0},
        RunCase{"EndOfStream",
                {Shot::Image, Shot::Image, Shot::EndOfStream},
                5,
                false,
                {},
                s_never,
                0,
                Host::RunEnd::EndOfStream,
                "",
                2,
                2,
                0,
                0,
                0,
                0,
                0},
        RunCase{"SinkGivesUp",
                {},
                5,
                false,
                {{1, s_gaveUp}},
                s_never,
                0,
                Host::RunEnd::SinkDone,
                "",
                2,
                1,
                0,
                1,
                0,
                0,
                0},
        RunCase{"SinkTakesItsLast",
                {},
                5,
                false,
                {{2, s_last}},
                s_never,
                0,
                Host::RunEnd::SinkDone,
                "",
                3,
                3,
                0,
                0,
                0,
                0,
                0},
        RunCase{"SinkDrops",
                {},
                4,
                false,
                {{0, s_full}, {2, s_full}},
                s_never,
                0,
                Host::RunEnd::Count,
                "",
                4,
                2,
                2,
                0,
                0,
                0,
                0},
        RunCase{"NotCompleted",
                {},
                3,
                false,
                {},
                s_never,
                2,
                Host::RunEnd::Count,
                "",
                3,
                1,
                0,
                0,
                0,
                2,
                0},
        // A sink that claims more than it took cannot make the account lose images.
        RunCase{"MoreUndeliveredThanTaken",
                {},
                3,
                false,
                {{0, s_full}},
                s_never,
                10,
                Host::RunEnd::Count,
                "",
                3,
                0,
                1,
                0,
                0,
                2,
                0},
        RunCase{"AcquisitionFails",
                {Shot::Image, Shot::Throw},
                5,
                false,
                {},
                s_never,
                0,
                Host::RunEnd::Failure,
                "acquireImage failed (fake)",
                1,
                1,
                0,
                0,
                0,
                0,
                1},
        RunCase{"OutOfMemory",
                {Shot::OutOfMemory},
                5,
                true,
                {},
                s_never,
                0,
                Host::RunEnd::Failure,
                "std::bad_alloc",
                0,
                0,
                0,
                0,
                0,
                0,
                1},
        RunCase{"SinkFails",
                {},
                5,
                false,
                {},
                1,
                0,
                Host::RunEnd::Failure,
                "sink failed (fake)",
                2,
                1,
                0,
                0,
                1,
                0,
                0},
        // Retried: failures and the end of the stream alike, until the count.
        RunCase{"Retried",
                {Shot::Throw, Shot::NoImage, Shot::Image, Shot::EndOfStream, Shot::Image},
                2,
                true,
                {},
                s_never,
                0,
                Host::RunEnd::Count,
                "",
                2,
                2,
                0,
                0,
                0,
                0,
                3}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.label; });

TEST(SessionRun, EndsAtItsDeadline) {
    const auto calls = std::make_shared<Calls>();
    // Far more shots than fit into the deadline, so the script cannot run out and turn to quick
    // ordinary images.
    const auto session = fakeSession(calls, std::vector<Shot>(1000, Shot::Slow));
    ScriptedSink sink(calls);
    Host::RunLimits limits;
    limits.deadline = Clock::now() + 100ms;
    const Host::ImageAccount account = session->run(sink, limits);
    EXPECT_EQ(account.ended, Host::RunEnd::Deadline);
    // Wide bounds on purpose: the exact number depends on the machine, but an image must have come
    // and the run must not have gone on much past its time.
    EXPECT_GE(account.acquired, 1u);
    EXPECT_LT(account.acquired, 10u);
    limits.deadline = Clock::now();
    // Also shows that a session can run again and that the account returned covers that run alone:
    // the images of the first run are not in it.
    EXPECT_EQ(session->run(sink, limits).acquired, 0u) << "a deadline passed acquires nothing";
}

/// Runs \p session until another thread asks it to stop after 50 ms; returns the account and
/// how long the run took.
std::pair<Host::ImageAccount, Clock::duration>
stoppedRun(Host::CameraSession& session, Host::ImageSink& sink, const Host::RunLimits& limits) {
    // Taken before the thread starts, so the measured time includes the 50 ms before the stop.
    const Clock::time_point start = Clock::now();
    std::thread stopper([&session] {
        std::this_thread::sleep_for(50ms);
        session.requestStop();
    });
    const Host::ImageAccount account = session.run(sink, limits);
    // The thread uses `session` by reference, so it must have ended before this function returns,
    // even when the run ended before the stop was asked.
    stopper.join();
    return {account, Clock::now() - start};
}

TEST(SessionRun, StopsWhenAnotherThreadAsks) {
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, std::vector<Shot>(1000, Shot::Slow));
    ScriptedSink sink(calls);
    // The default limits set neither a count nor a deadline that would end this run, so the stop
    // has to do it.
    const auto [account, took] = stoppedRun(*session, sink, Host::RunLimits());
    EXPECT_EQ(account.ended, Host::RunEnd::Stop);
    EXPECT_TRUE(session->stopRequested());
    EXPECT_LT(took, 5s);
    // A later run does not clear the request: it ends before its first acquisition. A session that
    // was stopped is therefore of no use for further runs.
    EXPECT_EQ(session->run(sink, Host::RunLimits()).acquired, 0u) << "the stop stays asked";
}

// With a pause of 60 s, a run that ends within 5 s can only have left the pause early. The first
// half cuts it by a stop, the second by a deadline.
TEST(SessionRun, AStopOrTheDeadlineCutsTheRetryPause) {
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, std::vector<Shot>(1000, Shot::Throw));
    ScriptedSink sink(calls);
    Host::RunLimits limits;
    limits.onFailure = Host::OnAcquireFailure::Retry;
    limits.retryPause = 60s;
    const auto [account, took] = stoppedRun(*session, sink, limits);
    EXPECT_EQ(account.ended, Host::RunEnd::Stop);
    // One failure shows that the run ended in its first pause and did not try once more after
    // being woken.
    EXPECT_EQ(account.failedAcquisitions, 1u);
    EXPECT_LT(took, 5s);

    // A session of its own, because the stop asked of the first one would end this run before the
    // deadline could.
    const auto other = fakeSession(calls, std::vector<Shot>(1000, Shot::Throw));
    // Only the deadline changes; the retrying and the 60 s pause are still set in `limits` from
    // above.
    limits.deadline = Clock::now() + 50ms;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(other->run(sink, limits).ended, Host::RunEnd::Deadline);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SessionRun, RetriesAfterThePause) {
    const auto calls = std::make_shared<Calls>();
    // After the two failures the script is used up and the third attempt delivers the image that
    // fills the count.
    const auto session = fakeSession(calls, {Shot::Throw, Shot::Throw});
    ScriptedSink sink(calls);
    Host::RunLimits limits;
    limits.count = 1;
    limits.onFailure = Host::OnAcquireFailure::Retry;
    limits.retryPause = 40ms;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(session->run(sink, limits).taken, 1u);
    // Two failures, two pauses of 40 ms. Only the lower bound is checked, since a loaded machine
    // may take longer by any amount.
    EXPECT_GE(Clock::now() - start, 80ms);
}

} // namespace
