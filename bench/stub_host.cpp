// A native-messaging host that speaks the FireWyrm road as the plug-in's host does and does
// no work, so that a page can time the browser's own transit: a member call with a callback
// object gets the host's answer shape (the call's answer, then per progress report an Enum
// and a progress call of the callback, each waited for, then its success with a text of the
// size asked, then RelObj). The plug-in object's New parameters say the sizes:
//   TesmarPlugin.create({params: {reports: 1601, result: 139812400}})
// The browser benchmark installs it in place of the plug-in's host for a while; it is no
// part of the plug-in.
#include <signal.h>

#include <cstring>
#include <deque>
#include <map>

#include <json/json.h>

#include "Envelope.h"

namespace {

using namespace bench;

// A frame to the browser stays under 1 MiB, like the host's.
const size_t kPieceBytes = 1024 * 1024 - 128;
// Longer messages are kept as their head and tail only: the stub reads no data.
const size_t kKeepWhole = 1024 * 1024;
const size_t kKeepEnds = 4096;

struct Message {
    uint32_t cmdId = 0;
    bool isCommand = false;
    bool whole = true;
    std::string text;  // the whole text, or its head
    std::string tail;
};

struct Command {
    uint32_t cmdId = 0;
    std::string verb, member;
    uint32_t spawn = 0, obj = 0;
    bool hasCallback = false;
    uint32_t callback = 0;
    Json::Value all;  // small commands only
};

bool ParseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Command Read(const Message& m) {
    Command c;
    c.cmdId = m.cmdId;
    if (m.whole) {
        if (!ParseJson(m.text, c.all) || !c.all.isArray()) return c;
        const auto number = [](const Json::Value& v) { return v.isUInt() ? v.asUInt() : 0u; };
        c.verb = c.all[0].isString() ? c.all[0].asString() : "";
        if (c.verb == "New") return c;
        c.spawn = number(c.all[1]);
        c.obj = number(c.all[2]);
        c.member = c.all[3].isString() ? c.all[3].asString() : "";
        for (const Json::Value& arg : c.all[4]) {
            if (arg.isObject() && arg["$type"] == "ref" && arg["data"].isArray()) {
                c.hasCallback = true;
                c.callback = number(arg["data"][1]);
            }
        }
        return c;
    }
    // The page client's text of a large call: JSON.stringify of its command array, of which
    // the head names the call and the tail holds the callback object.
    try {
        detail::Scanner head(m.text);
        head.expect('[');
        head.string(c.verb);
        head.expect(',');
        c.spawn = static_cast<uint32_t>(head.number());
        head.expect(',');
        c.obj = static_cast<uint32_t>(head.number());
        head.expect(',');
        head.string(c.member);
        const std::string ref = "{\"$type\":\"ref\",\"data\":[";
        const size_t at = m.tail.rfind(ref);
        if (at != std::string::npos) {
            detail::Scanner tail(std::string_view(m.tail).substr(at + ref.size()));
            tail.number();
            tail.expect(',');
            c.callback = static_cast<uint32_t>(tail.number());
            c.hasCallback = true;
        }
    } catch (const std::runtime_error&) {
        c.verb.clear();
    }
    return c;
}

class Stub {
public:
    Stub() : pipe_(0, 1) {}

    void run() {
        for (;;) {
            while (!calls_.empty()) {
                Command c = std::move(calls_.front());
                calls_.pop_front();
                perform(c);
            }
            Message m;
            if (!next(m)) return;
            if (m.isCommand) take(Read(m));
        }
    }

private:
    // The next whole message; control messages are answered on the way.
    bool next(Message& out) {
        std::string frame;
        while (pipe_.read(frame)) {
            Envelope e = ReadEnvelope(frame);
            if (!e.hasCmdId) {
                control(frame);
                continue;
            }
            auto key = std::make_pair(e.isCommand, e.cmdId);
            Message& m = partial_[key];
            m.cmdId = e.cmdId;
            m.isCommand = e.isCommand;
            if (m.whole && m.text.size() + e.msg.size() <= kKeepWhole) {
                m.text += e.msg;
            } else {
                if (m.whole) {
                    m.tail = m.text;
                    m.text.resize(std::min(m.text.size(), kKeepEnds));
                    m.whole = false;
                }
                const size_t keep = std::min(e.msg.size(), kKeepEnds);
                m.tail.append(e.msg, e.msg.size() - keep, keep);
                if (m.tail.size() > kKeepEnds) m.tail.erase(0, m.tail.size() - kKeepEnds);
            }
            if (e.index != e.count) continue;
            out = std::move(m);
            partial_.erase(key);
            return true;
        }
        return false;
    }

