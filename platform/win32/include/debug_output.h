#pragma once
// Stand-in for the debugger that collects OutputDebugString text.

#include <functional>

namespace tesmar::win32 {

// Receives exactly the string passed to OutputDebugStringA (UTF-8 for the W form),
// once per call. Calls are serialised: a listener never runs on two threads at once.
using DebugOutputListener = std::function<void(const char*)>;

// An empty function detaches the listener; output goes to standard error again.
// When this returns, the previous listener is no longer running and is never called again.
void SetDebugOutputListener(DebugOutputListener listener);

}  // namespace tesmar::win32
