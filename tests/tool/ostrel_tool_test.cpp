// The ostrel tool, run as a program: exit codes, error lines, JSON output, and grabbed PNG files
// read back with libpng and compared with the simulated camera's buffers.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"

#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <png.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace SDK = Ostrel::SDK;
using testing::HasSubstr;

// Reads the file whole and in binary mode, so PNG and raw bytes come back unchanged. Nothing
// checks that the file opened: a missing file gives an empty string, which callers notice later,
// as JSON that does not parse or as a PNG signature that does not match.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Wraps an argument in single quotes for the shell that std::system starts, so spaces, '*' and '>'
// reach the tool literally. An empty argument still becomes a pair of quotes and so stays an
// argument of its own, which the cases with an empty endpoint or duration need.
std::string quote(const std::string& argument) {
    std::string quoted = "'";
    for (const char c : argument) {
        // A single-quoted shell string cannot hold a single quote, so each one closes the string,
        // adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Holds what one run of the tool left behind. The texts are copies, so a ToolRun stays valid after
// the next run overwrites the capture files. exitCode is -1 when the shell itself did not exit
// normally.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

/// Runs the tool with \p arguments, without any OSTREL_PLUGIN_PATH or OSTREL_LOG_LEVEL, so it
/// finds exactly the plug-ins of this build; \p environment holds "NAME=value" settings to add.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& scratch,
                const std::vector<std::string>& environment = {}) {
    // The order matters to env: first the names to unset, then the settings, then the program. A
    // setting for OSTREL_LOG_LEVEL or OSTREL_PLUGIN_PATH therefore takes effect although the same
    // name was unset just before.
    std::string command = "env -u OSTREL_PLUGIN_PATH -u OSTREL_LOG_LEVEL";
    for (const std::string& setting : environment) {
        command += " " + quote(setting);
    }
    command += " " + quote(OSTREL_TEST_TOOL);
    for (const std::string& argument : arguments) {
        command += " " + quote(argument);
    }
    // The captures lie in the caller's folder under fixed names, so two runs with the same scratch
    // folder must follow one another. Tests that list the files the tool wrote give it a subfolder
    // as output, or these two would be counted as well.
    const fs::path out = scratch / "stdout.txt";
    const fs::path err = scratch / "stderr.txt";
    // With standard input taken from /dev/null, a tool that reads it gets end of file at once
    // instead of waiting for the terminal of the test run.
    command += " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
    // system returns once the command has ended, so both capture files are complete when they are
    // read below. The status is the shell's: a program it cannot find gives 127, and one killed by
    // a signal can appear as 128 plus the signal number instead of -1.
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// Counts the lines that begin with the tool's error prefix. Notes ("ostrel: note: ") and plug-in
// log lines on the same stream do not count, nor does the prefix in the middle of a line.
int errorLines(const std::string& err) {
    int count = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, which makes it a
        // starts-with test; the result 0 means the prefix is there.
        count += line.rfind("ostrel: error: ", 0) == 0 ? 1 : 0;
    }
    return count;
}

// --- Exit codes and error lines
// -------------------------------------------------------------------

struct ToolCase {
    // Becomes the last part of the test's name, so it must be unique within the table and consist
    // of letters, digits and underscores, as GoogleTest requires of parameter names.
    const char* label;
    std::vector<std::string> arguments; // "@DIR" stands for the test's folder
    // The table uses three codes: 0 for success, 1 for a command that was understood but failed,
    // such as a refused setting or an unknown camera, and 2 for a usage error.
    int exitCode;
    const char* inOut; // expected part of standard output ("" for none)
    const char* inErr; // expected part of standard error ("" for none)
};

/// Settings files each ToolExitTest case finds in its folder.
const std::vector<std::pair<std::string, std::string>> kSettingsFiles = {
    {"not-json.json", "{\"width\": 8"},
    {"huge.json", "{\"exposure\": 1e400}"},
    {"list.json", "[{\"width\": 8}]"},
    {"null.json", "{\"width\": null}"},
    {"nested.json", "{\"width\": {\"value\": 8}}"},
    {"twice.json", "{\"width\": 8, \"label\": \"a\", \"width\": 16}"},
    {"unnamed.json", "{\"\": 8}"},
    {"empty.json", "{}"},
    {"blank.json", ""},
    {"refused.json", "{\"label\": \"a\", \"width\": 33}"},
    {"no-name.json", "{\"parameters\": [{\"parameter_value\": 8}]}"},
};

// The device test plug-in, named by its file where other cases use the plug-in name simcam. Its
// camera is device-0, which has a width of 16 by default and takes widths in steps of 8, so 32 and
// 48 are accepted and 33 is refused.
const std::string kDevice = OSTREL_TEST_DEVICE_FILE;

class ToolExitTest : public testing::TestWithParam<ToolCase> {};

// Prepares a fresh folder with the files the cases may name, replaces the folder placeholder in
// the arguments, runs the tool once and checks the exit code, a part of each stream and the number
// of error lines. Each case gets all the files, whether it uses them or not, so a new case only
// needs a table entry.
TEST_P(ToolExitTest, ExitsWithItsCodeAndOneErrorLinePerFailure) {
    const ToolCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before the tool runs. The same holds for the two writes that follow. This
    // file stands where GrabIntoAFile asks for an output folder.
    std::ofstream(folder.path() / "not-a-folder") << "x";
    // Has the suffix of a shared object but plain text inside, so the tool finds the file and
    // fails only when it loads it.
    std::ofstream(folder.path() / "text.so") << "not a shared object\n";
    for (const auto& [name, text] : kSettingsFiles) {
        std::ofstream(folder.path() / name) << text;
    }
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        // Only a leading placeholder is replaced, and the four characters are cut off: "@DIR/out"
        // becomes the folder plus "/out", and "@DIR" alone becomes the folder itself. Anywhere
        // else in an argument the text is passed on as it is.
        arguments.push_back(argument.rfind("@DIR", 0) == 0
                                ? folder.path().string() + argument.substr(4)
                                : argument);
    }
    const ToolRun run = runTool(arguments, folder.path());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // HasSubstr accepts any text when the expected part is empty, so such a case leaves this
    // stream unchecked. An entry with both parts empty rests on the exit code and the count of
    // error lines.
    EXPECT_THAT(run.out, HasSubstr(c.inOut));
    EXPECT_THAT(run.err, HasSubstr(c.inErr));
    // A failure must give exactly one error line even if several things went wrong, and a success
    // must give none, so an error line printed by a run that exits with 0 fails the test too.
    EXPECT_EQ(errorLines(run.err), c.exitCode == 0 ? 0 : 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ostrel, ToolExitTest,
    testing::Values(
        ToolCase{"Plugins", {"plugins"}, 0, "1.0.0    sim-0, sim-1", ""},
        ToolCase{"InfoPlugin", {"info", "simcam"}, 0, "cameras  sim-0, sim-1", ""},
        ToolCase{
            "InfoCamera", {"info", "simcam", "sim-1"}, 0, "test_pattern        Checkerboard", ""},
        ToolCase{
            "Set", {"set", "simcam", "sim-0", "width=320", "gain=6"}, 0, "width  OK      320", ""},
        ToolCase{"Help", {"--help"}, 0, "grab", ""},
        ToolCase{"SetRefused",
                 {"set", "simcam", "sim-0", "width=320", "width=321"},
                 1,
                 "must be a multiple",
                 "1 of 2 settings refused by camera sim-0"},
        ToolCase{"UnknownPlugin", {"info", "nosuch"}, 1, "", "no plug-in named 'nosuch'"},
        ToolCase{"UnknownCamera", {"info", "simcam", "sim-9"}, 1, "", "has no camera 'sim-9'"},
        ToolCase{"NotASharedObject", {"info", "@DIR/text.so"}, 1, "", "cannot load plug-in"},
        ToolCase{"GrabRefusedSetting",
                 {"grab", "simcam", "sim-0", "-o", "@DIR/out", "-s", "parts=9"},
                 1,
                 "",
                 "camera sim-0 refused parts: 'parts' must be between 1 and 4"},
        ToolCase{"GrabIntoAFile",
                 {"grab", "simcam", "sim-0", "-o", "@DIR/not-a-folder"},
                 1,
                 "",
                 "cannot use output folder"},
        ToolCase{
            "Version", {"--version"}, 0, "ostrel 1.0.0\nOstrel SDK 1.0.0\nplug-in ABI 1\n", ""},
        // Near misses get the closest name the tool knows of.
        ToolCase{"PluginNameHint", {"info", "simcm"}, 1, "", "(did you mean 'simcam'?)"},
        ToolCase{"CameraIdHint", {"info", "simcam", "sim0"}, 1, "", "(did you mean 'sim-0'?)"},
        ToolCase{"SetParameterHint",
                 {"set", "simcam", "sim-0", "widht=320"},
                 1,
                 "unknown parameter 'widht' (did you mean 'width'?)",
                 "1 of 1 settings refused"},
        ToolCase{"GrabParameterHint",
                 {"grab", "simcam", "sim-0", "-o", "@DIR/out", "-s", "gian=6"},
                 1,
                 "",
                 "refused gian: unknown parameter 'gian' (did you mean 'gain'?)"},
        // Usage errors point to the help of the command they are about.
        ToolCase{"UsageHintOfTheCommand",
                 {"info", "simcam", "--bogus"},
                 2,
                 "",
                 "(run 'ostrel info --help' for usage)"},
        ToolCase{"UsageHintOfACheckedValue",
                 {"grab", "simcam", "sim-0", "-n", "0", "-o", "@DIR/out"},
                 2,
                 "",
                 "(run 'ostrel grab --help' for usage)"},
        ToolCase{"UsageHintOfAnUnknownCommand",
                 {"-v", "frobnicate"},
                 2,
                 "",
                 "unknown command 'frobnicate' (commands: plugins, info"},
        ToolCase{"UsageHintWithoutCommand", {}, 2, "", "(run 'ostrel --help' for usage)"},
        ToolCase{"VerboseAndQuiet", {"-v", "-q", "plugins"}, 2, "", "excludes"},
        ToolCase{"NoSubcommand", {}, 2, "", "A subcommand is required"},
        ToolCase{"UnknownSubcommand", {"frobnicate"}, 2, "", "frobnicate"},
        ToolCase{"UnknownOption", {"info", "simcam", "--bogus"}, 2, "", "--bogus"},
        ToolCase{"SettingWithoutEquals",
                 {"set", "simcam", "sim-0", "width"},
                 2,
                 "",
                 "'width' is not a setting of the form name=value"},
        ToolCase{"GrabZeroImages",
                 {"grab", "simcam", "sim-0", "-n", "0", "-o", "@DIR/out"},
                 2,
                 "",
                 "--count"},
        ToolCase{"GrabWithoutOutput", {"grab", "simcam", "sim-0"}, 2, "", "--output is required"},
        // Numbers out of range are usage errors, named with what they must be. The receivers
        // bind a free port and have a time limit, so that a value taken by mistake ends the run.
        ToolCase{"CountNegative",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "0.3", "-n", "-1"},
                 2,
                 "",
                 "--count: '-1' is not a whole number from 0"},
        ToolCase{"CountTooLarge",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "0.3", "-n",
                  "99999999999999999999999"},
                 2,
                 "",
                 "--count: '99999999999999999999999' is not a whole number"},
        ToolCase{"CountFraction",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "0.3", "-n", "2.5"},
                 2,
                 "",
                 "--count: '2.5' is not a whole number"},
        ToolCase{"GrabCountTooLarge",
                 {"grab", "simcam", "sim-0", "-n", "1000001", "-o", "@DIR/out"},
                 2,
                 "",
                 "--count: '1000001' is not a whole number from 1 to 1000000"},
        ToolCase{"PortTooLarge",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:99999", "-d", "0.3"},
                 2,
                 "",
                 "--endpoint: 'tcp://127.0.0.1:99999': port 99999 is outside 0..65535"},
        ToolCase{
            "EmptyEndpoint", {"receive", "-e", "", "-d", "0.3"}, 2, "", "the endpoint is empty"},
        // An endpoint without its transport is a usage error naming the form, in every command
        // that takes one.
        ToolCase{"ReceiveEndpointWithoutTransport",
                 {"receive", "-e", "127.0.0.1:5555", "-d", "0.3"},
                 2,
                 "",
                 "--endpoint: '127.0.0.1:5555' names no transport: an endpoint is "
                 "TRANSPORT://ADDRESS, for TCP tcp://HOST:PORT"},
        ToolCase{"StreamEndpointWithoutTransport",
                 {"stream", "simcam", "sim-0", "-e", "127.0.0.1:5555", "-n", "1"},
                 2,
                 "",
                 "names no transport"},
        ToolCase{"ViewEndpointWithoutTransport",
                 {"view", "-e", "127.0.0.1:5555"},
                 2,
                 "",
                 "names no transport"},
        // The shared-memory carrier's endpoint is shm://PATH, named by the form's message too.
        ToolCase{"EndpointFormsNamed",
                 {"record", "-e", "images.sock", "-o", "@DIR/out.h5"},
                 2,
                 "",
                 "or shm://PATH for shared memory on this machine"},
        ToolCase{"ShmEndpointWithoutPath",
                 {"receive", "-e", "shm://", "-d", "0.3"},
                 2,
                 "",
                 "--endpoint: 'shm://' is not shm://PATH (the path of the socket is missing)"},
        ToolCase{"StreamSecondEndpointChecked",
                 {"stream", "simcam", "sim-0", "-e", "shm:///nonexistent-ostrel/a.sock", "-e",
                  "tcp://127.0.0.1:", "-n", "1"},
                 2,
                 "",
                 "'tcp://127.0.0.1:' is not tcp://HOST:PORT (the port is missing)"},
        // A consumer's policy is lossless or latest, in every command that takes one.
        ToolCase{"ReceivePolicyNonsense",
                 {"receive", "-e", "shm:///nonexistent-ostrel/a.sock", "--policy", "nonsense"},
                 2,
                 "",
                 "--policy: 'nonsense' is not a policy: lossless or latest"},
        ToolCase{"RecordPolicyNonsense",
                 {"record", "-e", "shm:///nonexistent-ostrel/a.sock", "-o", "@DIR/out.h5",
                  "--policy", "all"},
                 2,
                 "",
                 "--policy: 'all' is not a policy"},
        ToolCase{"ViewPolicyNonsense",
                 {"view", "-e", "shm:///nonexistent-ostrel/a.sock", "--policy", "Latest"},
                 2,
                 "",
                 "--policy: 'Latest' is not a policy"},
        // The ZeroMQ-only options where every endpoint is shm://, and --group where none is.
        ToolCase{"PubWithOnlyShm",
                 {"stream", "simcam", "sim-0", "-e", "shm:///nonexistent-ostrel/a.sock", "-e",
                  "shm:///nonexistent-ostrel/b.sock", "--pub", "-n", "1"},
                 2,
                 "",
                 "--pub applies to ZeroMQ endpoints (tcp://, ipc://) only, and every endpoint is "
                 "shm://"},
        ToolCase{"ConnectWithOnlyShm",
                 {"stream", "simcam", "sim-0", "-e", "shm:///nonexistent-ostrel/a.sock",
                  "--connect", "-n", "1"},
                 2,
                 "",
                 "--connect applies to ZeroMQ endpoints (tcp://, ipc://) only, and the endpoint "
                 "is shm://"},
        ToolCase{"SubOnShm",
                 {"receive", "-e", "shm:///nonexistent-ostrel/a.sock", "--sub", "-d", "0.3"},
                 2,
                 "",
                 "--sub applies to ZeroMQ endpoints"},
        ToolCase{"BindOnShm",
                 {"receive", "-e", "shm:///nonexistent-ostrel/a.sock", "--bind", "-d", "0.3"},
                 2,
                 "",
                 "--bind applies to ZeroMQ endpoints"},
        ToolCase{"GroupUnknown",
                 {"stream", "simcam", "sim-0", "-e", "shm:///nonexistent-ostrel/a.sock", "--group",
                  "ostrel-no-such-group", "-n", "1"},
                 2,
                 "",
                 "--group: 'ostrel-no-such-group' is not a group of this system"},
        ToolCase{
            "GroupWithoutShm",
            {"stream", "simcam", "sim-0", "-e", "tcp://127.0.0.1:*", "--group", "0", "-n", "1"},
            2,
            "",
            "--group applies to shm:// endpoints only"},
        ToolCase{"EndpointWithoutPort",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1", "-d", "0.3"},
                 2,
                 "",
                 "'tcp://127.0.0.1' is not tcp://HOST:PORT (the host or the port is missing)"},
        ToolCase{"EndpointWithEmptyPort",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:", "-d", "0.3"},
                 2,
                 "",
                 "'tcp://127.0.0.1:' is not tcp://HOST:PORT (the port is missing)"},
        ToolCase{"QueueTooLong",
                 {"stream", "simcam", "sim-0", "--hwm", "1000001"},
                 2,
                 "",
                 "--hwm: '1000001' is not a whole number from 1 to 1000000"},
        ToolCase{"LingerNegative",
                 {"stream", "simcam", "sim-0", "--linger", "-5"},
                 2,
                 "",
                 "--linger: '-5' is not a whole number of milliseconds"},
        ToolCase{"MaxFrameNegative",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "0.3", "--max-frame", "-1"},
                 2,
                 "",
                 "--max-frame: '-1' is not a whole number of bytes"},
        ToolCase{
            "DurationNotANumber",
            {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-n", "1", "-t", "0.3", "-d", "nan"},
            2,
            "",
            "--duration: 'nan' is not a number of seconds, 0 or more"},
        ToolCase{"DurationNegative",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "-1"},
                 2,
                 "",
                 "--duration: '-1' is not a number of seconds"},
        ToolCase{"DurationEmpty",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", ""},
                 2,
                 "",
                 "--duration: '' is not a number of seconds"},
        ToolCase{"TimeoutNotANumber",
                 {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-d", "0.3", "-t", "nan"},
                 2,
                 "",
                 "--timeout: 'nan' is not a number of seconds"},
        ToolCase{"GrabTimeoutNegative",
                 {"grab", "simcam", "sim-0", "-o", "@DIR/out", "-t", "-0.5"},
                 2,
                 "",
                 "--timeout: '-0.5' is not a number of seconds"},
        // Time limits too large for the clock mean "practically forever", not "already over".
        ToolCase{
            "ReceiveDurationHuge",
            {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-n", "1", "-t", "0.3", "-d", "1e10"},
            1,
            "",
            "received 0 of 1 images: nothing arrived for 0.3 s"},
        ToolCase{
            "ReceiveTimeoutHuge",
            {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-n", "1", "-d", "0.3", "-t", "1e10"},
            0,
            "ostrel receive: 0 images",
            ""},
        ToolCase{
            "ReceiveTimeoutInfinite",
            {"receive", "--bind", "-e", "tcp://127.0.0.1:*", "-n", "1", "-d", "0.3", "-t", "inf"},
            0,
            "ostrel receive: 0 images",
            ""},
        ToolCase{"StreamDurationHuge",
                 {"stream", "simcam", "sim-0", "-e", "tcp://127.0.0.1:*", "--drop", "-n", "2", "-d",
                  "1e10"},
                 0,
                 "dropped 2",
                 ""},
        ToolCase{"GrabTimeoutHuge",
                 {"grab", "simcam", "sim-0", "-o", "@DIR/out", "-t", "1e10"},
                 0,
                 "/out/sim-0-000001.json",
                 ""},
        // A device takes settings only once connected: every command connects first.
        ToolCase{"SetOnAConnectedDevice",
                 {"set", kDevice, "device-0", "width=32", "reverse=true"},
                 0,
                 "reverse  OK      true",
                 ""},
        ToolCase{
            "InfoOfAConnectedDevice", {"info", kDevice, "device-0"}, 0, "temperature  41.5", ""},
        ToolCase{"GrabSettingsAfterConnecting",
                 {"grab", kDevice, "device-0", "-o", "@DIR/out", "-s", "width=32"},
                 0,
                 "/out/device-0-000001.json",
                 ""},
        ToolCase{"StreamSettingsAfterConnecting",
                 {"stream", kDevice, "device-0", "-e", "tcp://127.0.0.1:*", "--drop", "-n", "1",
                  "-s", "width=32"},
                 0,
                 "",
                 ""},
        ToolCase{"SetRefusedByTheDevice",
                 {"set", kDevice, "device-0", "width=33"},
                 1,
                 "takes a multiple of 8",
                 "1 of 1 settings refused by camera device-0"},
        // Settings files: a refusal fails the command as a refused name=value does; a file that
        // cannot be used is named with what is wrong, before the camera is touched.
        ToolCase{"SettingsFileRefused",
                 {"set", kDevice, "device-0", "--settings", "@DIR/refused.json"},
                 1,
                 "label  OK",
                 "1 of 2 settings refused by camera device-0"},
        ToolCase{"GrabSettingsFileRefused",
                 {"grab", kDevice, "device-0", "-o", "@DIR/out", "--settings", "@DIR/refused.json"},
                 1,
                 "",
                 "camera device-0 refused width: 'width' takes a multiple of 8"},
        ToolCase{"StreamSettingsFileRefused",
                 {"stream", kDevice, "device-0", "-e", "tcp://127.0.0.1:*", "--drop", "-n", "1",
                  "--settings", "@DIR/refused.json"},
                 1,
                 "",
                 "camera device-0 refused width"},
        ToolCase{"SettingsFileMissing",
                 {"set", kDevice, "device-0", "--settings", "@DIR/nothing.json"},
                 1,
                 "",
                 "/nothing.json' cannot be read"},
        ToolCase{
            "SettingsFileNotJson",
            {"grab", kDevice, "device-0", "-o", "@DIR/out", "--settings", "@DIR/not-json.json"},
            1,
            "",
            "/not-json.json' is not JSON: "},
        ToolCase{"SettingsFileBlank",
                 {"set", kDevice, "device-0", "--settings", "@DIR/blank.json"},
                 1,
                 "",
                 "/blank.json' is not JSON: "},
        ToolCase{"SettingsFileIsAFolder",
                 {"set", kDevice, "device-0", "--settings", "@DIR"},
                 1,
                 "",
                 "' is a folder"},
        ToolCase{"SettingsFileNumberBeyondADouble",
                 {"set", kDevice, "device-0", "--settings", "@DIR/huge.json"},
                 1,
                 "",
                 "/huge.json' is not JSON: "},
        ToolCase{"SettingsFileList",
                 {"set", kDevice, "device-0", "--settings", "@DIR/list.json"},
                 1,
                 "",
                 "/list.json' holds a JSON array, not an object"},
        ToolCase{"SettingsFileNull",
                 {"set", kDevice, "device-0", "--settings", "@DIR/null.json"},
                 1,
                 "",
                 "/null.json' gives 'width' null (a setting takes a number, a bool or a text)"},
        ToolCase{"SettingsFileNested",
                 {"set", kDevice, "device-0", "--settings", "@DIR/nested.json"},
                 1,
                 "",
                 "/nested.json' gives 'width' an object"},
        ToolCase{"SettingsFileTwice",
                 {"set", kDevice, "device-0", "--settings", "@DIR/twice.json"},
                 1,
                 "",
                 "/twice.json' names 'width' twice"},
        ToolCase{"SettingsFileEmptyName",
                 {"set", kDevice, "device-0", "--settings", "@DIR/unnamed.json"},
                 1,
                 "",
                 "/unnamed.json' holds a setting with an empty name"},
        ToolCase{"SettingsFileRecordWithoutName",
                 {"set", kDevice, "device-0", "--settings", "@DIR/no-name.json"},
                 1,
                 "",
                 "/no-name.json' has a parameter 0 that is not an object with"},
        ToolCase{"SetEmptySettingsFile",
                 {"set", kDevice, "device-0", "--settings", "@DIR/empty.json"},
                 2,
                 "",
                 "/empty.json' holds no settings"},
        ToolCase{"SetWithoutSettings",
                 {"set", kDevice, "device-0"},
                 2,
                 "",
                 "no settings given (name=value or --settings FILE)"},
        ToolCase{"GrabEmptySettingsFile",
                 {"grab", kDevice, "device-0", "-o", "@DIR/out", "--settings", "@DIR/empty.json"},
                 0,
                 "/out/device-0-000001.json",
                 ""}),
    [](const testing::TestParamInfo<ToolCase>& info) { return info.param.label; });

// --- JSON output
// ------------------------------------------------------------------------------------

TEST(ToolJson, InfoPrintsParseableJson) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const ToolRun plugin = runTool({"info", "simcam", "--json"}, folder.path());
    // Checked before parsing: parse throws on text that is not JSON, and the exception would end
    // the test without showing what the tool wrote to standard error.
    ASSERT_EQ(plugin.exitCode, 0) << plugin.err;
    const auto pluginJson = nlohmann::json::parse(plugin.out);
    EXPECT_EQ(pluginJson.at("name"), "simcam");
    // The braces build a JSON array of two strings, as the elements are not name and value pairs.
    // Arrays compare in order, so the cameras must be listed as sim-0, then sim-1.
    EXPECT_EQ(pluginJson.at("cameras"), nlohmann::json({"sim-0", "sim-1"}));

    const ToolRun camera = runTool({"info", "simcam", "sim-0", "--json"}, folder.path());
    ASSERT_EQ(camera.exitCode, 0) << camera.err;
    const auto cameraJson = nlohmann::json::parse(camera.out);
    EXPECT_EQ(cameraJson.at("status"), "ONLINE"); // read while connected
    const auto& parameters = cameraJson.at("parameters");
    ASSERT_FALSE(parameters.empty());
    EXPECT_EQ(parameters.front().at("parameter_name"), "width");
    // The JSON library compares numbers by value, so 640.0 would pass here as well.
    // SetPrintsOneAnswerPerSetting is the test that tells an integer from a float.
    EXPECT_EQ(parameters.front().at("parameter_value"), 640);
    EXPECT_EQ(parameters.back().at("parameter_name"), "Version");
}

