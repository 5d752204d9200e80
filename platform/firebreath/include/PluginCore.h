// The framework's side of one plug-in instance on a page.
#pragma once

#include <string>

#include "APITypes.h"
#include "PluginEventSink.h"
#include "variant.h"

namespace FB {

class PluginCore : public PluginEventSink {
public:
    PluginCore();
    ~PluginCore() override;

    bool HandleEvent(PluginEvent* evt, PluginEventSource* src) override = 0;

    virtual BrowserHostPtr getHost() const { return m_host; }
    virtual void SetHost(const BrowserHostPtr& host) { m_host = host; }
    virtual PluginWindow* GetWindow() const { return m_Window; }
    // Attaches the plug-in to the window and tells it with an AttachedEvent.
    virtual void SetWindow(PluginWindow* win);
    // Tells the plug-in with a DetachedEvent, then forgets the window.
    virtual void ClearWindow();
    virtual void setReady();
    virtual void onPluginReady() {}
    virtual void shutdown() {}

    // Makes the scriptable root object; called once, by getRootJSAPI.
    virtual JSAPIPtr createJSAPI() = 0;
    // The root object, made on the first request and kept.
    virtual JSAPIPtr getRootJSAPI();

    // The page decides with the parameter "windowless" unless the plug-in does.
    virtual bool isWindowless();
    virtual void setParams(const VariantMap& params) { m_params = params; }
    const VariantMap& getParams() const { return m_params; }
    bool isReady() const { return m_ready; }

protected:
    void releaseRootJSAPI() { m_api.reset(); }

    PluginWindow* m_Window = nullptr;
    BrowserHostPtr m_host;
    JSAPIPtr m_api;
    VariantMap m_params;
    bool m_ready = false;
};

}  // namespace FB
