// The module's side of the FireWyrm road: the plug-in instances (spawns) of one browser
// connection and the commands that travel between them and the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "APITypes.h"
#include "FireWyrm.h"
#include "variant.h"

namespace FB {
namespace FireWyrm {

class WyrmBrowserHost;

// Lives from FireWyrm_Init to FireWyrm_Finit; touched on the main thread only, except for
// isShutDown.
class WyrmColony : public std::enable_shared_from_this<WyrmColony> {
public:
    explicit WyrmColony(const FWHostFuncs& funcs);
    WyrmColony(const WyrmColony&) = delete;
    WyrmColony& operator=(const WyrmColony&) = delete;
    ~WyrmColony();

    // A command of the page; answered through the host, now or (after nested calls) later.
    void onCommand(uint32_t cmdId, const char* msg, size_t length);
    // The page's answer to one of our commands.
    void onAnswer(uint32_t cmdId, const char* msg, size_t length);
    std::string pluginInfo() const;
    void destroyAll();
    void shutdown();
    bool isShutDown() const { return m_shutDown; }

    // Sends a command to the page; onAnswer gets its answer array on the main thread. Returns
    // the command's id, or 0 when nothing was sent (shut down).
    using AnswerHandler = std::function<void(variant&&)>;
    uint32_t sendToPage(const variant& command, AnswerHandler onAnswer);
    void forgetCommand(uint32_t cmdId);
    // Processes main-thread work until done() holds; false when the host shut down first.
    // Only for a call the main thread makes itself (a worker waits on its own reply). Throws
    // script_error when too many calls already wait this way: each one holds a part of the
    // main thread's stack.
    bool runNested(const std::function<bool()>& done);
    void checkNesting() const;

    const FWHostFuncs& hostFuncs() const { return m_funcs; }

private:
    struct Spawn {
        PluginCorePtr plugin;
        std::shared_ptr<WyrmBrowserHost> host;
    };

    // The command's values are taken out of it as they go to the plug-in.
    variant dispatch(variant& command);
    variant newSpawn(VariantList& command);
    void destroySpawn(Spawn& spawn);
    Spawn& spawnOf(const variant& id);
    void answer(uint32_t cmdId, const variant& answer);

    FWHostFuncs m_funcs;
    std::map<uint32_t, Spawn> m_spawns;
    std::map<uint32_t, AnswerHandler> m_pending;
    uint32_t m_nextSpawnId = 1;
    uint32_t m_nextCmdId = 1;
    int m_nesting = 0;
    std::atomic<bool> m_shutDown{false};
};

// An id field of a command: a non-negative integer that fits 32 bits.
uint32_t IdOf(const variant& value, const char* what);

// The MIME types the module answers for.
const std::vector<std::string>& PluginMimeTypes();

}  // namespace FireWyrm
}  // namespace FB