TEST(ToolJson, PluginsPrintsParseableJson) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const ToolRun run = runTool({"plugins", "--json"}, folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    ASSERT_TRUE(json.is_array());
    // Searches by name, not by position, so the test does not depend on how many other plug-ins
    // the tool finds or on their order.
    const auto simcam = std::find_if(
        json.begin(), json.end(), [](const auto& entry) { return entry.at("name") == "simcam"; });
    // Must be fatal, since the lines below dereference the iterator.
    ASSERT_NE(simcam, json.end()) << run.out;
    EXPECT_EQ(simcam->at("version"), "1.0.0");
    EXPECT_EQ(simcam->at("cameras"), nlohmann::json({"sim-0", "sim-1"}));
    // Compares only the file name, because the folder in front of it depends on where the build
    // lies.
    EXPECT_EQ(fs::path(simcam->at("file").get<std::string>()).filename(), "libostrel-simcam.so");
}

// The values are typed as `info --json` types them (an int, a float, a text), so that both
// commands give the same value alike.
TEST(ToolJson, SetPrintsOneAnswerPerSetting) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    // One misspelt name among four settings makes the command fail, yet the settings after it must
    // still be applied and answered. The checks below need an answer for each of the four, in the
    // order of the command line.
    const ToolRun run = runTool({"set", "simcam", "sim-0", "width=320", "widht=1", "gain=6",
                                 "test_pattern=Noise", "--json"},
                                folder.path());
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("1 of 4 settings refused"));
    const auto json = nlohmann::json::parse(run.out);
    // Must be fatal: json is const, and indexing a const JSON array beyond its end is undefined
    // instead of throwing.
    ASSERT_EQ(json.size(), 4u) << run.out;
    EXPECT_EQ(json[0].at("name"), "width");
    EXPECT_EQ(json[0].at("status"), "OK");
    // An answer carries either part, not both: an accepted setting has a value and no message, a
    // refused one has a message and no value.
    EXPECT_FALSE(json[0].contains("message"));
    EXPECT_EQ(json[1].at("name"), "widht");
    EXPECT_NE(json[1].at("status"), "OK");
    EXPECT_THAT(json[1].at("message").get<std::string>(), HasSubstr("did you mean 'width'?"));
    EXPECT_FALSE(json[1].contains("value"));

    // The expected values with the index of their answer; index 1 is left out because the refused
    // setting has no value. Writing 6.0 and not 6 matters, since kind reads the number type from
    // these entries too.
    const struct {
        std::size_t answer;
        nlohmann::json value;
    } typed[] = {{0, 320}, {2, 6.0}, {3, "Noise"}};
    // Names the type of a value, which equality does not show because 6 and 6.0 compare equal.
    // type_name alone gives "number" for both. Signed and unsigned integers are put together as
    // "integer": the parser stores 320 as unsigned, while the literal in the table is signed.
    const auto kind = [](const nlohmann::json& value) {
        return std::string(value.is_number_float() ? "float"
                           : value.is_number()     ? "integer"
                                                   : value.type_name());
    };
    // Comes from a run of its own, with a camera that was not given these settings, so only the
    // type of its values is compared below, not the values.
    const auto info =
        nlohmann::json::parse(runTool({"info", "simcam", "sim-0", "--json"}, folder.path()).out);
    for (const auto& c : typed) {
        const auto& answer = json[c.answer];
        SCOPED_TRACE(answer.dump());
        EXPECT_EQ(answer.at("value"), c.value);
        EXPECT_EQ(kind(answer.at("value")), kind(c.value));
        const auto& parameters = info.at("parameters");
        const auto record =
            std::find_if(parameters.begin(), parameters.end(), [&](const auto& parameter) {
                return parameter.at("parameter_name") == answer.at("name");
            });
        ASSERT_NE(record, parameters.end());
        EXPECT_EQ(kind(record->at("parameter_value")), kind(c.value)) << "as info types it";
    }
}

