/*
 * Lays out command-line help text at a fixed width by overriding CLI11's formatter hooks. Options
 * and subcommands go through twoColumns, which wraps the description to the space right of the
 * column and then places the left part beside it. Description, usage and footer take the base
 * class's text and pass it through wrapText, differing only in the hanging indent. Widths are
 * counted in bytes.
 */
#include "HelpFormatter.h"

#include <sstream>
#include <vector>

namespace Ostrel::Tool {

namespace {

/// The lines of \p text, split at '\n' (a final '\n' ends the last line, it starts none).
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// One line wrapped to \p width: its words, after its own indentation, filled greedily.
void wrapLine(const std::string& line, std::size_t width, std::size_t hang, std::string& out) {
    const std::size_t indent = line.find_first_not_of(' ');
    // The npos test must come first, since compare throws for a start past the end. Lines that fit
    // and "$ " lines keep their inner spacing; the rest are rejoined with single spaces.
    if (indent == std::string::npos || line.compare(indent, 2, "$ ") == 0 || line.size() <= width) {
        out += (indent == std::string::npos ? std::string() : line) + "\n";
        return;
    }
    const std::string continuation(indent + hang, ' ');
    std::string current = line.substr(0, indent);
    bool empty = true; // no word on the current line yet
    std::istringstream words(line.substr(indent));
    for (std::string word; words >> word;) {
        // A word longer than the width is never split: it gets a line of its own, which overruns.
        if (!empty && current.size() + 1 + word.size() > width) {
            out += current + "\n";
            current = continuation;
            empty = true;
        }
        current += (empty ? "" : " ") + word;
        empty = false;
    }
    out += current + "\n";
}

} // namespace

std::string twoColumns(const std::string& left, const std::string& text, std::size_t column) {
    std::string out = "  " + left;
    // The subtraction is unsigned, so column must stay below s_helpWidth.
    const std::string wrapped = wrapText(text, s_helpWidth - column);
    if (wrapped.empty()) {
        return out + "\n";
    }
    const std::string pad(column, ' ');
    // Keeps a gap of at least two spaces: with column 30, a 26-character left part is padded by
    // two, while 27 characters push the text to the next line.
    if (out.size() + 1 >= column) {
        out += "\n" + pad;
    } else {
        out += std::string(column - out.size(), ' ');
    }
    bool first = true;
    for (const std::string& line : linesOf(wrapped)) {
        out += (first ? "" : pad) + line + "\n";
        first = false;
    }
    return out;
}

std::string wrapText(const std::string& text, std::size_t width, std::size_t hang) {
    std::string out;
    for (const std::string& line : linesOf(text)) {
        wrapLine(line, width, hang, out);
    }
    return out;
}

HelpFormatter::HelpFormatter() {
    column_width(s_helpColumn);
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool isPositional) const {
    return twoColumns(make_option_name(option, isPositional) + make_option_opts(option),
                      make_option_desc(option), s_helpColumn);
}

std::string HelpFormatter::make_subcommand(const CLI::App* command) const {
    return twoColumns(command->get_display_name(true), command->get_description(), s_helpColumn);
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    return wrapText(CLI::Formatter::make_description(app), s_helpWidth);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    // Continuation lines sit four deeper than the line they continue.
    return wrapText(CLI::Formatter::make_usage(app, std::move(name)), s_helpWidth, 4);
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    return wrapText(CLI::Formatter::make_footer(app), s_helpWidth, 2);
}

} // namespace Ostrel::Tool
