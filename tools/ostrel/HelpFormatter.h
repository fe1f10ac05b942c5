#ifndef OSTREL_TOOL_HELP_FORMATTER_H
#define OSTREL_TOOL_HELP_FORMATTER_H

// The tool's help layout: every line of `ostrel --help` and `ostrel CMD --help` fits in
// s_helpWidth columns. Descriptions and footers are wrapped at word boundaries; option and
// command descriptions are wrapped under their column. The help is also what the man pages and
// docs/reference/cli.md are made from (tools/ostrel/helppages.py reads this layout).

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace Ostrel::Tool {

/// The widest line of the help, in columns.
constexpr std::size_t s_helpWidth = 80;
/// Where option descriptions start (the width of the names column).
constexpr std::size_t s_helpColumn = 30;

/// \p text wrapped to \p width columns at blanks. Each line of \p text is wrapped by itself; its
/// continuation lines are indented as the line is, plus \p hang blanks. A line whose text starts
/// with "$ " (an example command) is kept as it is, and so is a word longer than a line.
std::string wrapText(const std::string& text, std::size_t width, std::size_t hang = 0);

/// "  " + \p left, then \p text wrapped to s_helpWidth starting at \p column, its continuation
/// lines indented to \p column; \p text starts on the next line when \p left leaves no blank
/// before the column.
std::string twoColumns(const std::string& left, const std::string& text, std::size_t column);

/// A CLI11 formatter that wraps the help to s_helpWidth columns (see wrapText).
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();

    std::string make_option(const CLI::Option* option, bool isPositional) const override;
    std::string make_subcommand(const CLI::App* command) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_footer(const CLI::App* app) const override;
};

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_HELP_FORMATTER_H
