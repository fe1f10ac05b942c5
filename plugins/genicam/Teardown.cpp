#include "Teardown.h"

namespace Ostrel::Genicam {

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
