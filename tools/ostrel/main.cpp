// ostrel: try camera plug-ins from the command line.
//
// Exit codes: 0 success, 1 run-time failure, 2 usage error. Every failure is reported as one
// line "ostrel: error: ..." on standard error.

#include "Commands.h"
#include "Common.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <new>
#include <string>

int main(int argc, char** argv) {
    using namespace Ostrel::Tool;
    try {
        CLI::App app{"ostrel: list, inspect, configure and grab from Ostrel camera plug-ins.\n"
                     "Plug-ins are found by name as libostrel-<name>.so in the folders of "
                     "OSTREL_PLUGIN_PATH (colon-separated), then in the built-in folders; a "
                     "PLUGIN containing '/' or ending in .so is a file path.",
                     "ostrel"};
        app.require_subcommand(1, 1);
        addPluginsCommand(app);
        addInfoCommand(app);
        addSetCommand(app);
        addGrabCommand(app);
        addStreamCommand(app);
        addReceiveCommand(app);
        // Named here, because CLI11 would only say that a subcommand is required.
        if (argc > 1 && argv[1][0] != '-') {
            std::string commands;
            bool known = false;
            for (const CLI::App* command : app.get_subcommands({})) {
                commands += (commands.empty() ? "" : ", ") + command->get_name();
                known = known || command->check_name(argv[1]);
            }
            if (!known) {
                throw UsageError("unknown command '" + std::string(argv[1]) +
                                 "' (commands: " + commands + ")");
            }
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
                return app.exit(error); // --help
            }
            printError(std::string(error.what()) + " (run 'ostrel --help' for usage)");
            return s_exitUsage;
        }
        return commandExitCode();
    } catch (const UsageError& error) {
        printError(std::string(error.what()) + " (run 'ostrel --help' for usage)");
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
