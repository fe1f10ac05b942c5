// ostrel: try camera plug-ins from the command line.
//
// Exit codes: 0 success, 1 run-time failure, 2 usage error. Every failure is reported as one
// line "ostrel: error: ..." on standard error.

#include "Commands.h"
#include "Common.h"
#include "HelpFormatter.h"
#include "HelpSections.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Plugin.h>
#include <Ostrel/Transport/FrameMemory.h>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

using namespace Ostrel::Tool;

std::string versionText() {
    return "ostrel " OSTREL_TOOL_VERSION "\nOstrel SDK " OSTREL_TOOL_SDK_VERSION "\nplug-in ABI " +
           Ostrel::Text::decimal(OSTREL_SDK_PLUGIN_ABI_VERSION);
}

/// The command named on the command line: the first argument that is no option (the tool's own
/// options take no values), or "" when there is none.
std::string commandArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            return argv[i];
        }
    }
    return {};
}

/// Where a usage error points: the help of the command it is about, if that command exists.
std::string usageHint(const CLI::App& app, const std::string& command) {
    for (const CLI::App* known : app.get_subcommands({})) {
        if (!command.empty() && known->check_name(command)) {
            return " (run 'ostrel " + known->get_name() + " --help' for usage)";
        }
    }
    return " (run 'ostrel --help' for usage)";
}

/// The plug-in log threshold: -v or -q, else OSTREL_LOG_LEVEL, else warnings and errors.
void applyLogThreshold(bool verbose, bool quiet) {
    if (verbose || quiet) {
        setLogThreshold(verbose ? LogThreshold::Info : LogThreshold::Quiet);
    } else if (const char* level = std::getenv("OSTREL_LOG_LEVEL")) {
        setLogThreshold(logThresholdFromText(level, "OSTREL_LOG_LEVEL"));
    }
}

/// The commands that may receive images over ZeroMQ (receive, and record and view with
/// --endpoint) keep freed memory for the next frames, so that parts of 32 MiB and more do not
/// land in fresh pages: Ostrel::Transport::keepFrameMemory(), a setting of the whole process,
/// made before any thread starts.
void keepFrameMemoryFor(const std::string& command) {
    if (command == "receive" || command == "record" || command == "view") {
        Ostrel::Transport::keepFrameMemory();
    }
}

/// The end of `ostrel --help`: what is common to the commands.
void addToolHelpSections(CLI::App& app) {
    setHelpSections(
        app,
        {{{s_exitSuccess, "The command did what it was asked."},
          {s_exitFailure, "A run-time failure; one line 'ostrel: error: ...' says what."},
          {s_exitInterrupted, "Ctrl-C stopped grab, stream, receive, record or view "
                              "before it was done."}},
         Reads::Isolated,
         {{"List the plug-ins the tool finds, with their cameras:", {"ostrel plugins"}},
          {"Show the parameters of the simulated camera sim-0:", {"ostrel info simcam sim-0"}}}});
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = commandArgument(argc, argv);
    keepFrameMemoryFor(command);
    CLI::App app{"ostrel: list, inspect, configure and grab from Ostrel camera plug-ins.\n"
                 "A PLUGIN is a plug-in's name, found in the search path (see Environment), or "
                 "its file. Plug-in log lines go to standard error.",
                 "ostrel"};
    try {
        app.formatter(std::make_shared<HelpFormatter>()); // the commands added below take it too
        app.require_subcommand(1, 1);
        app.set_version_flag("--version", versionText(),
                             "Print the versions of the tool, the SDK and the plug-in ABI");
        bool verbose = false;
        bool quiet = false;
        CLI::Option* verboseFlag =
            app.add_flag("-v,--verbose", verbose, "Print plug-in log lines from info up");
        app.add_flag("-q,--quiet", quiet, "Print no plug-in log lines")->excludes(verboseFlag);
        bool inProcess = false;
        app.add_flag("--in-process", inProcess,
                     "Load plug-ins into this process instead of each into its own helper "
                     "process (a plug-in that crashes then takes the tool down with it)");
        // The tool's options may also follow the command.
        app.fallthrough();
        app.parse_complete_callback([&] {
            applyLogThreshold(verbose, quiet);
            setInProcess(inProcess);
        });
        addPluginsCommand(app);
        addInfoCommand(app);
        addSetCommand(app);
        addGrabCommand(app);
        addStreamCommand(app);
        addReceiveCommand(app);
        addCheckCommand(app);
#ifdef OSTREL_TOOL_RECORD
        addRecordCommand(app); // built with the recorder (HDF5) only
#endif
#ifdef OSTREL_TOOL_VIEW
        addViewCommand(app); // built with cpp-httplib and libjpeg-turbo only
#endif
        addToolHelpSections(app);
        // Named here, because CLI11 would only say that a subcommand is required.
        if (!command.empty()) {
            std::string commands;
            bool known = false;
            for (const CLI::App* subcommand : app.get_subcommands({})) {
                commands += (commands.empty() ? "" : ", ") + subcommand->get_name();
                known = known || subcommand->check_name(command);
            }
            if (!known) {
                throw UsageError("unknown command '" + command + "' (commands: " + commands + ")");
            }
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
                return app.exit(error); // --help
            }
            printError(error.what() + usageHint(app, command));
            return s_exitUsage;
        }
        return commandExitCode();
    } catch (const UsageError& error) {
        printError(error.what() + usageHint(app, command));
        return s_exitUsage;
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return s_exitFailure;
    } catch (const std::exception& error) {
        printError(error.what());
        return s_exitFailure;
    } catch (...) {
        printError("unknown failure (an exception not derived from std::exception)");
        return s_exitFailure;
    }
}