// --- Plug-in log lines on standard error, from the level asked for -----------------------------

struct LogCase {
    const char* label;
    std::vector<std::string> environment;
    std::vector<std::string> before; // tool options before the command
    std::vector<std::string> after;  // tool options after the command's arguments
    bool info;                       // whether the camera's info line is printed
    bool warning;                    // whether its warning line is printed
};

class ToolLogTest : public testing::TestWithParam<LogCase> {};

// The device test plug-in logs setting width=32 at Info and exposure=80 with a warning.
TEST_P(ToolLogTest, PrintsPluginLogLinesFromTheLevelAskedFor) {
    const LogCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    // Puts the options on both sides of the command, for example -v set PLUGIN device-0 width=32
    // exposure=80, because the tool must take them before the command as well as after its
    // arguments.
    std::vector<std::string> arguments = c.before;
    arguments.insert(arguments.end(), {"set", kDevice, "device-0", "width=32", "exposure=80"});
    arguments.insert(arguments.end(), c.after.begin(), c.after.end());
    const ToolRun run = runTool(arguments, folder.path(), c.environment);
    // The level changes what is printed and not the result: the warning about the exposure is no
    // refusal, so the code stays 0 in each case, even where the line is hidden.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Compares "the line was found" with "the line is expected", so a line that should be hidden
    // fails the test just as a missing one does. Standard error is shown in either case.
    EXPECT_EQ(run.err.find("INFO [device] set width = 32") != std::string::npos, c.info) << run.err;
    EXPECT_EQ(run.err.find("WARNING [device] exposure 80 ms slows") != std::string::npos, c.warning)
        << run.err;
}

