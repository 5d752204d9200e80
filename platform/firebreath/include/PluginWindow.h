#pragma once

#include <windows.h>

#include "PluginEventSource.h"

namespace FB {

// The window area the browser gives an instance.
class PluginWindow : public PluginEventSource {
public:
    ~PluginWindow() override = default;
};

// A window of its own.
class PluginWindowWin : public PluginWindow {
public:
    explicit PluginWindowWin(HWND hWnd) : m_hWnd(hWnd) {}
    HWND getHWND() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

// Drawn into the browser's window; getHWND gives the window that hosts it.
class PluginWindowlessWin : public PluginWindow {
public:
    explicit PluginWindowlessWin(HWND hostWindow) : m_hWnd(hostWindow) {}
    HWND getHWND() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

}  // namespace FB
