#ifndef OSTREL_SDK_TESTS_STDOUT_CAPTURE_H
#define OSTREL_SDK_TESTS_STDOUT_CAPTURE_H

// Captures what the process writes to file descriptor 1 into a temporary file (no pipe, so a
// large amount of output cannot block the writer).

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_file = std::tmpfile();
        if (m_file == nullptr) {
            throw std::runtime_error("StdoutCapture: cannot create a temporary file");
        }
        m_saved = ::dup(STDOUT_FILENO);
        if (m_saved < 0 || ::dup2(::fileno(m_file), STDOUT_FILENO) < 0) {
            std::fclose(m_file);
            throw std::runtime_error("StdoutCapture: cannot redirect file descriptor 1");
        }
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    ~StdoutCapture() {
        restore();
        std::fclose(m_file);
    }

    // Restores file descriptor 1 and returns everything written since construction.
    std::string finish() {
        restore();
        std::string text;
        std::rewind(m_file);
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, m_file)) > 0) {
            text.append(chunk, got);
        }
        return text;
    }

    // As finish(), split into lines; the text must end with a newline.
    std::vector<std::string> finishLines() {
        const std::string text = finish();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        if (start != text.size()) {
            lines.push_back("<unterminated>" + text.substr(start));
        }
        return lines;
    }

private:
    void restore() {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

#endif // OSTREL_SDK_TESTS_STDOUT_CAPTURE_H
