#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "PluginEventSink.h"

namespace FB {

// Sends its events to the attached sinks, which it does not keep alive.
class PluginEventSource {
public:
    virtual ~PluginEventSource() = default;

    void AttachObserver(const PluginEventSinkPtr& sink);
    void DetachObserver(const PluginEventSinkPtr& sink);

    // True when a sink handled the event.
    virtual bool SendEvent(PluginEvent* evt);

    template <class T>
    T* get_as() {
        return dynamic_cast<T*>(this);
    }

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<PluginEventSink>> m_observers;
};

}  // namespace FB