// The cases put the levels in order: Info shows both lines, the default and Warning only the
// warning, Error and quiet neither. Info, warning and ERROR are all accepted, so the tool must
// ignore the case of the name. In the last entry -q hides both lines although the environment asks
// for info, so the flag wins.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, ToolLogTest,
    testing::Values(
        LogCase{"Default", {}, {}, {}, false, true},
        LogCase{"VerboseFirst", {}, {"-v"}, {}, true, true},
        LogCase{"VerboseLast", {}, {}, {"--verbose"}, true, true},
        LogCase{"Quiet", {}, {"-q"}, {}, false, false},
        LogCase{"EnvironmentInfo", {"OSTREL_LOG_LEVEL=Info"}, {}, {}, true, true},
        LogCase{"EnvironmentWarning", {"OSTREL_LOG_LEVEL=warning"}, {}, {}, false, true},
        LogCase{"EnvironmentError", {"OSTREL_LOG_LEVEL=ERROR"}, {}, {}, false, false},
        LogCase{"EnvironmentQuiet", {"OSTREL_LOG_LEVEL=quiet"}, {}, {}, false, false},
        LogCase{"FlagOverEnvironment", {"OSTREL_LOG_LEVEL=info"}, {"-q"}, {}, false, false}),
    [](const testing::TestParamInfo<LogCase>& info) { return info.param.label; });

TEST(ToolLogLevel, UnknownLevelIsAUsageErrorNamingIt) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const ToolRun run = runTool({"plugins"}, folder.path(), {"OSTREL_LOG_LEVEL=loud"});
    // A bad level is reported before the command does its work: the code is the one for usage
    // errors, there is one error line, and the list of plug-ins is not printed.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("OSTREL_LOG_LEVEL: 'loud' is not a log level"));
    EXPECT_EQ(errorLines(run.err), 1) << run.err;
    EXPECT_EQ(run.out, "");
}

// --- Plug-in discovery
// -----------------------------------------------------------------------------

// A FIFO named like a plug-in would block whoever opens it: it is skipped with a note, and the
// other plug-ins are listed as usual.
TEST(ToolPlugins, SkipsAFifoWithANote) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const fs::path fifo = folder.path() / "libostrel-fifo.so";
    // Must be fatal. Without the FIFO the tool would have nothing to skip, and the failures below
    // would point to the wrong cause.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string path = "OSTREL_PLUGIN_PATH=" + folder.path().string();
    const ToolRun run = runTool({"plugins"}, folder.path(), {path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The whole of standard error is compared, so this note must be the only line. The capture
    // files of runTool lie in the same folder and must not lead to a note of their own.
    EXPECT_EQ(run.err, "ostrel: note: skipping '" + fifo.string() + "': not a regular file\n");
    // The simulated camera is still listed although OSTREL_PLUGIN_PATH names only the test's
    // folder, so the variable adds folders to the search and does not replace the place of this
    // build's plug-ins.
    EXPECT_THAT(run.out, HasSubstr("1.0.0    sim-0, sim-1"));
}

// grab ends with a summary: one line, or with --json one object on standard output and the file
// names on standard error.
TEST(ToolJson, GrabSummaryAsLineAndAsJson) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    // Two images with two parts each give 2 x 2 = 4 PNG files, and one JSON file per image makes
    // 6, the number both summaries must report.
    const std::vector<std::string> grab{"grab", "simcam", "sim-0", "-n", "2", "-s", "parts=2"};
    std::vector<std::string> plain = grab;
    // The two runs write to different folders, since a second grab into the same one would be
    // refused for the files of the first.
    plain.insert(plain.end(), {"-o", (folder.path() / "plain").string()});
    const ToolRun line = runTool(plain, folder.path());
    ASSERT_EQ(line.exitCode, 0) << line.err;
    // The newline in the pattern ties the summary to the line right after the last file name. Size
    // and time vary from run to run, so only their form is matched.
    EXPECT_THAT(line.out, testing::ContainsRegex("sim-0-000002.json\nostrel grab: 2 images, 6 "
                                                 "files \\([0-9.]+ MB\\) in [0-9.]+ s"));

    const fs::path out = folder.path() / "json";
    std::vector<std::string> json = grab;
    json.insert(json.end(), {"-o", out.string(), "--json"});
    const ToolRun run = runTool(json, folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Parsing the whole of standard output also proves that nothing else was printed there: a
    // single file name beside the object would make it throw.
    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary.at("images"), 2);
    EXPECT_EQ(summary.at("files"), 6);
    // Adds up the sizes of the files found on disk, so the summary is checked against what was
    // really written. The loop also requires each of these files to be named, with its full path
    // and at the end of a line, on standard error.
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        bytes += entry.file_size();
        EXPECT_THAT(run.err, HasSubstr(entry.path().string() + "\n"));
    }
    EXPECT_EQ(summary.at("bytes"), bytes);
    EXPECT_GE(summary.at("seconds").get<double>(), 0.0);
}

