#include "Teardown.h"

#include <dlfcn.h>

namespace Ostrel::Genicam {

namespace {

/// Keeps this library loaded until the process ends, once teardown work runs in the background:
/// a host that unloads the plug-in right after a camera failed (as it does while it reports the
/// failure) would otherwise wait in the unload for that work, seconds on a dead device, before it
/// could say what went wrong. The work is waited for when the process ends instead.
void keepLoaded() noexcept {
    static const bool s_kept = [] {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void*>(&keepLoaded), &self) == 0 ||
            self.dli_fname == nullptr) {
            return false;
        }
        // Takes no reference that is ever released: the library stays until the process ends.
        return ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    static_cast<void>(s_kept);
}

} // namespace

Teardown& Teardown::instance() {
    static Teardown s_teardown;
    return s_teardown;
}

Teardown::~Teardown() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (Worker& worker : m_workers) {
        worker.thread.join();
    }
}

void Teardown::run(const std::function<void()>& work) noexcept {
    keepLoaded();
    try {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto at = m_workers.begin(); at != m_workers.end();) {
            if (at->done.load()) {
                at->thread.join();
                at = m_workers.erase(at);
            } else {
                ++at;
            }
        }
        Worker& worker = m_workers.emplace_back(); // list nodes stay put: the thread may use it
        try {
            worker.thread = std::thread([work, &done = worker.done] {
                work();
                done.store(true);
            });
            return;
        } catch (...) {
            m_workers.pop_back();
        }
    } catch (...) {
        // No memory or no thread to spare: the teardown is finished here instead.
    }
    work();
}

} // namespace Ostrel::Genicam
