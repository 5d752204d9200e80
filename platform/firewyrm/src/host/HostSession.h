// One browser connection of the native-messaging host: control commands, the origin check,
// envelopes to and from the module's colony, and the main thread that runs it all.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <json/json.h>

#include "Framing.h"
#include "MainLoop.h"
#include "WyrmModule.h"

namespace firewyrm {

// Page origins allowed by the installation: one per line; blank lines are ignored. A missing
// file allows none.
std::set<std::string> ReadOrigins(const std::string& path);

class HostSession {
public:
    HostSession(WyrmModule& module, std::set<std::string> origins, int in, int out);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    ~HostSession();

    // Serves the connection until its input ends; then shuts the framework down.
    void run();

private:
    void readInput();
    void onFrame(const std::string& frame);
    bool awaitCreate(Json::Value control);
    void onEnvelopeError(uint32_t cmdId, bool isResponse, const std::string& kind,
                         const std::string& message);
    void onControl(const Json::Value& control);
    void onMessage(uint32_t cmdId, bool isResponse, const std::string& msg);

    void sendControl(const Json::Value& answer);
    void sendControlError(const std::string& message);
    void sendEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg);
    void sendEnvelope(uint32_t cmdId, bool isResponse, const TextSource& msg);
    Json::Value pluginInfo();

    static FW_RESULT HostCall(FW_INST, uint32_t cmdId, const FWText* msg);
    static FW_RESULT HostCmdCallback(FW_INST, uint32_t cmdId, const FWText* msg);
    static void HostDoAsyncCall(void (*func)(void*), void* data);
    static int HostRunNestedLoop(int (*done)(void*), void* ctx);
    static int HostIsMainThread();

    WyrmModule& m_module;
    std::set<std::string> m_origins;
    int m_in;
    FrameWriter m_writer;
    // Outlives the session: detached workers of the plug-in may still queue calls while the
    // process ends, and after the drain those run at once.
    MainLoop& m_loop;
    ChunkJoiner m_joiner;          // reader thread only
    bool m_readerCreated = false;  // reader thread: a create has succeeded
    std::string m_origin;          // set by a successful create
    bool m_created = false;
};

}  // namespace firewyrm
