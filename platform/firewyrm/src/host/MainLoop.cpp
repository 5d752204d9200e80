/*
 * Runs closures and plain function calls from one first-in, first-out queue, filled by any thread
 * and emptied by the one in runUntil. After stop, runUntil takes nothing more, and drain must
 * follow to run the module calls left behind.
 */
#include "MainLoop.h"

namespace firewyrm {

void MainLoop::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return;
    m_queue.push_back(Item{std::move(task)});
    m_wake.notify_one();
}

void MainLoop::postCall(void (*func)(void*), void* data) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_drained) {
            m_queue.push_back(Item{{}, func, data});
            m_wake.notify_one();
            return;
        }
    }
    // Called without the lock, since func may queue a call itself.
    func(data);
}

bool MainLoop::runUntil(const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        Item item;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopped || !m_queue.empty(); });
            // Tested before the queue: with three items waiting, a stop leaves all three to drain.
            if (m_stopped) return false;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (item.func)
            item.func(item.data);
        else
            item.task();
    }
}

void MainLoop::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_wake.notify_all();
}

void MainLoop::drain() {
    for (;;) {
        Item item;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) {
                // Set under the lock that found the queue empty, so no call can be queued after
                // the last look.
                m_drained = true;
                return;
            }
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (item.func) item.func(item.data);
    }
}

}  // namespace firewyrm
