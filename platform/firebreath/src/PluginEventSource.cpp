/*
 * Passes events to a list of observers in the order they were attached, until one of them handles
 * the event. The list holds weak pointers, so observing does not keep a sink alive.
 */
#include "PluginEventSource.h"

#include <algorithm>

namespace FB {

void PluginEventSource::AttachObserver(const PluginEventSinkPtr& sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.push_back(sink);
}

void PluginEventSource::DetachObserver(const PluginEventSinkPtr& sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                     [&](const std::weak_ptr<PluginEventSink>& w) {
                                         auto s = w.lock();
                                         // Expired entries are swept out along with the requested
                                         // sink.
                                         return !s || s == sink;
                                     }),
                      m_observers.end());
}

bool PluginEventSource::SendEvent(PluginEvent* evt) {
    std::vector<std::weak_ptr<PluginEventSink>> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Handlers run on a copy, without the lock: m_mutex is not recursive, so a handler that
        // attaches or detaches would otherwise deadlock.
        observers = m_observers;
    }
    for (auto& weak : observers) {
        if (auto sink = weak.lock())
            if (sink->HandleEvent(evt, this)) return true;
    }
    return false;
}

}  // namespace FB
