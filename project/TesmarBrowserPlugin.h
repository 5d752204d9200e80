// One plug-in instance on a page; it creates the scriptable object.
#pragma once

#include <map>
#include <string>

#include "PluginCore.h"
#include "PluginEvent.h"
#include "PluginWindow.h"

class TesmarBrowserPlugin : public FB::PluginCore {
public:
    TesmarBrowserPlugin() = default;
    ~TesmarBrowserPlugin() override;

    bool HandleEvent(FB::PluginEvent* evt, FB::PluginEventSource* src) override;
    void onPluginReady() override;
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    // The plug-in always has a window of its own, whatever the page asks for.
    bool isWindowless() override { return false; }

    virtual bool onMouseDown(FB::MouseDownEvent* evt, FB::PluginWindow* win);
    virtual bool onMouseUp(FB::MouseUpEvent* evt, FB::PluginWindow* win);
    virtual bool onMouseMove(FB::MouseMoveEvent* evt, FB::PluginWindow* win);
    virtual bool onWindowAttached(FB::AttachedEvent* evt, FB::PluginWindow* win);
    virtual bool onWindowDetached(FB::DetachedEvent* evt, FB::PluginWindow* win);
};

// MIME type -> description, built from the MIME description text on first use.
void ParseMimeDescriptions();
const std::map<std::string, std::string>& MimeDescriptionTable();
