#include "Streaming.h"

#include "Common.h"

#include <charconv>
#include <csignal>
#include <cstdio>

namespace Ostrel::Tool {

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;
void (*g_interrupt)(void*) noexcept = nullptr;
void* g_interruptContext = nullptr;
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};

extern "C" void onStopSignal(int) {
    g_stopRequested = 1;
    if (g_interrupt != nullptr) {
        g_interrupt(g_interruptContext);
    }
}

} // namespace

StopOnSignal::StopOnSignal(void (*interrupt)(void*) noexcept, void* context) {
    g_stopRequested = 0;
    g_interrupt = interrupt;
    g_interruptContext = context;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting ZeroMQ call returns and looks at the flag
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
}

StopOnSignal::~StopOnSignal() {
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_interrupt = nullptr;
    g_interruptContext = nullptr;
}

bool StopOnSignal::stopRequested() noexcept {
    return g_stopRequested != 0;
}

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

std::string decimal(std::uint64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string fixed(double value, int decimals) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("?");
}

std::string rateText(std::uint64_t images, std::uint64_t bytes, std::chrono::duration<double> span,
                     std::uint64_t rateImages, std::uint64_t rateBytes) {
    const double seconds = span.count();
    const double megabytes = static_cast<double>(bytes) / 1e6;
    const double imageRate = seconds > 0 ? static_cast<double>(rateImages) / seconds : 0.0;
    const double byteRate = seconds > 0 ? static_cast<double>(rateBytes) / 1e6 / seconds : 0.0;
    return decimal(images) + " images (" + fixed(megabytes, 1) + " MB) in " + fixed(seconds, 2) +
           " s: " + fixed(imageRate, 1) + " images/s, " + fixed(byteRate, 1) + " MB/s";
}

} // namespace Ostrel::Tool
