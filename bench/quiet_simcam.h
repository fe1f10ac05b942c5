#ifndef OSTREL_BENCH_QUIET_SIMCAM_H
#define OSTREL_BENCH_QUIET_SIMCAM_H

// simcam loaded once into a benchmark, its log lines dropped: they would go to standard output,
// into the benchmark's JSON. The including target defines OSTREL_SIMCAM_FILE.

#include <Ostrel/Host/PluginLoader.h>
#include <memory>

#ifndef OSTREL_SIMCAM_FILE
#error "OSTREL_SIMCAM_FILE must name the simcam plug-in"
#endif

inline Ostrel::Host::Plugin& quietSimcam() {
    static const std::shared_ptr<Ostrel::Host::Plugin> s_plugin = [] {
        auto opened = Ostrel::Host::Plugin::open(OSTREL_SIMCAM_FILE);
        opened->logger().registerCallback("bench",
                                          [](Ostrel::SDK::PluginLogLevel, const std::string&,
                                             const std::string&, std::int32_t) {});
        return opened;
    }();
    return *s_plugin;
}

#endif // OSTREL_BENCH_QUIET_SIMCAM_H
