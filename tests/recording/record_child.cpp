// A recording in a process of its own, for the tests that kill it or limit its file size:
//   recording_child FILE WIDTH HEIGHT FRAMES FLUSH_MS
// records FRAMES Mono8 frames (0: one every 2 ms until killed) numbered from 1 (RecordingCases.h),
// printing "pushed <n>" after each, then finishes and prints the account as "account <acquired>
// <written> <dropped> <not written> <write failures>" and "error <text>".

#include "RecordingCases.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: recording_child FILE WIDTH HEIGHT FRAMES FLUSH_MS\n";
        return 2;
    }
    using namespace Ostrel::Recording;
    const auto parts = recordingcases::mono8(std::atoi(argv[2]), std::atoi(argv[3]));
    const std::uint64_t frames = std::strtoull(argv[4], nullptr, 10);
    RecorderOptions options;
    options.flushEvery = std::chrono::milliseconds(std::atoi(argv[5]));
    Recorder recorder(argv[1], {"simcam", "1.0.0", "sim-0", "", ""}, options);
    for (std::uint64_t number = 1; frames == 0 || number <= frames; ++number) {
        recorder.push(frameOf(recordingcases::makeImage(number, parts), nullptr));
        std::cout << "pushed " << number << std::endl;
        if (frames == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a camera's pace
        }
    }
    const RecordAccount account = recorder.finish();
    std::cout << "account " << account.acquired << " " << account.written << " " << account.dropped
              << " " << account.notWritten << " " << account.writeFailures << "\nerror "
              << account.error << std::endl;
    return 0;
}