// --- Grab: PNG files read back and compared with the camera's own buffers -----------------------

/// Samples of a PNG file in host order, read with libpng's simplified API (16-bit files without
/// a gAMA chunk count as linear, so their samples come back unchanged).
struct PngPixels {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // Says how the file stores its samples, not how they were asked for.
    bool sixteenBit = false;
    std::vector<std::uint8_t> bytes;
    // Empty when the read succeeded, otherwise libpng's message. Tests check it first, because the
    // other members are then incomplete.
    std::string error;
};

// Reads in libpng's two steps: the first reads the header and fills in size and format, the second
// converts the samples to the requested format and writes them to the buffer. Callers ask for the
// format that matches the file, or the conversion would change the samples they want to compare.
PngPixels readPng(const fs::path& file, png_uint_32 format) {
    PngPixels pixels;
    png_image image;
    // libpng requires the structure to be zeroed and its version set before the first call;
    // otherwise it would take leftover memory for its own state.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, file.c_str()) == 0) {
        pixels.error = image.message;
        return pixels;
    }
    pixels.width = image.width;
    pixels.height = image.height;
    // Must be read before the next line replaces the file's format with the requested one. libpng
    // sets the linear flag here for files with 16 bits per sample.
    pixels.sixteenBit = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0;
    image.format = format;
    // The size is worked out from width, height and the format just set, so this cannot move
    // further up. For 96 x 64 pixels it is 96 x 64 x 3 = 18432 bytes as RGB and 96 x 64 x 2 =
    // 12288 as 16-bit grey.
    pixels.bytes.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, which is how the camera buffers are compared.
    // No background colour and no colour map are given, as the formats used here need neither.
    if (png_image_finish_read(&image, nullptr, pixels.bytes.data(), 0, nullptr) == 0) {
        pixels.error = image.message;
    }
    png_image_free(&image);
    return pixels;
}

/// The buffer's bytes as the PNG reader gives them (Mono16 samples in host order).
std::vector<std::uint8_t> expectedBytes(const std::uint8_t* data, std::uint64_t size,
                                        const std::string& format) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (format == "Mono16") {
        // Each sample is stored with its low byte first, whatever the machine: the bytes 0x34 0x12
        // become 0x1234. On a little-endian host this leaves the bytes as they were, on a
        // big-endian one it swaps them. The condition i + 1 < size keeps the loop inside the
        // buffer; an odd last byte would stay unchanged.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const std::uint16_t sample =
                static_cast<std::uint16_t>(data[i] | (static_cast<unsigned>(data[i + 1]) << 8));
            std::memcpy(&bytes[i], &sample, 2);
        }
    }
    return bytes;
}

// A log callback that drops everything, for the plug-ins opened inside the test process.
void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

class ToolGrabTest : public testing::TestWithParam<const char*> {};

TEST_P(ToolGrabTest, PngFilesHoldTheCameraBuffersAndJsonTheMetadata) {
    const std::string intensityFormat = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    const fs::path out = folder.path() / "grab";
    // One list serves both sides: it is passed to the tool as -s options and given to the camera
    // in this process further down. The pixel comparison holds only while both get the same
    // settings.
    const std::vector<std::string> settings{"parts=4", "pixel_format=" + intensityFormat,
                                            "width=96", "height=64", "frame_rate=1000"};
    std::vector<std::string> arguments{"grab", "simcam", "sim-0", "-n", "2", "-o", out.string()};
    for (const std::string& setting : settings) {
        arguments.insert(arguments.end(), {"-s", setting});
    }
    const ToolRun run = runTool(arguments, folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The same camera with the same settings makes the same pixels, frame by frame.
    const auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    // Registered before the camera is created, so that the callback is in place for whatever the
    // camera logs while it is created, configured and used.
    plugin->logger().registerCallback("tool-test", &ignoreLog);
    const auto camera = plugin->createCamera("sim-0");
    std::vector<SDK::CameraParameter> parameters;
    // Splits at the first '=': "width=96" gives the name "width" and the value "96". Numbers are
    // handed over as text too, so the camera has to convert them. Each entry must contain an '=',
    // which nothing checks here.
    for (const std::string& setting : settings) {
        SDK::CameraParameter parameter;
        parameter.setName(setting.substr(0, setting.find('=')));
        parameter.setValue(setting.substr(setting.find('=') + 1));
        parameters.push_back(parameter);
    }
    // Here the settings come before connect, while the tool connects first. The comparison
    // therefore relies on the simulated camera making the same frames either way.
    camera->safeSetConfig(parameters);
    camera->connect();

    // Indexed by part number and used in the file name: part 0 of the first frame is
    // sim-0-000001-0-intensity.png. With parts=4 the index reaches 3, the last entry.
    const std::vector<std::string> labels{"intensity", "depth", "confidence", "normal"};
    std::size_t filesChecked = 0;
    // Acquires exactly one image per turn, so the n-th image here meets the n-th file of the tool.
    // An extra or missing acquire would shift all later comparisons by a frame.
    for (int frame = 1; frame <= 2; ++frame) {
        const auto image = camera->safeAcquireImage();
        // Frame numbers have six digits in file names. Five fixed zeros are enough only because
        // the frame stays below 10.
        const std::string base = "sim-0-00000" + std::to_string(frame);
        for (int part = 0; part < image->count(); ++part) {
            const std::string format = image->pixelFormat(part);
            const fs::path file = out / (base + "-" + std::to_string(part) + "-" +
                                         labels[static_cast<std::size_t>(part)] + ".png");
            SCOPED_TRACE(file.string());
            EXPECT_THAT(run.out, HasSubstr(file.string() + "\n")) << "the tool names each file";
            // Picks the read format that leaves the samples as stored: three bytes per pixel for
            // RGB8, 16-bit linear grey for Mono16 and 8-bit grey for the rest. The format is asked
            // of each part, since the pixel_format setting is only expected of the intensity part.
            const PngPixels pixels = readPng(file, format == "RGB8"     ? PNG_FORMAT_RGB
                                                   : format == "Mono16" ? PNG_FORMAT_LINEAR_Y
                                                                        : PNG_FORMAT_GRAY);
            ASSERT_EQ(pixels.error, "");
            EXPECT_EQ(pixels.width, 96u);
            EXPECT_EQ(pixels.height, 64u);
            EXPECT_EQ(pixels.sixteenBit, format == "Mono16");
            // Compares inside EXPECT_TRUE, so a difference prints one sentence; EXPECT_EQ would
            // print elements of two vectors of thousands of bytes.
            EXPECT_TRUE(pixels.bytes ==
                        expectedBytes(image->buffer(part), image->bufferSize(part), format))
                << "the pixels differ from the camera's buffer";
            ++filesChecked;
        }
        const auto json = nlohmann::json::parse(readFile(out / (base + ".json")));
        EXPECT_EQ(json.at("count"), 4);
        // The sequence number must equal the number in the file name, which ties the JSON file to
        // its image. Entry 0 of detail is the intensity part, the one whose format the test chose.
        EXPECT_EQ(json.at("detail").at(0).at("seq"), frame);
        EXPECT_EQ(json.at("detail").at(0).at("format"), intensityFormat);
    }
    // Two frames with four parts each. Without this count, an image that reported no parts would
    // skip the inner loop and the test would pass without comparing anything.
    EXPECT_EQ(filesChecked, 8u);
    std::size_t filesInFolder = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) {
        ++filesInFolder;
    }
    EXPECT_EQ(filesInFolder, 10u) << "8 PNG files, 2 JSON files, no temporary files left";
}

INSTANTIATE_TEST_SUITE_P(Ostrel, ToolGrabTest, testing::Values("Mono8", "Mono16", "RGB8"));

