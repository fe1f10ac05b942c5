/*
 * Turns a text table into a list of cases, each holding a message's frames and the verdict
 * expected for it. Every line is split at its first space into a word and the rest; "case" opens a
 * new case, and any other word changes the case opened last. Lines therefore build on each other:
 * frames must exist before they can be extended, edited or dropped, and "from" can only copy a
 * case already read. The helpers throw without saying where, and readMessageCases adds the path
 * and line number.
 */
#ifndef OSTREL_TESTS_TRANSPORT_MESSAGECASES_H
#define OSTREL_TESTS_TRANSPORT_MESSAGECASES_H

// Reads message_cases.txt, the table of messages and verdicts that the C++ check and the Python
// receiver are both tested against; the file's head describes its lines. test_receive.py reads
// the same file the same way.

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace transport_test {

// A case counts as refused until an accept line sets valid. Frames can hold any byte, NUL
// included.
struct MessageCase {
    std::string name;
    std::vector<std::string> frames;
    bool valid = false;
    std::string error;                 ///< refused: a piece of the error text
    std::optional<std::string> source; ///< valid: the source of part 0, when given
};

namespace detail {

inline int hexDigit(char c) {
    const std::string digits = "0123456789abcdef";
    // Setting bit 0x20 turns A-F into a-f and leaves the digits as they are. It would also turn
    // control bytes into digits (0x10 into '0'), which the test c < '0' below rules out.
    const std::size_t at = digits.find(static_cast<char>(c | 0x20));
    return at == std::string::npos || c < '0' ? -1 : static_cast<int>(at);
}

/// BYTES of a line: %HH is a byte, everything else stands for itself.
inline std::string decodeBytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // Both digits must lie inside the text, so a % too near the end is an error. "%41" gives 4
        // * 16 + 1 = 65, the letter A; a literal percent sign is written %25.
        const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            throw std::runtime_error("a % without two hexadecimal digits");
        }
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return bytes;
}

// Frames count from 0. The check also catches "-1", which std::stoul turns into a huge value.
inline std::size_t frameIndex(const std::string& text, const MessageCase& current) {
    const std::size_t index = std::stoul(text);
    if (index >= current.frames.size()) {
        throw std::runtime_error("no frame " + text);
    }
    return index;
}

/// Applies one line to the case being read.
inline void applyLine(const std::string& word, const std::string& rest,
                      std::vector<MessageCase>& cases) {
    MessageCase& current = cases.back();
    if (word == "from") {
        for (const MessageCase& earlier : cases) {
            if (earlier.name == rest) {
                // A copy that replaces the frames so far: later edits leave the earlier case
                // alone, and its verdict is not taken over.
                current.frames = earlier.frames;
                return;
            }
        }
        throw std::runtime_error("no earlier case " + rest);
    }
    if (word == "frame") {
        current.frames.push_back(decodeBytes(rest));
    } else if (word == "more" || word.rfind("more*", 0) == 0) {
        if (current.frames.empty()) {
            throw std::runtime_error("more before any frame");
        }
        // "more*3" appends the bytes three times, which keeps long frames short in the table.
        const std::size_t times = word == "more" ? 1 : std::stoul(word.substr(5));
        const std::string bytes = decodeBytes(rest);
        for (std::size_t i = 0; i < times; ++i) {
            current.frames.back() += bytes;
        }
    } else if (word == "edit") {
        const std::size_t space = rest.find(' ');
        std::string change = rest.substr(space + 1);
        // The last arrow separates, so OLD may contain one. For "0 a b => c" the change is "a b =>
        // c", the arrow is at 3, and NEW starts at 3 + 4 = 7. With nothing after the arrow, NEW is
        // empty and OLD is deleted.
        const std::size_t arrow = change.rfind(" =>");
        if (space == std::string::npos || arrow == std::string::npos) {
            throw std::runtime_error("edit needs F OLD => NEW");
        }
        std::string& frame = current.frames[frameIndex(rest.substr(0, space), current)];
        const std::string from = decodeBytes(change.substr(0, arrow));
        const std::string to =
            decodeBytes(change.size() > arrow + 4 ? change.substr(arrow + 4) : "");
        // Only the first occurrence is replaced.
        const std::size_t at = frame.find(from);
        if (at == std::string::npos) {
            throw std::runtime_error("edit: no " + from + " in frame " + rest.substr(0, space));
        }
        frame.replace(at, from.size(), to);
    } else if (word == "drop") {
        // Later frames move down by one, so the lines that follow must use the new numbers.
        current.frames.erase(current.frames.begin() + static_cast<long>(frameIndex(rest, current)));
    } else if (word == "accept") {
        current.valid = true;
    } else if (word == "refuse") {
        current.error = decodeBytes(rest);
    } else if (word == "source") {
        current.source = decodeBytes(rest);
    } else {
        throw std::runtime_error("unknown line: " + word);
    }
}

} // namespace detail

/// The cases of the table at \p path, in file order.
/// \throws std::runtime_error naming the line that cannot be read.
inline std::vector<MessageCase> readMessageCases(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<MessageCase> cases;
    std::string line;
    // Skipped lines are counted too, so the number in an error is the one an editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        try {
            if (word == "case") {
                cases.emplace_back().name = rest;
            } else if (cases.empty()) {
                throw std::runtime_error("a line before the first case");
            } else {
                detail::applyLine(word, rest, cases);
            }
        } catch (const std::exception& error) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + error.what());
        }
    }
    return cases;
}

} // namespace transport_test

#endif // OSTREL_TESTS_TRANSPORT_MESSAGECASES_H
