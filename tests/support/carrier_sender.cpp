// ostrel_test_carrier_sender: a sender of any carrier for the consumers' tests (the Python
// receiver, ostrelsrc). It streams a camera's images through Transport::openSender, so that a
// test can receive over "shm://PATH" as over "tcp://...", and answers the test's questions about
// the sender on its standard input and output.
//
//   ostrel_test_carrier_sender [--end] PLUGIN CAMERA ENDPOINT COUNT [NAME=VALUE ...]
//
// Shares the process's image memory (Host::Shm::shareImageMemory: the plug-in's parts are then
// in shared memory already), connects the camera, applies the settings, opens the sender (bound)
// and prints "listening ENDPOINT". Once a receiver can get images it sends COUNT of them and
// prints "sent COUNT". Then, unless --end, it reads commands, one a line: "stats" prints
// "in-flight N copied-parts N sent N"; "end", the end of the input or SIGTERM ends. It then
// waits up to 2 s for its receivers to be done, prints "ended " and the stats line, and closes
// the sender, which ends the stream for its receivers; exit status 0. A failure is told on
// standard error with exit status 1.

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/Host/SharedMemory.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/Transport/Carrier.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Transport = Ostrel::Transport;
using namespace std::chrono_literals;

void ignoreLog(Ostrel::SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

void ignoreSignal(int) {}

/// The settings NAME=VALUE of argv[first...].
std::vector<std::pair<std::string, std::string>> settingsOf(int argc, char** argv, int first) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (int index = first; index < argc; ++index) {
        const std::string text = argv[index];
        const std::string::size_type equals = text.find('=');
        settings.emplace_back(text.substr(0, equals),
                              equals == std::string::npos ? "" : text.substr(equals + 1));
    }
    return settings;
}

void printStats(const Transport::Sender& sender) {
    const Transport::SenderStats stats = sender.stats();
    std::cout << "in-flight " << stats.inFlight << " copied-parts " << stats.copiedParts << " sent "
              << stats.sent << std::endl;
}

/// Answers the commands on standard input until "end", its end or SIGTERM (which interrupts
/// the read: its handler does nothing and is installed without SA_RESTART).
void serve(Transport::Sender& sender) {
    struct sigaction ending {};
    ending.sa_handler = &ignoreSignal;
    ::sigaction(SIGTERM, &ending, nullptr);
    std::string command;
    while (std::getline(std::cin, command) && command != "end") {
        if (command == "stats") {
            printStats(sender);
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
}

int run(int argc, char** argv, bool end) {
    Ostrel::Host::Shm::shareImageMemory();
    auto plugin = Ostrel::Host::Plugin::open(argv[1]);
    plugin->logger().registerCallback("carrier-sender", &ignoreLog);
    auto camera = plugin->createCamera(argv[2]);
    camera->connect();
    const Ostrel::Host::SettingsAnswer answer =
        Ostrel::Host::applySettings(*camera, Ostrel::Host::settingsOf(settingsOf(argc, argv, 5)));
    if (!answer.accepted()) {
        std::cerr << "the camera refused a setting\n";
        return 1;
    }
    zmq::context_t context;
    Transport::SenderOptions options;
    options.endpoint = argv[3];
    std::unique_ptr<Transport::Sender> sender = Transport::openSender(context, options);
    std::cout << "listening " << sender->endpoint() << std::endl;
    if (!sender->awaitReceiver(std::chrono::steady_clock::now() + 20s)) {
        std::cerr << "no receiver within 20 s\n";
        return 1;
    }
    const long count = std::strtol(argv[4], nullptr, 10);
    for (long index = 0; index < count; ++index) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        if (sender->send(Transport::shareImage(camera->safeAcquireImage()), deadline) !=
            Transport::SendResult::Sent) {
            std::cerr << "image " << index << " was not sent\n";
            return 1;
        }
    }
    std::cout << "sent " << count << std::endl;
    if (!end) {
        serve(*sender);
    }
    sender->drain(std::chrono::steady_clock::now() + 2s);
    std::cout << "ended ";
    printStats(*sender);
    sender.reset();
    camera->disconnect();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool end = argc > 1 && std::strcmp(argv[1], "--end") == 0;
    if (end) {
        --argc;
        ++argv;
    }
    if (argc < 5) {
        std::cerr << "usage: ostrel_test_carrier_sender [--end] PLUGIN CAMERA ENDPOINT COUNT "
                     "[NAME=VALUE ...]\n";
        return 1;
    }
    try {
        return run(argc, argv, end);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
}