// The frame numbers of a camera start again with every run, so a second grab into the same folder
// would write the same names: it refuses, naming the first file in the way, before it acquires
// anything, and --force lets it overwrite.
TEST(ToolGrabAgain, RefusesToOverwriteAnEarlierGrabUnlessForced) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const fs::path out = folder.path() / "grab";
    const std::vector<std::string> grab{"grab", "simcam", "sim-0", "-n", "2", "-o", out.string()};
    const ToolRun first = runTool(grab, folder.path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Replaces a result with a text the tool would not write, so that later reads show whether a
    // run touched the file.
    std::ofstream(out / "sim-0-000001.json") << "kept";

    const ToolRun again = runTool(grab, folder.path());
    EXPECT_EQ(again.exitCode, 1);
    // The JSON file of frame 1 exists as well, but the message must name the PNG of part 0, the
    // first name the grab would write.
    EXPECT_THAT(again.err, HasSubstr("'" + (out / "sim-0-000001-0-intensity.png").string() +
                                     "' exists: an earlier grab of camera sim-0"));
    EXPECT_THAT(again.err, HasSubstr("--force"));
    // No file was reported as written, and the marker checked next is still there, so the refusal
    // happened before anything was saved.
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(readFile(out / "sim-0-000001.json"), "kept");

    std::vector<std::string> forced = grab;
    forced.emplace_back("--force");
    const ToolRun overwritten = runTool(forced, folder.path());
    EXPECT_EQ(overwritten.exitCode, 0) << overwritten.err;
    // The marker text is no JSON, so this parses only if --force really replaced the file. The
    // count is 1 because this grab leaves the number of parts at its default.
    EXPECT_EQ(nlohmann::json::parse(readFile(out / "sim-0-000001.json")).at("count"), 1);

    // Another camera's results are no reason to refuse.
    const ToolRun other = runTool({"grab", "simcam", "sim-1", "-o", out.string()}, folder.path());
    EXPECT_EQ(other.exitCode, 0) << other.err;
}

// --- The output helper's refusals
// -----------------------------------------------------------------

struct OutputCase {
    const char* label;
    const char* file;
    // The size that is claimed, passed on apart from the real length of the buffer, so a case can
    // give a wrong one.
    std::uint64_t size;
    const char* format;
    const char* expected;
};

class OutputRefusalTest : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputRefusalTest, LeavesNoFileBehind) {
    const OutputCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    // 64 bytes are more than the largest size any of the cases claims (32), so the pointer stays
    // valid for the claimed length even if writePng read the pixels before it refuses.
    const std::vector<std::uint8_t> pixels(64, 7);
    const fs::path file = folder.path() / c.file;
    try {
        Ostrel::Host::writePng(file, pixels.data(), c.size, 4, 4, c.format);
        // Reached only if writePng returns, since a refusal leaves the block by its exception. An
        // exception that is not a runtime_error is not caught here and fails the test as well.
        ADD_FAILURE() << "writePng accepted it";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.expected));
        EXPECT_THAT(error.what(), HasSubstr(file.string()));
    }
    // Temporary files count too, so a refusal may not leave a half-written file under another
    // name. runTool is not used in this test, so its captures do not disturb the check.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Where the size is not the point, it is right, so that the refusal has one cause: Mono12p needs 4
// x 4 x 12 = 192 bits = 24 bytes, and Mono16 needs 4 x 4 x 2 = 32. Only WrongSize is off, with 17
// bytes where Mono8 needs 16.
INSTANTIATE_TEST_SUITE_P(
    Output, OutputRefusalTest,
    testing::Values(
        OutputCase{"PackedFormat", "a.png", 24, "Mono12p",
                   "pixel format 'Mono12p' has no PNG form"},
        OutputCase{"UnknownFormat", "a.png", 16, "Mono7", "pixel format 'Mono7' has no PNG form"},
        OutputCase{"WrongSize", "a.png", 17, "Mono8",
                   "the part has 17 bytes, but 4x4 Mono8 needs 16"},
        OutputCase{"MissingFolder", "missing/a.png", 32, "Mono16", "No such file or directory"}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.label; });

// --- Saving every format the simulated camera offers, by grab and by receive --save -------------

/// The facts of a PNG file that say how its samples are stored: IHDR's bit depth and colour type,
/// and the sBIT chunk's first byte (the valid bits of grey or red samples) when there is one.
struct PngHeader {
    // -1 is not a value a PNG file can hold, so a member that was not filled in cannot match an
    // expected one.
    int bitDepth = -1;
    int colorType = -1;
    std::optional<int> significantBits;
};

// Reads the four bytes at the given place with the highest first, as PNG stores its lengths: 00 00
// 00 0D gives 13. The caller must make sure that all four lie within the string.
std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast to an unsigned byte is needed because char may be signed: a byte of 0x80 or
        // more would otherwise be extended with ones and spoil the higher bits.
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

// Works on the raw bytes, because libpng's simplified reader converts the samples and does not
// report the sBIT chunk. Returns nothing when the text does not start like a PNG file, so an empty
// string from readFile ends up there too.
std::optional<PngHeader> pngHeader(const std::string& file) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    // 33 bytes are the signature (8) and the complete IHDR chunk: length (4), type (4), data (13)
    // and checksum (4). The type therefore stands at 12 and the data starts at 16, which puts the
    // bit depth at 24 and the colour type at 25.
    if (file.compare(0, signature.size(), signature) != 0 || file.size() < 33 ||
        file.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    PngHeader header;
    header.bitDepth = static_cast<std::uint8_t>(file[24]);
    header.colorType = static_cast<std::uint8_t>(file[25]);
    // Walks from chunk to chunk, with at on the length field. The condition guarantees the eight
    // bytes of length and type that are read first; in a file that is cut short, at jumps past the
    // end and the loop stops.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        const std::uint32_t length = bigEndian32(file, at);
        // The last two conditions make sure that the chunk has a first data byte and that the file
        // really contains it.
        if (file.compare(at + 4, 4, "sBIT") == 0 && length > 0 && at + 8 < file.size()) {
            header.significantBits = static_cast<std::uint8_t>(file[at + 8]);
        }
        // A chunk takes 12 bytes besides its data: length, type and checksum. From IHDR at 8 with
        // 13 bytes of data this goes to 8 + 12 + 13 = 33. The cast widens the length before the
        // sum, so with a 64-bit size_t a huge length cannot wrap round and send the loop
        // backwards.
        at += 12 + static_cast<std::size_t>(length);
    }
    return header;
}

struct SaveCase {
    const char* format;
    // Whether the format is saved as PNG. If not, the part is written as a .raw file, and the
    // members below do not apply.
    bool png;
    int bitDepth;  // PNG only
    int colorType; // PNG only
    int sbit;      // PNG only: the sBIT value, 0 for none
    // True for the formats that store blue first. PNG keeps red first, so the expected bytes must
    // be reordered before they are compared.
    bool swapRedBlue;
};

// Formats with 10 or 12 valid bits are stored as 16-bit grey, and sBIT tells how many bits count.
// The Bayer formats are saved as plain grey, as the mosaic the camera gives. The packed Mono12p
// and YUV422_8 become raw files.
const SaveCase kSaveCases[] = {
    {"Mono8", true, 8, PNG_COLOR_TYPE_GRAY, 0, false},
    {"Mono16", true, 16, PNG_COLOR_TYPE_GRAY, 0, false},
    {"RGB8", true, 8, PNG_COLOR_TYPE_RGB, 0, false},
    {"BGR8", true, 8, PNG_COLOR_TYPE_RGB, 0, true},
    {"RGBa8", true, 8, PNG_COLOR_TYPE_RGB_ALPHA, 0, false},
    {"BGRa8", true, 8, PNG_COLOR_TYPE_RGB_ALPHA, 0, true},
    {"Mono10", true, 16, PNG_COLOR_TYPE_GRAY, 10, false},
    {"Mono12", true, 16, PNG_COLOR_TYPE_GRAY, 12, false},
    {"Mono12p", false, 0, 0, 0, false},
    {"BayerRG8", true, 8, PNG_COLOR_TYPE_GRAY, 0, false},
    {"BayerRG12", true, 16, PNG_COLOR_TYPE_GRAY, 12, false},
    {"YUV422_8", false, 0, 0, 0, false},
};

enum class SavePath { Grab, Receive };

using SaveParam = std::tuple<SavePath, SaveCase>;

class ToolSaveTest : public testing::TestWithParam<SaveParam> {};

// Shared by the tool's command line and cameraBytes, so that both make the same first image. With
// parts=1 the intensity part is the only one, and the tests look at part 0 alone.
const std::vector<std::string> kSaveSettings{"parts=1", "width=96", "height=64", "frame_rate=1000"};

