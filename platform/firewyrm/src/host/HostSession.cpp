/*
 * Carries one connection between the browser and the plug-in module on two threads. The reader
 * thread cuts the input into frames, checks them, joins chunked messages and posts the results as
 * tasks. The main thread runs those tasks in order: control commands are answered here, whole
 * messages go to the module's colony. What the module sends comes back through static host
 * functions, which find the session by a global pointer and write envelopes on the calling thread.
 * A create must succeed before envelopes are served, and the end of input stops the loop, after
 * which run() shuts the module down.
 */
#include "HostSession.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace firewyrm {

namespace {
// The host functions are plain function pointers without a context of their own, so they reach the
// session through this; hence one session at a time in the process.
HostSession* g_session = nullptr;
MainLoop* g_loop = nullptr;

// The blanks include \r, so a file with CRLF line ends gives the same origins. For "  ab \r",
// begin is 2 and the last non-blank is 3, which gives a length of 3 - 2 + 1 = 2.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Builds the shape ["error", {"error": kind, "message": message}], used both for answers to the
// page and for answers handed to the module.
std::string ErrorArray(const std::string& kind, const std::string& message) {
    Json::Value detail(Json::objectValue);
    detail["error"] = kind;
    detail["message"] = message;
    Json::Value answer(Json::arrayValue);
    answer.append("error");
    answer.append(detail);
    return JsonText(answer);
}
}  // namespace

std::set<std::string> ReadOrigins(const std::string& path) {
    std::set<std::string> origins;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // There is no comment syntax: a line starting with # would be taken as an origin.
        if (!line.empty()) origins.insert(line);
    }
    return origins;
}

HostSession::HostSession(WyrmModule& module, std::set<std::string> origins, int in, int out)
    : m_module(module),
      m_origins(std::move(origins)),
      m_in(in),
      m_writer(out),
      m_loop(*new MainLoop()) {
    // Both globals are set before init, because the module may call the host functions while it
    // starts.
    g_session = this;
    g_loop = &m_loop;
    FWHostFuncs funcs{};
    // FireWyrm_Init refuses a table smaller than its own struct or of another version.
    funcs.size = sizeof funcs;
    funcs.version = FW_INTERFACE_VERSION;
    funcs.call = &HostCall;
    funcs.cmdCallback = &HostCmdCallback;
    funcs.doAsyncCall = &HostDoAsyncCall;
    funcs.runNestedLoop = &HostRunNestedLoop;
    funcs.isMainThread = &HostIsMainThread;
    m_module.init(funcs);
}

HostSession::~HostSession() {
    // Runs while g_session and the writer still exist, so what the module sends during its
    // shutdown can still go out. After run() it does nothing, since the module finishes once per
    // init.
    m_module.finit();
    g_session = nullptr;
}

void HostSession::run() {
    std::thread reader([this] { readInput(); });
    // The condition never holds, so this returns only after stop(). It must run on the thread that
    // constructed the session, which the loop recorded as the main thread.
    m_loop.runUntil([] { return false; });
    // End of input: the framework shuts down at once; what is queued is dropped.
    m_module.colony().shutdown();
    // Before finit, so that the module's queued calls, with those added by the shutdown, run while
    // the module is still started.
    m_loop.drain();
    m_module.finit();
    // Cannot wait for more input: the loop is stopped by the reader's last step, or by a task
    // after which the reader reads nothing more.
    reader.join();
}

void HostSession::readInput() {
    FrameReader reader(m_in, kMaxFrameFromBrowser, kMaxFrameToSkip);
    std::string frame;
    for (;;) {
        FrameReader::Result result = reader.next(frame);
        if (result == FrameReader::Result::End) break;
        if (result == FrameReader::Result::TooLong) {
            // Posted rather than written here, so that the error keeps its place behind the
            // answers to earlier frames.
            m_loop.post([this] { sendControlError("Message too long"); });
            continue;
        }
        if (result == FrameReader::Result::Unskippable) {
            // The stream is lost: the frames before it are answered, then the connection ends
            // as at the end of input.
            m_loop.post([this] {
                sendControlError("Message too long: the connection ends");
                m_loop.stop();
            });
            // Leaves without calling stop() itself: that would drop the tasks still queued, the
            // error message among them.
            return;
        }
        onFrame(frame);
    }
    m_loop.stop();
}

