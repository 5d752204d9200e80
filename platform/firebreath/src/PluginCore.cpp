/*
 * Ties a plug-in instance to its window and creates its script object on first request. The
 * instance observes the window only between SetWindow and ClearWindow. It attaches before
 * AttachedEvent is sent and detaches after DetachedEvent, so it can receive both itself.
 */
#include "PluginCore.h"

#include <algorithm>
#include <cctype>

#include "PluginEvent.h"
#include "PluginWindow.h"

namespace FB {

PluginCore::PluginCore() = default;
PluginCore::~PluginCore() = default;

void PluginCore::SetWindow(PluginWindow* win) {
    if (m_Window == win) return;
    if (m_Window) ClearWindow();
    m_Window = win;
    if (!win) return;
    win->AttachObserver(shared_from_this());
    AttachedEvent evt;
    win->SendEvent(&evt);
}

void PluginCore::ClearWindow() {
    if (!m_Window) return;
    DetachedEvent evt;
    m_Window->SendEvent(&evt);
    m_Window->DetachObserver(shared_from_this());
    m_Window = nullptr;
}

void PluginCore::setReady() {
    m_ready = true;
    onPluginReady();
}

JSAPIPtr PluginCore::getRootJSAPI() {
    if (!m_api) m_api = createJSAPI();
    return m_api;
}

bool PluginCore::isWindowless() {
    // A missing parameter, or one that does not convert to bool, counts as windowed.
    auto it = m_params.find("windowless");
    if (it == m_params.end()) return false;
    try {
        return it->second.convert_cast<bool>();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace FB
