/*
 * Builds the closing part of a command's help and hands it to CLI11 as the footer. setHelpSections
 * takes the command's own exit codes, its choice of environment variables and its examples, turns
 * the first two into name and text entries, and joins the three sections with blank lines between
 * them. The shared texts are constants here, so commands word them alike. Layout is left to
 * twoColumns and wrapText.
 */
#include "HelpSections.h"

#include "Common.h"
#include "HelpFormatter.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <utility>

namespace Ostrel::Tool {

namespace {

using Entry = std::pair<std::string, std::string>; // a name and its text

const ExitCode s_usageExit{s_exitUsage,
                           "The command line is wrong: an unknown command or option, a missing "
                           "argument or a value out of range (the error line says which)."};

const Entry s_logLevel{"OSTREL_LOG_LEVEL",
                       "The least level of the plug-in log lines printed on standard error: "
                       "info, warning, error or quiet (warning when unset); -v and -q override "
                       "it, and any other value is a usage error."};
const Entry s_pluginPath{"OSTREL_PLUGIN_PATH",
                         "Colon-separated folders searched first for a PLUGIN given by name (as "
                         "libostrel-NAME.so), then the folder of the SDK's plug-ins. A PLUGIN "
                         "containing '/' or ending in .so is a file and is not searched for."};
const Entry s_pluginHost{"OSTREL_PLUGIN_HOST",
                         "The helper program each plug-in is loaded into (default: "
                         "ostrel/ostrel-plugin-host beside libOstrel-SDK.so); not used with "
                         "--in-process."};

/// A titled section of entries, each name in a column and its text wrapped beside it.
std::string entrySection(const std::string& title, const std::vector<Entry>& entries) {
    std::size_t column = 0;
    for (const Entry& entry : entries) {
        column = std::max(column, entry.first.size());
    }
    // The widest name sets the column for the whole section: with OSTREL_PLUGIN_PATH (18
    // characters) the texts start at column 22, with OSTREL_LOG_LEVEL alone (16) at column 20.
    column += 4; // two blanks before the name, two after it
    std::string out = title + ":\n";
    for (const Entry& entry : entries) {
        out += twoColumns(entry.first, entry.second, column);
    }
    return out;
}

/// \p codes and the usage error's, in order.
std::vector<Entry> exitEntries(std::vector<ExitCode> codes) {
    // The list is taken by value, so the caller's sections keep their codes without the added one.
    // std::sort gives equal codes no fixed order, which is why a caller leaves the usage error
    // out.
    codes.push_back(s_usageExit);
    std::sort(codes.begin(), codes.end(),
              [](const ExitCode& a, const ExitCode& b) { return a.code < b.code; });
    std::vector<Entry> entries;
    for (const ExitCode& code : codes) {
        entries.push_back({Text::decimal(code.code), code.meaning});
    }
    return entries;
}

std::vector<Entry> environmentEntries(Reads reads) {
    switch (reads) {
    case Reads::LogLevel:
        return {s_logLevel};
    case Reads::Plugins:
        return {s_pluginPath, s_logLevel};
    case Reads::Isolated:
        // Isolated leaves the switch for the full list below, so the function ends in a return
        // whichever path is taken.
        break;
    }
    return {s_pluginPath, s_pluginHost, s_logLevel};
}

std::string exampleSection(const std::vector<Example>& examples) {
    std::string out = "Examples:\n";
    for (const Example& example : examples) {
        out += wrapText("  " + example.what, s_helpWidth);
        for (const std::string& command : example.commands) {
            // A command is not wrapped, since a line break put into it would change the script.
            // The "$ " in front also makes wrapText keep the line whole if the footer passes
            // through it later.
            out += "    $ " + command + "\n";
        }
    }
    return out;
}

} // namespace

void setHelpSections(CLI::App& command, const HelpSections& sections) {
    command.footer(entrySection("Exit status", exitEntries(sections.exitCodes)) + "\n" +
                   entrySection("Environment", environmentEntries(sections.reads)) + "\n" +
                   exampleSection(sections.examples));
}

} // namespace Ostrel::Tool