// Reader thread: envelopes are checked and joined here, so the main thread gets whole
// messages only.
void HostSession::onFrame(const std::string& frame) {
    Incoming in = ParseFrame(frame);
    switch (in.kind) {
        case Incoming::Kind::BadControl:
            m_loop.post([this, error = in.error] { sendControlError(error); });
            return;
        case Incoming::Kind::Control:
            // Only the first successful create makes the reader wait. The flag is never cleared,
            // not even by a destroy, so later creates are posted like other commands.
            if (!m_readerCreated && in.control["cmd"] == "create") {
                m_readerCreated = awaitCreate(std::move(in.control));
                return;
            }
            m_loop.post([this, control = std::move(in.control)] { onControl(control); });
            return;
        case Incoming::Kind::BadEnvelope:
        case Incoming::Kind::Envelope:
            break;
    }
    // Nothing of an envelope is kept for a port that serves no plug-in yet.
    if (!m_readerCreated) {
        m_loop.post([this] { sendControlError("No plug-in has been created on this port"); });
        return;
    }
    if (in.kind == Incoming::Kind::BadEnvelope) {
        onEnvelopeError(in.envelope.cmdId, in.envelope.isResponse, "bad_envelope", in.error);
        return;
    }
    uint32_t cmdId = in.envelope.cmdId;
    bool isResponse = in.envelope.isResponse;
    try {
        // The piece's msg points into frame, which the next read overwrites; the main thread gets
        // the joined string instead.
        std::optional<std::string> whole = m_joiner.add(in.envelope);
        // Empty while pieces are still to come, and for a later piece of a message already
        // refused.
        if (!whole) return;
        m_loop.post([this, cmdId, isResponse, msg = std::move(*whole)] {
            onMessage(cmdId, isResponse, msg);
        });
    } catch (const ChunkError& e) {
        onEnvelopeError(cmdId, isResponse, e.tooLarge ? "too_large" : "chunk", e.what());
    }
}

// The frames after a create are taken or refused by its outcome: the page may send them
// before it has the answer.
bool HostSession::awaitCreate(Json::Value control) {
    // Shared because a std::function must be copyable and a promise is not.
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> created = outcome->get_future();
    m_loop.post([this, control = std::move(control), outcome] {
        onControl(control);
        outcome->set_value(m_created);
    });
    try {
        return created.get();
    } catch (const std::future_error&) {
        return false;  // the loop has stopped: nothing more is served
    }
}

// A bad command is answered; a bad answer to one of the module's commands becomes an error
// answer for it, so that nobody waits for it forever.
void HostSession::onEnvelopeError(uint32_t cmdId, bool isResponse, const std::string& kind,
                                  const std::string& message) {
    m_loop.post([this, cmdId, isResponse, text = ErrorArray(kind, message)] {
        if (!isResponse)
            sendEnvelope(cmdId, true, text);
        else if (m_created)
            m_module.colony().cmdCallback(0, cmdId, text.data(), text.size());
    });
}

void HostSession::onMessage(uint32_t cmdId, bool isResponse, const std::string& msg) {
    const FWColonyFuncs& colony = m_module.colony();
    FW_RESULT result = isResponse ? colony.cmdCallback(0, cmdId, msg.data(), msg.size())
                                  : colony.call(0, cmdId, msg.data(), msg.size());
    // A failed command is answered here so that the page does not wait for it. A failure to take
    // an answer is dropped, as there is no command to reply to.
    if (result != FW_SUCCESS && !isResponse)
        sendEnvelope(cmdId, true, ErrorArray("exception", "The module failed the command"));
}

Json::Value HostSession::pluginInfo() {
    const FWColonyFuncs& colony = m_module.colony();
    size_t length = 0;
    // Asks for the length only, so its result is ignored. With 300 bytes of information it sets
    // length to 300, and the second call then finds a buffer that just fits.
    colony.getPluginInfo(nullptr, &length);
    std::string text(length, '\0');
    if (colony.getPluginInfo(&text[0], &length) != FW_SUCCESS)
        throw std::runtime_error("The module gave no plug-in information");
    std::optional<Json::Value> info = ParseJsonText(text);
    if (!info || !info->isObject()) throw std::runtime_error("Malformed plug-in information");
    return *info;
}

