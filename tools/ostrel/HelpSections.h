#ifndef OSTREL_TOOL_HELP_SECTIONS_H
#define OSTREL_TOOL_HELP_SECTIONS_H

// The sections that end each command's help: "Exit status:", "Environment:" and "Examples:".
// They are the one source of the man pages' EXIT STATUS, ENVIRONMENT and EXAMPLES and of the
// examples in docs/reference/cli.md, whose tests run every example as written.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace Ostrel::Tool {

/// One exit code of a command and when the command ends with it.
struct ExitCode {
    int code;
    std::string meaning;
};

/// One example: what it does, and the commands that do it (a shell script, one line each, that
/// runs against the simulated camera and ends by itself).
struct Example {
    std::string what;
    std::vector<std::string> commands;
};

/// The environment variables a command reads.
enum class Reads {
    LogLevel, ///< OSTREL_LOG_LEVEL only (the command loads no plug-in)
    Plugins,  ///< OSTREL_LOG_LEVEL and OSTREL_PLUGIN_PATH (plug-ins load in this process)
    Isolated, ///< also OSTREL_PLUGIN_HOST (plug-ins load in helper processes by default)
};

/// What a command's help ends with.
struct HelpSections {
    std::vector<ExitCode> exitCodes; ///< every code but 2 (a usage error), which is added
    Reads reads = Reads::Isolated;
    std::vector<Example> examples;
};

/// Sets the footer of \p command to \p sections, laid out for the help's width.
void setHelpSections(CLI::App& command, const HelpSections& sections);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_HELP_SECTIONS_H
