// The consumer of the GStreamer shared-memory peer of bench/peers/shm.py: `shmsrc ! appsink`
// taking the buffers that a `shmsink` pipeline writes, adding up every 64-bit word of each (as
// bench/carrier_probe.cpp reads the carrier's parts), counting every P buffers as one image.
//
//   gst_shm_consumer SOCKET_PATH [-n IMAGES] [--parts P] [--timeout SECONDS]
//
// Waits for the sink's socket to appear, takes IMAGES images and prints one JSON line:
// {"images":N,"seconds":S,"sum":X}, seconds from the first image's last buffer to the last
// image's. Exits with status 1 when fewer images came, 2 on a bad argument.
#include "read_every_word.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>

namespace {

struct Options {
    std::string socketPath;
    unsigned long long images = 64;
    unsigned long long parts = 4;
    double timeoutSeconds = 30;
};

double monotonicSeconds() {
    return static_cast<double>(monotonicNs()) * 1e-9;
}

bool parse(int argc, char** argv, Options& options) {
    if (argc < 2 || argc % 2 != 0) {
        return false;
    }
    options.socketPath = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        char* end = nullptr;
        if (name == "-n") {
            options.images = std::strtoull(argv[i + 1], &end, 10);
        } else if (name == "--parts") {
            options.parts = std::strtoull(argv[i + 1], &end, 10);
        } else if (name == "--timeout") {
            options.timeoutSeconds = std::strtod(argv[i + 1], &end);
        } else {
            return false;
        }
        if (*end != '\0') {
            return false;
        }
    }
    return options.images > 0 && options.parts > 0 && options.timeoutSeconds > 0;
}

// Waits for the sink's socket until \p deadline (monotonic seconds).
bool awaitSocket(const std::string& path, double deadline) {
    struct stat status {};
    while (stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        if (monotonicSeconds() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takes the images; returns how many came.
unsigned long long consume(GstAppSink* sink, const Options& options, double deadline, double& first,
                           double& last, std::uint64_t& sum) {
    unsigned long long buffers = 0;
    while (buffers < options.images * options.parts && monotonicSeconds() < deadline) {
        GstSample* sample = gst_app_sink_try_pull_sample(sink, 200 * GST_MSECOND);
        if (sample == nullptr) {
            if (gst_app_sink_is_eos(sink)) {
                break;
            }
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            sum += sumWords(map.data, map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        if (++buffers % options.parts == 0) {
            last = monotonicSeconds();
            first = buffers == options.parts ? last : first;
        }
    }
    return buffers / options.parts;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: gst_shm_consumer SOCKET_PATH [-n IMAGES] [--parts P] "
                             "[--timeout SECONDS]\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    const double deadline = monotonicSeconds() + options.timeoutSeconds;
    if (!awaitSocket(options.socketPath, deadline)) {
        std::fprintf(stderr, "gst_shm_consumer: no socket at %s\n", options.socketPath.c_str());
        return 1;
    }
    const std::string description = "shmsrc socket-path=\"" + options.socketPath +
                                    "\" is-live=true ! appsink name=sink sync=false "
                                    "max-buffers=8";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "gst_shm_consumer: %s\n", error != nullptr ? error->message : "?");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    double first = 0;
    double last = 0;
    std::uint64_t sum = 0;
    const unsigned long long images =
        consume(GST_APP_SINK(sink), options, deadline, first, last, sum);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    std::printf("{\"images\":%llu,\"seconds\":%.9f,\"sum\":%llu}\n", images, last - first,
                static_cast<unsigned long long>(sum));
    return images == options.images ? 0 : 1;
}