void HostSession::onControl(const Json::Value& control) {
    const std::string cmd = control["cmd"].asString();
    Json::Value answer(Json::objectValue);
    try {
        if (cmd == "list") {
            answer["status"] = "success";
            // A list needs no create first; append turns the missing member into an array.
            answer["list"].append(pluginInfo());
        } else if (cmd == "create") {
            Json::Value info = pluginInfo();
            const Json::Value& mimetype = control["mimetype"];
            const Json::Value& origin = control["origin"];
            bool known = false;
            // A missing or non-string mimetype equals no string in the list and is refused as
            // unknown.
            for (const Json::Value& type : info["mimetypes"]) known |= type == mimetype;
            if (!known) return sendControlError("Unknown MIME type");
            // Compared as exact text: a trailing slash makes another origin.
            if (!origin.isString() || !m_origins.count(origin.asString()))
                return sendControlError("The origin is not allowed");
            if (m_created && m_origin != origin.asString())
                return sendControlError("This port serves another origin");
            // Reached after every check, so a refused create changes nothing. No call creates
            // anything in the module here: the port is bound to its origin, and a repeated create
            // from that origin succeeds again.
            m_created = true;
            m_origin = origin.asString();
            answer["status"] = "success";
            answer["plugin"] = info["name"];
        } else if (cmd == "destroy") {
            // The port stays created and bound to its origin, so envelopes are still served
            // afterwards.
            if (m_created) m_module.colony().destroyAll(0);
            answer["status"] = "success";
        } else {
            return sendControlError("Unknown command " + cmd);
        }
    } catch (const std::exception& e) {
        return sendControlError(e.what());
    }
    sendControl(answer);
}

void HostSession::sendControl(const Json::Value& answer) { m_writer.write(JsonText(answer)); }

void HostSession::sendControlError(const std::string& message) {
    Json::Value answer(Json::objectValue);
    answer["status"] = "error";
    answer["message"] = message;
    sendControl(answer);
}

void HostSession::sendEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg) {
    ForEachEnvelope(cmdId, isResponse, msg,
                    [this](const std::string& frame) { m_writer.write(frame); });
}

void HostSession::sendEnvelope(uint32_t cmdId, bool isResponse, const TextSource& msg) {
    ForEachEnvelope(cmdId, isResponse, msg,
                    [this](const std::string& frame) { m_writer.write(frame); });
}

namespace {
// Keeps only the pointer, so the source must be used before the module's call returns. The text is
// asked for twice, to count and to write, and must be the same both times.
TextSource SourceOf(const FWText* msg) {
    return [msg](const TextSink& sink) {
        msg->write(
            msg,
            [](void* ctx, const char* text, size_t length) {
                (*static_cast<const TextSink*>(ctx))(std::string_view(text, length));
            },
            const_cast<TextSink*>(&sink));
    };
}
}  // namespace

// Runs on the module's calling thread, without the loop. Success means the frames were handed to
// the writer, which drops them once a write has failed.
FW_RESULT HostSession::HostCall(FW_INST, uint32_t cmdId, const FWText* msg) {
    if (!g_session) return FW_ERR_SHUTTING_DOWN;
    if (!msg || !msg->write) return FW_ERR_INVALID_PARAM;
    g_session->sendEnvelope(cmdId, false, SourceOf(msg));
    return FW_SUCCESS;
}

FW_RESULT HostSession::HostCmdCallback(FW_INST, uint32_t cmdId, const FWText* msg) {
    if (!g_session) return FW_ERR_SHUTTING_DOWN;
    if (!msg || !msg->write) return FW_ERR_INVALID_PARAM;
    g_session->sendEnvelope(cmdId, true, SourceOf(msg));
    return FW_SUCCESS;
}

// The loop outlives the session's use of the module; after the drain calls run at once.
void HostSession::HostDoAsyncCall(void (*func)(void*), void* data) {
    if (g_loop)
        g_loop->postCall(func, data);
    else
        func(data);
}

// Refused off the main thread. While it waits, other queued frames are handled too, so the colony
// can be entered again before this returns. 0 also means that the loop stopped before done() held.
int HostSession::HostRunNestedLoop(int (*done)(void*), void* ctx) {
    if (!g_loop || !g_loop->isMainThread()) return 0;
    return g_loop->runUntil([&] { return done(ctx) != 0; }) ? 1 : 0;
}

int HostSession::HostIsMainThread() { return g_loop && g_loop->isMainThread() ? 1 : 0; }

}  // namespace firewyrm
