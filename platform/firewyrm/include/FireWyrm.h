// The C interface between a FireWyrm host process and the plug-in module it loads.
//
// The host owns the browser connection (framing, envelopes, chunks, origins) and the main
// thread; the module (the colony) owns the plug-in instances (spawns) and their objects.
// Every message that crosses is the UTF-8 JSON text of one command or answer array.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t FW_RESULT;
typedef uint32_t FW_INST;

#define FW_SUCCESS 0
#define FW_ERR_UNKNOWN 1
#define FW_ERR_INVALID_PARAM 2
#define FW_ERR_BUFFER_TOO_SMALL 3
#define FW_ERR_SHUTTING_DOWN 4

#define FW_INTERFACE_VERSION 1

// A message text the module writes on demand: each call of write passes the whole text to
// sink, in parts, so that the host frames a long message as it comes instead of holding it.
typedef void (*FW_TEXT_SINK)(void* sinkCtx, const char* text, size_t length);
typedef struct FWText {
    void (*write)(const struct FWText* text, FW_TEXT_SINK sink, void* sinkCtx);
} FWText;

// What the host offers the module. All functions but doAsyncCall and isMainThread are
// called on the main thread only.
typedef struct FWHostFuncs {
    uint32_t size;
    uint32_t version;
    // Sends a command of the module to the browser under the module's own cmdId; the text is
    // written (maybe more than once) before the call returns.
    FW_RESULT (*call)(FW_INST colonyId, uint32_t cmdId, const FWText* msg);
    // Sends the module's answer to the browser's command cmdId, likewise.
    FW_RESULT (*cmdCallback)(FW_INST colonyId, uint32_t cmdId, const FWText* msg);
    // Queues func(data) on the main thread, from any thread. The host runs every queued call
    // exactly once, also after it shut down (then possibly on the calling thread).
    void (*doAsyncCall)(void (*func)(void*), void* data);
    // Runs the main thread's queue until done(ctx) answers non-zero or the host shuts down.
    // Returns non-zero when done, zero on shutdown.
    int (*runNestedLoop)(int (*done)(void*), void* ctx);
    int (*isMainThread)(void);
} FWHostFuncs;

// What the module offers the host; every function is called on the main thread.
typedef struct FWColonyFuncs {
    uint32_t size;
    uint32_t version;
    // A command of the browser; the module answers through cmdCallback, now or later.
    FW_RESULT (*call)(FW_INST colonyId, uint32_t cmdId, const char* msg, size_t msgLen);
    // The browser's answer to the module's command cmdId.
    FW_RESULT (*cmdCallback)(FW_INST colonyId, uint32_t cmdId, const char* msg, size_t msgLen);
    // The plug-in's identity as the JSON object of the "list" answer. With a null buffer or
    // one too small, *length receives the size needed (without a terminating zero).
    FW_RESULT (*getPluginInfo)(char* buffer, size_t* length);
    // Destroys every spawn.
    FW_RESULT (*destroyAll)(FW_INST colonyId);
    // The browser is gone: no more messages; queued framework calls are dropped.
    void (*shutdown)(void);
} FWColonyFuncs;

typedef FW_RESULT (*FireWyrm_Init_t)(const FWHostFuncs* hostFuncs, FWColonyFuncs* colonyFuncs);
typedef FW_RESULT (*FireWyrm_Finit_t)(void);

#ifdef __cplusplus
}
#endif
