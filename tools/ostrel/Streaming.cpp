#include "Streaming.h"

#include "Common.h"

#include <Ostrel/Common/Text.h>
#include <cstdio>
#include <iostream>

namespace Ostrel::Tool {

StatusLine::StatusLine() : m_enabled(isTerminal(stderr)) {}

StatusLine::~StatusLine() {
    clear();
}

void StatusLine::show(const std::string& text, bool force) {
    if (!m_enabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && m_shown && now - m_last < std::chrono::milliseconds(200)) {
        return;
    }
    m_last = now;
    const std::string line = "\r\033[K" + text;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    m_shown = true;
}

void StatusLine::clear() {
    if (m_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }
}

LateHint::LateHint(std::chrono::milliseconds delay, std::string line) {
    m_thread = std::thread([this, delay, line = std::move(line)] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cancelled.wait_for(lock, delay, [this] { return m_done; })) {
            const std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    });
}

LateHint::~LateHint() {
    cancel();
    m_thread.join();
}

void LateHint::cancel() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done) {
            return;
        }
        m_done = true;
    }
    m_cancelled.notify_all();
}

std::string rateText(std::uint64_t images, std::uint64_t bytes,
                     std::chrono::duration<double> elapsed, const RateBasis& rate) {
    const double seconds = rate.span.count();
    const double megabytes = static_cast<double>(bytes) / 1e6;
    const double imageRate = seconds > 0 ? static_cast<double>(rate.images) / seconds : 0.0;
    const double byteRate = seconds > 0 ? static_cast<double>(rate.bytes) / 1e6 / seconds : 0.0;
    return Text::decimal(images) + " images (" + Text::fixed(megabytes, 1) + " MB) in " +
           Text::fixed(elapsed.count(), 2) + " s: " + Text::fixed(imageRate, 1) + " images/s, " +
           Text::fixed(byteRate, 1) + " MB/s";
}

SummaryNumber::SummaryNumber(const char* key, std::uint64_t count)
    : key(key), text(Text::decimal(count)) {}

SummaryNumber::SummaryNumber(const char* key, std::chrono::duration<double> span)
    : key(key), text(Text::fixed(span.count(), 3)) {}

void printSummary(bool json, const std::string& line, const std::vector<SummaryNumber>& numbers) {
    if (!json) {
        std::cout << line << std::endl;
        return;
    }
    std::cerr << line << std::endl;
    std::string object = "{";
    for (const SummaryNumber& number : numbers) {
        object +=
            (object.size() > 1 ? ",\"" : "\"") + std::string(number.key) + "\":" + number.text;
    }
    std::cout << object << "}" << std::endl;
}

} // namespace Ostrel::Tool