std::vector<std::string> withSettings(std::vector<std::string> arguments,
                                      const std::string& format) {
    // Adds the common settings and then pixel_format, the order cameraBytes uses too. The
    // arguments are taken by value, so the caller's list stays as it was.
    for (const std::string& setting : kSaveSettings) {
        arguments.insert(arguments.end(), {"-s", setting});
    }
    arguments.insert(arguments.end(), {"-s", "pixel_format=" + format});
    return arguments;
}

/// Saves the first image of sim-0 in \p format into \p out, by `grab` or by `receive --save`
/// fed by `stream`.
void saveOneImage(SavePath path, const std::string& format, const fs::path& out,
                  const fs::path& scratch) {
    // Each failure in this function only leaves the function, because the ASSERT macros do a plain
    // return; that is also why it returns void. The caller has to ask HasFatalFailure before it
    // uses the files.
    if (path == SavePath::Grab) {
        const ToolRun run =
            runTool(withSettings({"grab", "simcam", "sim-0", "-o", out.string()}, format), scratch);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        return;
    }
    // The receiver starts first and binds a free port, so tests that run at the same time do not
    // compete for one. It ends by itself after one image, or fails when nothing arrives for 20 s.
    childprocess::Process receive({OSTREL_TEST_TOOL, "receive", "--bind", "-e", "tcp://127.0.0.1:*",
                                   "-n", "1", "-t", "20", "--save", out.string()},
                                  scratch, "receive");
    // The port is known only once the receiver has bound it, so the address is taken from the line
    // it prints. Waiting for that line also makes sure that the receiver is listening before the
    // stream starts. An empty result means the line did not come in time.
    const std::string endpoint = receive.awaitError(
        std::regex("listening on (tcp://127\\.0\\.0\\.1:[0-9]+)"), std::chrono::seconds(10));
    ASSERT_FALSE(endpoint.empty());
    // As the receiver holds the bound end, the stream has to connect to it, hence --connect. It
    // sends one image, the number the receiver waits for.
    const ToolRun stream = runTool(
        withSettings({"stream", "simcam", "sim-0", "--connect", "-e", endpoint, "-n", "1"}, format),
        scratch);
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    // The receiver can still be writing when the stream has ended, so its files may be read only
    // after it has exited with 0.
    ASSERT_EQ(receive.wait(std::chrono::seconds(20)), 0) << receive.err();
}

/// The first image sim-0 makes with the settings of saveOneImage.
std::vector<std::uint8_t> cameraBytes(const std::string& format) {
    const auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    plugin->logger().registerCallback("tool-test", &ignoreLog);
    const auto camera = plugin->createCamera("sim-0");
    std::vector<SDK::CameraParameter> parameters;
    for (const std::string& setting : kSaveSettings) {
        SDK::CameraParameter parameter;
        parameter.setName(setting.substr(0, setting.find('=')));
        parameter.setValue(setting.substr(setting.find('=') + 1));
        parameters.push_back(parameter);
    }
    SDK::CameraParameter pixelFormat;
    pixelFormat.setName("pixel_format");
    pixelFormat.setValue(format);
    parameters.push_back(pixelFormat);
    // Configures the camera before connecting it, as the grab test does, and hands over all
    // settings in one call, with pixel_format last as on the command line.
    camera->safeSetConfig(parameters);
    camera->connect();
    const auto image = camera->safeAcquireImage();
    // Copies the bytes out, because the camera, the plug-in and the image are local and the buffer
    // must not be used after they are gone.
    return std::vector<std::uint8_t>(image->buffer(0), image->buffer(0) + image->bufferSize(0));
}

TEST_P(ToolSaveTest, WritesPngWhereTheFormatHasOneAndRawBytesOtherwise) {
    const auto& [path, c] = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    const fs::path out = folder.path() / "saved";
    saveOneImage(path, c.format, out, folder.path());
    // A failed ASSERT in saveOneImage returned only from there. Without this check the test would
    // go on and report missing files instead of the real cause.
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<std::uint8_t> camera = cameraBytes(c.format);
    const fs::path base = out / "sim-0-000001-0-intensity";
    // Together with the next line this allows exactly one of the two files: a PNG with a raw copy
    // beside it would fail as well.
    EXPECT_EQ(fs::exists(base.string() + ".raw"), !c.png);
    EXPECT_EQ(fs::exists(base.string() + ".png"), c.png);
    // The JSON file keeps the camera's own format name, also where the PNG stores the samples in
    // another order or width, as for BGR8 or Mono10.
    EXPECT_EQ(
        nlohmann::json::parse(readFile(out / "sim-0-000001.json")).at("detail").at(0).at("format"),
        c.format);
    if (!c.png) {
        const std::string raw = readFile(base.string() + ".raw");
        EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == camera)
            << "the raw file holds other bytes than the camera's buffer";
        return;
    }
    const fs::path file = base.string() + ".png";
    const std::optional<PngHeader> header = pngHeader(readFile(file));
    ASSERT_TRUE(header) << "not a PNG file";
    EXPECT_EQ(header->bitDepth, c.bitDepth);
    EXPECT_EQ(header->colorType, c.colorType);
    // A missing sBIT chunk counts as 0, the table's value for none, so a chunk that should not be
    // there is noticed too.
    EXPECT_EQ(header->significantBits.value_or(0), c.sbit);

    // The number of bytes per pixel in the 8-bit colour formats, used to choose the read format
    // and as the step of the red and blue swap.
    const png_uint_32 channels = c.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                 : c.colorType == PNG_COLOR_TYPE_RGB     ? 3
                                                                         : 1;
    const PngPixels pixels = readPng(file, channels == 4      ? PNG_FORMAT_RGBA
                                           : channels == 3    ? PNG_FORMAT_RGB
                                           : c.bitDepth == 16 ? PNG_FORMAT_LINEAR_Y
                                                              : PNG_FORMAT_GRAY);
    ASSERT_EQ(pixels.error, "");
    // Each format saved with 16 bits passes as "Mono16", because Mono10, Mono12 and BayerRG12 also
    // use two bytes per sample, low byte first. With their own names expectedBytes would leave the
    // bytes alone, which is right only on a little-endian host. The values are compared unscaled:
    // a 10-bit 1023 must read back as 1023.
    std::vector<std::uint8_t> expected =
        expectedBytes(camera.data(), camera.size(), c.bitDepth == 16 ? "Mono16" : c.format);
    if (c.swapRedBlue) {
        // Exchanges the first and third byte of each pixel, so B G R A becomes R G B A. The step
        // is 3 or 4 bytes, which leaves green and alpha in place, and i + 2 < size keeps the swap
        // inside the buffer.
        for (std::size_t i = 0; i + 2 < expected.size(); i += channels) {
            std::swap(expected[i], expected[i + 2]);
        }
    }
    EXPECT_TRUE(pixels.bytes == expected) << "the pixels differ from the camera's buffer";
}

// Combines 2 ways of saving with 12 formats into 24 tests, named after both, such as GrabMono8 or
// ReceiveBGRa8. The names stay unique as long as no format is listed twice in the table.
INSTANTIATE_TEST_SUITE_P(Formats, ToolSaveTest,
                         testing::Combine(testing::Values(SavePath::Grab, SavePath::Receive),
                                          testing::ValuesIn(kSaveCases)),
                         [](const testing::TestParamInfo<SaveParam>& info) {
                             return std::string(std::get<0>(info.param) == SavePath::Grab
                                                    ? "Grab"
                                                    : "Receive") +
                                    std::get<1>(info.param).format;
                         });

// --- writePart: which file, and the byte counts it refuses ---------------------------------------

struct PartCase {
    const char* label;
    const char* format;
    std::int64_t width;
    std::int64_t height;
    // The size claimed for the part. It may differ from what width, height and format need, but
    // must not exceed the 64 bytes of the test's buffer.
    std::uint64_t size;
    const char* file;     // the file written, "" when refused
    const char* expected; // part of the refusal
};

class WritePartTest : public testing::TestWithParam<PartCase> {};

TEST_P(WritePartTest, WritesTheRightFileOrRefusesWithoutOne) {
    const PartCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    // Large enough for the biggest claimed size, the 4 x 4 x 4 = 64 bytes of BGRa8. The part below
    // holds a pointer into this vector, which must therefore outlive it.
    const std::vector<std::uint8_t> bytes(64, 9);
    const Ostrel::Host::PartPixels part{bytes.data(), c.size, c.width, c.height, c.format};
    // A case without a file name expects a refusal: writePart has to throw a runtime_error with
    // the expected text and leave the folder empty. The other cases expect the path of the written
    // file as the result.
    if (*c.file == '\0') {
        try {
            Ostrel::Host::writePart(folder.path(), "part", part);
            ADD_FAILURE() << "writePart accepted it";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.expected));
        }
        EXPECT_TRUE(fs::is_empty(folder.path()));
        return;
    }
    const fs::path file = Ostrel::Host::writePart(folder.path(), "part", part);
    EXPECT_EQ(file, folder.path() / c.file);
    // A raw file must hold exactly the claimed number of bytes and nothing besides, no header for
    // example. The content of PNG files is checked by ToolSaveTest, so the name is enough for them
    // here.
    if (file.extension() == ".raw") {
        EXPECT_EQ(readFile(file), std::string(static_cast<std::size_t>(c.size), '\x09'));
    }
}

