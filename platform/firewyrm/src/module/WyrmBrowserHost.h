// The browser host of one FireWyrm spawn: the page's main thread, the objects the page may
// reach by id, and the values that travel between page and plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "BrowserHost.h"
#include "FireWyrm.h"
#include "variant.h"

namespace FB {
namespace FireWyrm {

class WyrmColony;

class WyrmBrowserHost : public BrowserHost {
public:
    WyrmBrowserHost(const std::shared_ptr<WyrmColony>& colony, uint32_t spawnId);

    bool ScheduleAsyncCall(void (*func)(void*), void* userData) const override;
    bool isMainThread() const override;
    void shutdown() override;

    uint32_t spawnId() const { return m_spawnId; }
    void setPlugin(const PluginCorePtr& plugin) { m_plugin = plugin; }

    // Plug-in objects the page holds by id; 0 is the plug-in's root object. Main thread.
    JSAPIPtr localObject(uint32_t objId) const;
    uint32_t exportObject(const JSAPIPtr& obj);
    void releaseLocalObject(uint32_t objId);

    // Values as they travel (main thread: references are made and resolved here): a value
    // from the page is taken apart, not copied; one to the page shares its texts.
    variant fromWire(variant&& value);
    variant toWire(const variant& value);
    // The value of a ["success", VALUE] answer; an error answer throws script_error.
    variant resultOf(variant&& answer);

    // A command to the page made by the main thread itself, which waits for the answer,
    // processing other work meanwhile. Throws script_error "Shutting down" when the answer
    // cannot come any more.
    variant callPage(const variant& command);
    // A command for a worker that waits: the value of the page's answer completes reply when
    // the answer arrives; the main thread does not wait for it.
    void callPage(const variant& command, const MainThreadReplyPtr& reply);
    // A command whose answer goes to onAnswer on the main thread; dropped after shutdown.
    void callPageAsync(const variant& command, std::function<void(variant&&)> onAnswer);
    // The plug-in lets a page object go (any thread).
    void releasePageObject(uint32_t objId);

private:
    std::weak_ptr<WyrmColony> m_colony;
    FWHostFuncs m_funcs;
    uint32_t m_spawnId;
    std::weak_ptr<PluginCore> m_plugin;
    std::map<uint32_t, JSAPIPtr> m_objects;
    uint32_t m_nextObjId = 1;
};

}  // namespace FireWyrm
}  // namespace FB
