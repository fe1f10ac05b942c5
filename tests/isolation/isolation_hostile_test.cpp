// A plug-in that misuses what it shares with its helper: children that keep the helper's
// socket, shared segments it resizes or forges, answers and log lines over the frame limit.
// None of it stalls or crashes the host, and what can be refused is refused by name.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#ifndef OSTREL_TEST_HOSTILE_PLUGIN
#error "OSTREL_TEST_HOSTILE_PLUGIN must name the hostile test plug-in"
#endif

namespace {

using namespace Ostrel::SDK;
using IsolationSupport::messageOf;
using Ostrel::Host::IsolatedPlugin;
using Ostrel::Host::IsolationLimits;

/// The frame limit of the helper's socket (64 MiB), as messages name it.
const std::string s_limit = "67108864";

class Hostile : public testing::Test {
protected:
    static void SetUpTestSuite() { IsolationSupport::letSignalsKill(); }

    /// Limits long enough for any build; a helper whose death is noticed late runs into them.
    static IsolationLimits limits() {
        IsolationLimits limits;
        limits.call = std::chrono::milliseconds(5000);
        limits.acquire = std::chrono::milliseconds(5000);
        return limits;
    }

    std::shared_ptr<IsolatedPlugin> m_plugin =
        IsolatedPlugin::open(OSTREL_TEST_HOSTILE_PLUGIN, limits());
};

/// The number that the plug-in's newest log line "... <prefix><number>" ends with, or -1.
long loggedNumber(const IsolatedPlugin& plugin, const std::string& prefix) {
    const std::vector<std::string> lines = plugin.lastLogLines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t at = line->rfind(prefix);
        if (at != std::string::npos) {
            return std::stol(line->substr(at + prefix.size()));
        }
    }
    return -1;
}

TEST_F(Hostile, AHelperThatDiesLeavingAChildBehindIsReportedAtOnceAndTheChildHasNoSocket) {
    // An exec'd child does not inherit the helper's socket; a forked one keeps it, but the
    // helper's death is noticed by its process, not by the end of its socket.
    for (const char* id : {"spawn", "fork"}) {
        SCOPED_TRACE(id);
        const auto camera = m_plugin->createCamera(id);
        camera->connect();
        const std::string message = messageOf([&] { camera->safeAcquireImage(); });
        const long child = loggedNumber(*m_plugin, "child ");
        ASSERT_GT(child, 0) << message;
        if (std::string(id) == "spawn") {
            // The child may open files of its own (sleep reads the locale's files at start, and
            // may get descriptor 3 for them): what matters is that 3 is not the socket.
            char link[256] = {};
            const std::string fd = "/proc/" + std::to_string(child) + "/fd/3";
            const bool open = readlink(fd.c_str(), link, sizeof link - 1) >= 0;
            EXPECT_FALSE(open && std::string(link).rfind("socket:", 0) == 0)
                << fd << " is " << link;
        }
        kill(static_cast<pid_t>(child), SIGKILL);
        EXPECT_EQ(
            message.rfind("plug-in 'hostile' stopped during acquireImage: killed by SIGSEGV", 0),
            0u)
            << message;
    }
}

/// Whether process \p pid has ended: it is gone, or a zombie not reaped yet.
bool ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
}

TEST_F(Hostile, ARequestToAHelperThatEndedWhileAChildHoldsItsSocketFailsAtOnce) {
    const auto camera = m_plugin->createCamera("idlefork");
    camera->connect(); // then the helper dies while no call runs
    const long child = loggedNumber(*m_plugin, "child ");
    ASSERT_GT(child, 0);
    const std::vector<std::string> helpers = IsolationSupport::children();
    ASSERT_EQ(helpers.size(), 1u);
    for (int i = 0; i < 2000 && !ended(helpers.front()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended(helpers.front()));
    // More than the socket holds, and the child never reads it: a send that waited for room
    // would wait as long as the child lives.
    const std::string large(8u << 20, 'x');
    const std::string message = messageOf([&] {
        camera->safeSetConfig({CameraParameter::CreateParameter("", "blob", large, "", false)});
    });
    EXPECT_FALSE(ended(std::to_string(child))) << "the call returned only once the child ended";
    kill(static_cast<pid_t>(child), SIGKILL);
    EXPECT_EQ(message.rfind("plug-in 'hostile' stopped during setConfig: killed by SIGSEGV", 0), 0u)
        << message;
}

TEST_F(Hostile, ASharedSegmentCannotBeResizedUnderTheHost) {
    for (const char* id : {"shrink", "grow"}) {
        SCOPED_TRACE(id);
        const auto camera = m_plugin->createCamera(id);
        camera->connect();
        const auto first = camera->safeAcquireImage();  // the host maps the segment
        const auto second = camera->safeAcquireImage(); // the plug-in tries to resize it
        EXPECT_EQ(m_plugin->lastLogLines().back(),
                  "WARNING: [hostile] ftruncate: " + std::string(std::strerror(EPERM)));
        // Reading a segment cut under the mapping would kill this process with SIGBUS.
        const std::uint8_t* data = first->buffer(0);
        EXPECT_EQ(std::count(data, data + first->bufferSize(0), 0x5A),
                  static_cast<std::ptrdiff_t>(first->bufferSize(0)));
    }
}

TEST_F(Hostile, ASegmentWithoutSealsOrSmallerThanClaimedIsRefusedNamingThePlugin) {
    struct Case {
        const char* id;
        const char* reason;
    };
    const Case cases[] = {
        {"unsealed", "is not sealed against shrinking and growing"},
        {"short", "claims 8192 bytes but has 4096"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.id);
        const auto camera = m_plugin->createCamera(item.id);
        camera->connect();
        const std::string message = messageOf([&] { camera->safeAcquireImage(); });
        EXPECT_EQ(message.rfind("plug-in 'hostile' stopped during acquireImage: sent a malformed "
                                "message (the shared segment 4294901760 ",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find(item.reason), std::string::npos) << message;
    }
}

TEST_F(Hostile, WhatThePluginSendsOverTheFrameLimitFailsTheCallAndTheHelperGoesOn) {
    const auto camera = m_plugin->createCamera("hugeconfig");
    EXPECT_EQ(messageOf([&] { camera->safeGetConfig(); }),
              "the plug-in's answer of 67108992 bytes is over the frame limit of " + s_limit +
                  " bytes");
    EXPECT_EQ(camera->getStatus(), CameraStatus::Status::Online);

    // A failure's message or a log line over the limit arrives cut, saying so.
    const std::string cut = " [cut to fit the frame limit of " + s_limit + " bytes]";
    const std::string thrown =
        messageOf([&] { m_plugin->createCamera("hugethrow")->safeGetConfig(); });
    EXPECT_LE(thrown.size(), 64u << 20);
    EXPECT_EQ(thrown.substr(0, 4), "xxxx");
    EXPECT_EQ(thrown.substr(thrown.size() - cut.size()), cut);

    const auto logging = m_plugin->createCamera("hugelog");
    EXPECT_EQ(logging->safeGetConfig().at(0).value(), "small");
    const std::string logged = m_plugin->lastLogLines().back();
    EXPECT_EQ(logged.rfind("WARNING: [hostile] xxxx", 0), 0u);
    EXPECT_EQ(logged.substr(logged.size() - cut.size()), cut);
}

} // namespace
