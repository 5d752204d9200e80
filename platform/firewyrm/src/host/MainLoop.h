// The framework's main thread in the host: the host's own work and the module's queued calls,
// run one at a time. A nested run serves only a call that the main thread itself makes into
// the page; workers that wait for the page never nest it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace firewyrm {

class MainLoop {
public:
    MainLoop() : m_mainThread(std::this_thread::get_id()) {}

    // The host's own work; dropped once the loop has stopped.
    void post(std::function<void()> task);
    // A call of the module; runs exactly once, after the drain on the calling thread.
    void postCall(void (*func)(void*), void* data);

    // Runs queued work until done() holds (true) or the loop stops (false).
    bool runUntil(const std::function<bool()>& done);
    void stop();
    bool stopped() const { return m_stopped; }
    // After stop: runs the module's queued calls and drops the host's work.
    void drain();

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }

private:
    struct Item {
        std::function<void()> task;
        void (*func)(void*) = nullptr;
        void* data = nullptr;
    };

    std::thread::id m_mainThread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    std::atomic<bool> m_stopped{false};
    bool m_drained = false;
};

}  // namespace firewyrm
