// The module's FireWyrm entry points: the only symbols of this road that the module exports.
#include <memory>

#include "FactoryBase.h"
#include "FireWyrm.h"
#include "WyrmColony.h"

#define FW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Filled by FireWyrm_Init and emptied by FireWyrm_Finit. While it is empty the colony functions
// return an error code, or do nothing in the case of shutdown.
std::shared_ptr<FB::FireWyrm::WyrmColony> g_colony;

template <class F>
FW_RESULT Guarded(F&& f) {
    // No exception may cross the C interface into the host, so each becomes an error code.
    try {
        return f();
    } catch (...) {
        return FW_ERR_UNKNOWN;
    }
}

FW_RESULT ColonyCall(FW_INST, uint32_t cmdId, const char* msg, size_t msgLen) {
    if (!g_colony) return FW_ERR_SHUTTING_DOWN;
    return Guarded([&] {
        // Success means only that onCommand did not throw, not that the command itself succeeded.
        g_colony->onCommand(cmdId, msg, msgLen);
        return FW_SUCCESS;
    });
}

FW_RESULT ColonyCmdCallback(FW_INST, uint32_t cmdId, const char* msg, size_t msgLen) {
    if (!g_colony) return FW_ERR_SHUTTING_DOWN;
    return Guarded([&] {
        g_colony->onAnswer(cmdId, msg, msgLen);
        return FW_SUCCESS;
    });
}

FW_RESULT ColonyGetPluginInfo(char* buffer, size_t* length) {
    if (!g_colony || !length) return FW_ERR_INVALID_PARAM;
    return Guarded([&] {
        std::string info = g_colony->pluginInfo();
        // For 300 bytes, a null buffer or a length of 299 copies nothing and reports 300; a length
        // of 300 gets the text, without a terminating zero.
        bool fits = buffer && *length >= info.size();
        if (fits) info.copy(buffer, info.size());
        *length = info.size();
        return fits ? FW_SUCCESS : FW_ERR_BUFFER_TOO_SMALL;
    });
}

FW_RESULT ColonyDestroyAll(FW_INST) {
    if (!g_colony) return FW_ERR_SHUTTING_DOWN;
    return Guarded([] {
        g_colony->destroyAll();
        return FW_SUCCESS;
    });
}

void ColonyShutdown() {
    if (g_colony)
        Guarded([] {
            g_colony->shutdown();
            return FW_SUCCESS;
        });
}

}  // namespace

FW_EXPORT FW_RESULT FireWyrm_Init(const FWHostFuncs* hostFuncs, FWColonyFuncs* colonyFuncs) {
    if (!hostFuncs || !colonyFuncs || hostFuncs->size < sizeof(FWHostFuncs) ||
        colonyFuncs->size < sizeof(FWColonyFuncs) || hostFuncs->version != FW_INTERFACE_VERSION)
        return FW_ERR_INVALID_PARAM;
    // A second start without a finish between them leaves the running colony untouched.
    if (g_colony) return FW_ERR_UNKNOWN;
    return Guarded([&] {
        // If this or the constructor throws, g_colony stays empty and the host's table unfilled.
        getFactoryInstance()->globalPluginInitialize();
        g_colony = std::make_shared<FB::FireWyrm::WyrmColony>(*hostFuncs);
        colonyFuncs->version = FW_INTERFACE_VERSION;
        colonyFuncs->call = &ColonyCall;
        colonyFuncs->cmdCallback = &ColonyCmdCallback;
        colonyFuncs->getPluginInfo = &ColonyGetPluginInfo;
        colonyFuncs->destroyAll = &ColonyDestroyAll;
        colonyFuncs->shutdown = &ColonyShutdown;
        return FW_SUCCESS;
    });
}

FW_EXPORT FW_RESULT FireWyrm_Finit() {
    return Guarded([] {
        if (g_colony) {
            // The host has usually called shutdown through the table already, so the colony must
            // bear a second one.
            g_colony->shutdown();
            g_colony.reset();
        }
        getFactoryInstance()->globalPluginDeinitialize();
        return FW_SUCCESS;
    });
}
