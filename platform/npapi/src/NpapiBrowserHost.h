// The browser host of one NPAPI instance: the browser's main thread, reached from any thread
// through NPN_PluginThreadAsyncCall, and the conversion of values between page and framework.
#pragma once

#include <npfunctions.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrowserHost.h"
#include "NpapiBrowser.h"
#include "variant.h"

namespace FB {
namespace Npapi {

class NPObjectAPI;
struct NPJavascriptObject;

class NpapiBrowserHost : public FB::BrowserHost {
public:
    // Made on the browser's main thread, which becomes the host's main thread.
    static std::shared_ptr<NpapiBrowserHost> create(NPP npp);
    ~NpapiBrowserHost() override;

    bool ScheduleAsyncCall(void (*func)(void*), void* userData) const override;
    bool isMainThread() const override;
    // Main thread, before the browser destroys the instance: lets go of every browser object
    // and runs what is still queued (the framework's calls free themselves without running).
    void shutdown() override;

    NPP getNPP() const { return m_npp; }

    // Main thread only.
    FB::variant toVariant(const NPVariant& value);
    NpVariant toNPVariant(const FB::variant& value);
    // A page object for a framework object: a browser object as it is, anything else as a
    // scriptable object of the plug-in. The reference is the caller's.
    NPObject* toNPObject(const FB::JSAPIPtr& api);
    std::shared_ptr<NPObjectAPI> wrap(NPObject* obj);

    // Book-keeping of the objects that belong to this instance.
    void forget(NPObjectAPI* obj);
    void track(NPJavascriptObject* obj);
    void forget(NPJavascriptObject* obj);

private:
    explicit NpapiBrowserHost(NPP npp);
    static void runPosted(void* id);
    void pump();
    // Under m_mutex.
    void post() const;
    NpVariant makeScriptObject(const char* constructor);
    void invalidateScriptables();

    NPP m_npp;
    std::thread::id m_mainThread;
    uintptr_t m_id = 0;

    mutable std::mutex m_mutex;
    bool m_closed = false;
    mutable std::deque<std::pair<void (*)(void*), void*>> m_calls;
    std::vector<NPObject*> m_releases;  // let go of on a worker; released on the main thread
    std::set<NPObjectAPI*> m_objects;   // browser objects held by the framework
    std::set<NPJavascriptObject*> m_scriptables;  // plug-in objects given to the page
};

}  // namespace Npapi
}  // namespace FB