// The size rule depends on what is known of the format. Mono12p and YUV422_8 have a known size (4
// x 2 pixels of 2 bytes are 16) and are checked even though they are saved raw. Mono7 is unknown,
// so its 3 bytes for 5 x 5 pixels are written as they are. A width of 0 is refused although a size
// of 0 would fit it. Mono10 takes two bytes per sample, so 4 x 4 needs 32.
INSTANTIATE_TEST_SUITE_P(
    Output, WritePartTest,
    testing::Values(
        // Mono12p 5 x 1: 60 bits in 8 bytes.
        PartCase{"PackedRaw", "Mono12p", 5, 1, 8, "part.raw", ""},
        PartCase{"PackedWrongSize", "Mono12p", 5, 1, 9, "",
                 "the part has 9 bytes, but 5x1 Mono12p needs 8"},
        PartCase{"Yuv422Raw", "YUV422_8", 4, 2, 16, "part.raw", ""},
        PartCase{"UnknownFormatAnySize", "Mono7", 5, 5, 3, "part.raw", ""},
        PartCase{"RawEmptyGeometry", "Mono12p", 0, 4, 0, "", "invalid image size 0x4"},
        PartCase{"PngFormat", "BGRa8", 4, 4, 64, "part.png", ""},
        PartCase{"PngWrongSize", "Mono10", 4, 4, 16, "",
                 "the part has 16 bytes, but 4x4 Mono10 needs 32"}),
    [](const testing::TestParamInfo<PartCase>& info) { return info.param.label; });

// --- Camera lifecycle and settings files
// ------------------------------------------------------------

/// `ostrel info PLUGIN CAMERA --json`, parsed.
nlohmann::json configuration(const std::string& plugin, const std::string& camera,
                             const fs::path& folder) {
    const ToolRun run = runTool({"info", plugin, camera, "--json"}, folder);
    // Not fatal, because ASSERT cannot be used in a function that returns a value. If the tool
    // failed and printed nothing, the parse below throws and ends the test after this message.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

/// The parameter record named \p name of a configuration.
nlohmann::json recordNamed(const nlohmann::json& configuration, const std::string& name) {
    for (const auto& record : configuration.at("parameters")) {
        if (record.at("parameter_name") == name) {
            return record;
        }
    }
    // Reports the missing name with the whole configuration. The null value returned next makes
    // the caller's at() throw, so the test stops there.
    ADD_FAILURE() << "no parameter " << name << " in " << configuration.dump();
    return {};
}

/// The (name, value) answers of `ostrel set ... --json`, the values typed as JSON.
std::vector<std::pair<std::string, nlohmann::json>> answers(const ToolRun& run) {
    // A list of pairs and not a map, because the order of the answers matters and a name may
    // appear twice.
    std::vector<std::pair<std::string, nlohmann::json>> pairs;
    for (const auto& answer : nlohmann::json::parse(run.out)) {
        EXPECT_EQ(answer.at("status"), "OK") << answer.dump();
        // An answer without a value is entered as null, so it shows up as a difference in the
        // comparison instead of throwing here.
        pairs.emplace_back(answer.at("name"), answer.value("value", nlohmann::json()));
    }
    return pairs;
}

TEST(ToolSettings, InfoJsonTypesEachValueAsItsParameterType) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    const nlohmann::json config = configuration(kDevice, "device-0", folder.path());
    // The numbers are the plug-in's defaults. They belong together: 16 lies on the grid that
    // starts at 8 and goes on in steps of 8.
    EXPECT_EQ(recordNamed(config, "width").at("parameter_value"), 16);
    EXPECT_EQ(recordNamed(config, "width").at("min"), 8);
    EXPECT_EQ(recordNamed(config, "width").at("inc"), 8);
    EXPECT_EQ(recordNamed(config, "exposure").at("parameter_value"), 10.5);
    EXPECT_EQ(recordNamed(config, "exposure").at("min"), 0.5);
    EXPECT_EQ(recordNamed(config, "reverse").at("parameter_value"), false);
    EXPECT_EQ(recordNamed(config, "label").at("parameter_value"), "line-1");
    EXPECT_EQ(recordNamed(config, "mode").at("parameter_value"), "Continuous");
    EXPECT_EQ(recordNamed(config, "mode").at("symbolics"),
              nlohmann::json({"Continuous", "SingleFrame"}));
    EXPECT_EQ(recordNamed(config, "temperature").at("read_only"), true);
}

// A file's settings go first, in the file's order (not sorted by name), then each name=value.
TEST(ToolSettings, AppliesTheFileInItsOrderThenTheCommandLine) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    // Written by hand, as the JSON library would sort the names of an object. Sorted, they would
    // be exposure, label, reverse, width, so the order here differs from the alphabetical one and
    // shows which of the two the tool follows.
    std::ofstream(folder.path() / "order.json")
        << R"({"width": 24, "label": "from-file", "exposure": 2.5, "reverse": true})";
    const ToolRun run =
        runTool({"set", kDevice, "device-0", "--settings", (folder.path() / "order.json").string(),
                 "label=from-command", "--json"},
                folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // label is answered twice, once for the file and once for the command line. The two must not
    // be merged: the later one wins because it is applied last, not because the first is dropped.
    const std::vector<std::pair<std::string, nlohmann::json>> expected = {
        {"width", 24},
        {"label", "from-file"},
        {"exposure", 2.5},
        {"reverse", true},
        {"label", "from-command"}};
    EXPECT_EQ(answers(run), expected);
}

// What `info --json` writes, `--settings` reads back: every parameter that is not read-only, with
// its value, in the camera's order; edited values reach the camera before the first image.
struct RoundTripCase {
    const char* label;
    std::string plugin;
    std::string camera;
};

class ToolSettingsRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(ToolSettingsRoundTrip, InfoJsonIsASettingsFile) {
    const RoundTripCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-tool-test");
    const nlohmann::json config = configuration(c.plugin, c.camera, folder.path());
    const fs::path file = folder.path() / "config.json";
    // The parameters form an array, so their order survives the dump, although the members within
    // each record are sorted by name.
    std::ofstream(file) << config.dump(2);
    const ToolRun run =
        runTool({"set", c.plugin, c.camera, "--settings", file.string(), "--json"}, folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    // Each answer typed as info types it: the numbers and bools read back as those written.
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& record : config.at("parameters")) {
        // Read-only records such as temperature stay in the file, but no answer is expected for
        // them: the tool has to pass over them without counting them as refused.
        if (!record.at("read_only").get<bool>()) {
            // As expected is an array, the braces add one element that is itself a list of name
            // and value. The loop below builds answered the same way, so both can be compared in
            // one step, order included.
            expected.push_back({record.at("parameter_name"), record.at("parameter_value")});
        }
    }
    nlohmann::json answered = nlohmann::json::array();
    for (const auto& [name, value] : answers(run)) {
        answered.push_back({name, value});
    }
    // Guards against a comparison of two empty arrays, which would be equal and prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(answered, expected);
}

INSTANTIATE_TEST_SUITE_P(Ostrel, ToolSettingsRoundTrip,
                         testing::Values(RoundTripCase{"Device", kDevice, "device-0"},
                                         RoundTripCase{"Simcam", "simcam", "sim-1"}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             return info.param.label;
                         });

TEST(ToolSettings, EditedInfoJsonReachesTheCameraBeforeTheFirstImage) {
    const testsupport::TestFolder folder("ostrel-tool-test");
    nlohmann::json config = configuration(kDevice, "device-0", folder.path());
    // Takes the records by reference, so the change goes into config itself; a copy would leave
    // the file with the old width.
    for (auto& record : config.at("parameters")) {
        if (record.at("parameter_name") == "width") {
            // A multiple of 8, so the device accepts it, and different from its default of 16, so
            // a width of 48 in the image can come only from the file.
            record["parameter_value"] = 48;
        }
    }
    const fs::path file = folder.path() / "config.json";
    // The rest of the configuration is written back unchanged, read-only records included, so grab
    // must pass over those just as set does.
    std::ofstream(file) << config.dump();
    const fs::path out = folder.path() / "out";
    const ToolRun run =
        runTool({"grab", kDevice, "device-0", "-o", out.string(), "--settings", file.string()},
                folder.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Frame 1 is the first image, so its size shows that the settings were in effect before
    // anything was acquired; a later frame would not prove that. If the file cannot be read, the
    // width stays 0 and the last check fails as well.
    const PngPixels pixels = readPng(out / "device-0-000001-0-main.png", PNG_FORMAT_GRAY);
    EXPECT_EQ(pixels.error, "");
    EXPECT_EQ(pixels.width, 48u);
}

} // namespace
