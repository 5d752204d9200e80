#pragma once

#include <memory>

#include "APITypes.h"

namespace FB {

class PluginEvent;

// Receives the events of the sources it is attached to.
class PluginEventSink : public std::enable_shared_from_this<PluginEventSink> {
public:
    virtual ~PluginEventSink() = default;
    // True means the event was handled and the source's default handling is skipped.
    virtual bool HandleEvent(PluginEvent* evt, PluginEventSource* src) = 0;
};

}  // namespace FB
