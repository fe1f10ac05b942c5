// SenderSink over several senders (fan-out): what the session's account is told for each mix of
// the senders' results, that every sender gets the same shared image, and what finish() adds up.
// The senders are stand-ins that answer as told, so that each mix is reached at once.

#include "TestImages.h"

#include <Ostrel/Transport/SenderSink.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace transport = Ostrel::Transport;
namespace host = Ostrel::Host;
using transport::SendResult;

/// A sender that answers each send() with its result and remembers the images it was given.
class ScriptedSender : public transport::Sender {
public:
    ScriptedSender(SendResult result, std::uint64_t undelivered = 0)
        : m_result(result), m_undelivered(undelivered) {}

    const std::string& endpoint() const noexcept override { return m_endpoint; }
    SendResult send(std::shared_ptr<Ostrel::SDK::Image> image,
                    std::chrono::steady_clock::time_point) override {
        images.push_back(std::move(image));
        return m_result;
    }
    bool awaitReceiver(std::chrono::steady_clock::time_point) override { return true; }
    std::uint64_t drain(std::chrono::steady_clock::time_point) override { return m_undelivered; }
    void interrupt() noexcept override {}
    transport::SenderStats stats() const override { return {}; }
    std::vector<transport::ConsumerAccount> consumers() const override { return {}; }

    std::vector<std::shared_ptr<Ostrel::SDK::Image>> images;

private:
    std::string m_endpoint = "scripted://";
    SendResult m_result;
    std::uint64_t m_undelivered;
};

struct FanOutCase {
    const char* label;
    std::vector<SendResult> results; // one sender each, in order
    bool taken;
    bool more;
    host::DropReason reason; // when not taken
    std::size_t sendsMade;   // senders that were given the image
};

class SenderSinkFanOut : public testing::TestWithParam<FanOutCase> {};

TEST_P(SenderSinkFanOut, TellsTheAccountAndSharesOneImage) {
    const FanOutCase& c = GetParam();
    std::vector<std::unique_ptr<ScriptedSender>> senders;
    std::vector<transport::Sender*> pointers;
    for (const SendResult result : c.results) {
        senders.push_back(std::make_unique<ScriptedSender>(result));
        pointers.push_back(senders.back().get());
    }
    transport::SenderSink sink(pointers);
    const host::SinkResult result =
        sink.consume(transport_test::makeImage(7, transport_test::threeParts()));
    EXPECT_EQ(result.taken, c.taken);
    EXPECT_EQ(result.more, c.more);
    if (!c.taken) {
        EXPECT_EQ(result.reason, c.reason);
    }
    for (std::size_t index = 0; index < senders.size(); ++index) {
        ASSERT_EQ(senders[index]->images.size(), index < c.sendsMade ? 1u : 0u) << index;
        // The same image, shared once: no sender got a copy of its own.
        EXPECT_EQ(senders[index]->images.empty() ? nullptr : senders[index]->images[0].get(),
                  index < c.sendsMade ? senders[0]->images[0].get() : nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, SenderSinkFanOut,
    testing::Values(
        FanOutCase{"OneSent", {SendResult::Sent}, true, true, {}, 1},
        FanOutCase{"OneDropped", {SendResult::Dropped}, false, true, host::DropReason::Full, 1},
        FanOutCase{
            "OneAbandoned", {SendResult::Abandoned}, false, false, host::DropReason::Abandoned, 1},
        FanOutCase{"AllSent", {SendResult::Sent, SendResult::Sent}, true, true, {}, 2},
        // A carrier that dropped the image by its policy does not make it lost for the others.
        FanOutCase{"SentAndDropped", {SendResult::Dropped, SendResult::Sent}, true, true, {}, 2},
        FanOutCase{"AllDropped",
                   {SendResult::Dropped, SendResult::Dropped},
                   false,
                   true,
                   host::DropReason::Full,
                   2},
        // A carrier that gave up ends the run there; the carriers after it are not tried.
        FanOutCase{"AbandonedFirst",
                   {SendResult::Abandoned, SendResult::Sent},
                   false,
                   false,
                   host::DropReason::Abandoned,
                   1},
        FanOutCase{"AbandonedAfterSent",
                   {SendResult::Sent, SendResult::Abandoned, SendResult::Sent},
                   false,
                   false,
                   host::DropReason::Abandoned,
                   2}),
    [](const testing::TestParamInfo<FanOutCase>& info) { return std::string(info.param.label); });

TEST(SenderSink, FinishAddsUpWhatEachSenderDidNotDeliver) {
    ScriptedSender first(SendResult::Sent, 2);
    ScriptedSender second(SendResult::Sent, 0);
    ScriptedSender third(SendResult::Sent, 5);
    transport::SenderSink sink({&first, &second, &third});
    EXPECT_EQ(sink.undelivered(), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(sink.finish(std::chrono::steady_clock::now()), 7u);
    EXPECT_EQ(sink.undelivered(), (std::vector<std::uint64_t>{2, 0, 5}));
}

TEST(SenderSink, RefusesNoSenderOrANullOne) {
    ScriptedSender sender(SendResult::Sent);
    EXPECT_THROW(transport::SenderSink(std::vector<transport::Sender*>{}), std::invalid_argument);
    EXPECT_THROW(transport::SenderSink({&sender, nullptr}), std::invalid_argument);
}

} // namespace