    void control(const std::string& frame) {
        Json::Value request, answer;
        ParseJson(frame, request);
        answer["status"] = "success";
        if (request["cmd"] == "create") answer["plugin"] = "TesmarBrowserPlugin";
        pipe_.write(JsonText(answer));
    }

    void send(uint32_t cmdId, bool isCommand, const std::string& text) {
        ForEachEnvelope(cmdId, isCommand, text, kPieceBytes,
                        [this](const std::string& f) { pipe_.write(f); });
    }
    void answer(uint32_t cmdId, const Json::Value& value) {
        Json::Value a(Json::arrayValue);
        a.append("success");
        a.append(value);
        send(cmdId, false, JsonText(a));
    }

    // A page command: member calls wait for the main loop, the rest is answered at once.
    void take(Command c) {
        if (c.verb == "New") {
            const Json::Value& params = c.all[2];
            reports_ = params["reports"].isUInt() ? params["reports"].asUInt() : 0;
            prepare(params["result"].isUInt64() ? params["result"].asUInt64() : 0);
            answer(c.cmdId, 1);
        } else if (c.verb == "Invoke" && c.hasCallback) {
            answer(c.cmdId, Json::Value());
            calls_.push_back(std::move(c));
        } else {
            answer(c.cmdId, Json::Value());
        }
    }

    // A call of the page's object, waited for like the host's synchronous calls.
    void call(const Json::Value& command) {
        const uint32_t id = nextId_++;
        send(id, true, JsonText(command));
        Message m;
        while (next(m)) {
            if (!m.isCommand && m.cmdId == id) return;
            if (m.isCommand) take(Read(m));
        }
    }

    Json::Value command(const char* verb, const Command& c) {
        Json::Value v(Json::arrayValue);
        v.append(verb);
        v.append(c.spawn);
        v.append(c.callback);
        return v;
    }

    void perform(const Command& c) {
        for (uint32_t k = 0; k < reports_; ++k) {
            call(command("Enum", c));
            Json::Value progress = command("Invoke", c);
            progress.append("progress");
            progress.append(Json::arrayValue)
                .append(std::to_string(k + 1 == reports_ ? 100 : k * 100 / reports_));
            call(progress);
        }
        // The ids in the blanks left for them.
        const std::string ids = std::to_string(c.spawn) + "," + std::to_string(c.callback);
        success_.replace(kIdsAt, kIdsWidth, std::string(kIdsWidth - ids.size(), ' ') + ids);
        send(nextId_++, true, success_);
        send(nextId_++, true, JsonText(command("RelObj", c)));
    }

    // The success call's text, made before any call so that a call's time has none of it:
    // JSON allows the blanks in front of the ids.
    static constexpr size_t kIdsAt = 10, kIdsWidth = 24;
    void prepare(uint64_t size) {
        static const char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        success_ = "[\"Invoke\"," + std::string(kIdsWidth, ' ') + ",\"success\",[\"";
        const size_t at = success_.size();
        success_.reserve(at + size + 3);
        success_.resize(at + size);
        for (size_t i = 0; i < size; i += 64)
            std::memcpy(&success_[at + i], kAlphabet, std::min<size_t>(64, size - i));
        success_ += "\"]]";
    }

    FramePipe pipe_;
    std::map<std::pair<bool, uint32_t>, Message> partial_;
    std::deque<Command> calls_;
    uint32_t nextId_ = 1;
    uint32_t reports_ = 0;
    std::string success_;
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    try {
        Stub().run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stub host: %s\n", e.what());
        return 1;
    }
    return 0;
}
