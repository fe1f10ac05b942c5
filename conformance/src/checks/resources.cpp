// The resource check: whole lives of a camera, over and over, must not leave file descriptors or
// memory behind.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

// Under AddressSanitizer freed memory waits in a quarantine and stays resident, so the resource
// check compares open file descriptors only (LeakSanitizer reports lost memory at exit instead).
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_CHECK_RESIDENT_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Runs a camera through repeated whole lives and compares what the process holds before and after.
// A few unmeasured lives come first, then a reading of open descriptors and resident memory, then
// the measured lives and a second reading. Growth beyond a tolerance fails the check, and the same
// report of both readings goes into the reason either way. This switch decides whether resident
// memory takes part in the comparison.
#define OSTREL_CHECK_RESIDENT_MEMORY 0
#endif
#endif
#ifndef OSTREL_CHECK_RESIDENT_MEMORY
#define OSTREL_CHECK_RESIDENT_MEMORY 1
#endif

namespace Ostrel::Conformance {

namespace {

using Text::decimal;
using Text::numberIn;

// These lives let one-time costs, such as caches filled on first use, settle before the first
// reading, so that they do not look like a leak.
constexpr std::uint64_t s_warmUpCycles = 2;

struct Usage {
    std::size_t descriptors = 0;
    std::uint64_t residentBytes = 0;
};

/// Open file descriptors (entries of /proc/self/fd) and resident memory (/proc/self/statm).
Usage usageNow() {
    Usage usage;
    std::error_code error;
    // With the `error_code` forms a failure ends the loop instead of throwing, leaving the count
    // reached so far. The iterator's own descriptor is an entry too, but it is counted in both
    // readings and so cancels out.
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++usage.descriptors;
    }
    std::ifstream statm("/proc/self/statm");
    std::string size;
    std::string resident;
    statm >> size >> resident;
    // The second field of statm counts pages, hence the factor: 2560 pages of 4096 bytes are
    // 10485760 bytes. A field that cannot be read counts as 0.
    usage.residentBytes = numberIn<unsigned long long>(resident).value_or(0) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return usage;
}

// Creates a camera of its own with the same id as the context's camera, so each cycle covers
// creation and destruction as well.
void lifeCycle(Context& context, std::uint64_t cycle) {
    const std::string when = " in cycle " + decimal(cycle);
    std::shared_ptr<SDK::Camera> camera = call(context, "creating the camera" + when, [&] {
        return context.plugin->createCamera(context.camera->id);
    });
    call(context, "connect" + when, [&] { camera->connect(); });
    // The returned image is not kept, so it is gone before the disconnect.
    call(context, "safeAcquireImage" + when, [&] { return camera->safeAcquireImage(); });
    call(context, "disconnect" + when, [&] { camera->disconnect(); });
    // Released explicitly, so that destruction is a labelled call like the other steps and not a
    // side effect of leaving the function.
    call(context, "destroying the camera" + when, [&] { camera.reset(); });
}

// Whole KiB only, the rest is dropped: 1535 bytes read as "1 KiB".
std::string kib(std::uint64_t bytes) {
    return decimal(bytes / 1024) + " KiB";
}

/// What was measured and the tolerance, for the reason of the resource check.
std::string usageReport(const Usage& before, const Usage& after, std::uint64_t cycles,
                        bool memory) {
    std::string text = "after " + counted(cycles, "cycle") +
                       " of create, connect, acquire, disconnect and destroy (" +
                       decimal(s_warmUpCycles) +
                       " more before, to warm up): open file descriptors " +
                       decimal(before.descriptors) + " -> " + decimal(after.descriptors);
    if (!memory) {
        return text + ", resident memory not compared under AddressSanitizer; tolerance " +
               decimal(s_descriptorTolerance) + " descriptors";
    }
    return text + ", resident memory " + kib(before.residentBytes) + " -> " +
           kib(after.residentBytes) + "; tolerance " + decimal(s_descriptorTolerance) +
           " descriptors, " + kib(s_residentToleranceBytes);
}

Outcome resourcesLeak(Context& context) {
    for (std::uint64_t cycle = 1; cycle <= s_warmUpCycles; ++cycle) {
        lifeCycle(context, cycle);
    }
    const Usage before = usageNow();
    for (std::uint64_t cycle = 1; cycle <= context.options.cycles; ++cycle) {
        // The numbering goes on from the warm-up, so the first measured life is cycle 3 in the
        // call texts.
        lifeCycle(context, s_warmUpCycles + cycle);
    }
    const Usage after = usageNow();
    // Read into a variable, not tested with `#if`, so the memory code below is compiled in both
    // configurations.
    const bool memory = OSTREL_CHECK_RESIDENT_MEMORY != 0;
    std::vector<std::string> faults;
    // The tolerance is added to the old value because the counts are unsigned: a fall from 12 to
    // 10 would wrap if subtracted. The subtraction in the text runs only once growth is certain.
    if (after.descriptors > before.descriptors + s_descriptorTolerance) {
        faults.push_back(decimal(after.descriptors - before.descriptors) +
                         " more open file descriptors");
    }
    // Tested independently of the descriptors, so one failure can name both kinds of growth,
    // joined by "and".
    if (memory && after.residentBytes > before.residentBytes + s_residentToleranceBytes) {
        faults.push_back("resident memory grew by " +
                         kib(after.residentBytes - before.residentBytes));
    }
    const std::string report = usageReport(before, after, context.options.cycles, memory);
    if (!faults.empty()) {
        return fail(Text::joined(faults, " and ") + " " + report);
    }
    return pass("no growth beyond the tolerance " + report);
}

} // namespace

// The 14 cycles in the text follow from 4 MiB being 4194304 bytes: 13 images of 300000 bytes make
// 3900000 and stay below it, 14 make 4200000 and exceed it. A changed tolerance needs these
// figures changed too.
Area resourceChecks() {
    return {
        "resources",
        {
            {"resources.leak",
             Scope::Camera,
             {"image.acquire", "lifecycle.disconnect"},
             resourcesLeak,
             "over `--cycles` cycles of create, connect, acquire, disconnect and destroy (after "
             "two more to warm up), the open file descriptors (`/proc/self/fd`) do not grow at "
             "all and resident memory (`/proc/self/statm`) grows by at most 4 MiB, room for what "
             "the allocator keeps of freed memory (a leak of one 300 KB image per cycle is "
             "caught within 14 cycles); under AddressSanitizer only descriptors are compared, "
             "since its quarantine keeps freed memory resident",
             "a camera that leaks file descriptors or memory with each life, which a host that "
             "opens cameras again and again runs out of"},
        }};
}

} // namespace Ostrel::Conformance
