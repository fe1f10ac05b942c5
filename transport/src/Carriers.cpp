/*
 * Chooses a stream's carrier from its endpoint text, so that callers hold only a Sender or a
 * Receiver. One prefix test steers both factories: shared-memory endpoints get the Shm classes,
 * all others the ZeroMQ ones. One table translates consumer policies to and from their names, and
 * a solely owned image is prepared here for shared use.
 */
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <Ostrel/Transport/ShmReceiver.h>
#include <Ostrel/Transport/ShmSender.h>
#include <stdexcept>
#include <utility>

namespace Ostrel::Transport {

namespace {

constexpr std::string_view s_sharedMemoryScheme = "shm://";

struct PolicyName {
    ConsumerPolicy policy;
    const char* name;
};
constexpr PolicyName s_policyNames[] = {{ConsumerPolicy::Lossless, "lossless"},
                                        {ConsumerPolicy::Latest, "latest"}};

} // namespace

std::optional<ConsumerPolicy> consumerPolicyNamed(std::string_view name) noexcept {
    for (const PolicyName& entry : s_policyNames) {
        if (name == entry.name) {
            return entry.policy;
        }
    }
    return std::nullopt;
}

const char* nameOf(ConsumerPolicy policy) noexcept {
    for (const PolicyName& entry : s_policyNames) {
        if (policy == entry.policy) {
            return entry.name;
        }
    }
    // Reached only by a value without a table row: a new policy needs its row, or it is named
    // lossless.
    return "lossless";
}

bool isSharedMemoryEndpoint(std::string_view endpoint) noexcept {
    // substr clamps the length, so a shorter text such as "shm:/" compares unequal instead of
    // throwing.
    return endpoint.substr(0, s_sharedMemoryScheme.size()) == s_sharedMemoryScheme;
}

std::shared_ptr<SDK::Image> shareImage(std::unique_ptr<SDK::Image> image) {
    if (!image) {
        throw std::invalid_argument("shareImage: the image is null");
    }
    image->zmqPayload(); // made while the image has one owner: later calls only read it
    return std::shared_ptr<SDK::Image>(std::move(image));
}

std::unique_ptr<Sender> openSender(zmq::context_t& context, SenderOptions options) {
    // Tested before the options are moved from; this branch leaves the context unused.
    if (isSharedMemoryEndpoint(options.endpoint)) {
        return std::make_unique<ShmSender>(std::move(options));
    }
    return std::make_unique<ImageSender>(context, std::move(options));
}

std::unique_ptr<Receiver> openReceiver(zmq::context_t& context, ReceiverOptions options) {
    if (isSharedMemoryEndpoint(options.endpoint)) {
        return std::make_unique<ShmReceiver>(std::move(options));
    }
    return std::make_unique<ImageReceiver>(context, std::move(options));
}

} // namespace Ostrel::Transport
