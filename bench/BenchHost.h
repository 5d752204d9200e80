// The FireWyrm host process as the benchmarks drive it: started in a fresh directory beside
// the module, fed and read in the frames and pieces the extension and the page client use.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "WyrmText.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kOrigin[] = "http://127.0.0.1:8080";
const size_t kPiece = 512 * 1024;

// The driver reads and writes JSON the host's way, so that its own share of the time is small.
std::string Text(const Json::Value& v) { return firewyrm::WriteJson(v); }

Json::Value Parse(const std::string& text) {
    Json::Value v;
    if (firewyrm::ReadJson(text, v, 64, SIZE_MAX) != firewyrm::ReadResult::Read)
        throw std::runtime_error("bad JSON from the host");
    return v;
}

class Host {
public:
    Host() {
        char pattern[] = "/tmp/fwbench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        try {
            fs::copy_file(FIREWYRM_HOST_PATH, m_dir + "/TesmarBrowserPluginHost");
            fs::copy_file(FIREWYRM_MODULE_PATH, m_dir + "/npTesmarBrowserPlugin.so");
        } catch (...) {
            fs::remove_all(m_dir);
            throw;
        }
        std::ofstream(m_dir + "/TesmarBrowserPluginHost.origins") << kOrigin << "\n";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string exe = m_dir + "/TesmarBrowserPluginHost";
        char* argv[] = {&exe[0], nullptr};
        if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, environ))
            throw std::runtime_error("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Host() {
        close(m_in);
        waitpid(m_pid, nullptr, 0);
        close(m_out);
        fs::remove_all(m_dir);
    }

    void frame(const std::string& json) {
        uint32_t n = static_cast<uint32_t>(json.size());
        write(reinterpret_cast<const char*>(&n), 4);
        write(json.data(), json.size());
    }
    std::string frame() {
        uint32_t n = 0;
        read(reinterpret_cast<char*>(&n), 4);
        std::string s(n, '\0');
        read(&s[0], n);
        return s;
    }

    // A command ("cmd") or an answer ("resp") in the page client's pieces.
    void send(uint32_t cmdId, const char* type, const std::string& text) {
        size_t count = std::max<size_t>(1, (text.size() + kPiece - 1) / kPiece);
        for (size_t k = 0; k < count; ++k) {
            Json::Value env;
            env["cmdId"] = cmdId;
            env["type"] = type;
            env["colonyId"] = 0;
            env["c"] = static_cast<Json::UInt>(count);
            env["n"] = static_cast<Json::UInt>(k + 1);
            env["msg"] = text.substr(k * kPiece, kPiece);
            frame(Text(env));
        }
    }

    // The next whole message: its pieces joined.
    struct Message {
        uint32_t cmdId = 0;
        bool isCommand = false;
        std::string text;
    };
    Message receive() {
        std::string joined;
        for (;;) {
            Json::Value env = Parse(frame());
            joined += env["msg"].asString();
            if (env["n"] == env["c"])
                return {env["cmdId"].asUInt(), env["type"] == "cmd", std::move(joined)};
        }
    }

    // The host's peak resident memory so far, in bytes.
    size_t peakMemory() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
        throw std::runtime_error("no VmHWM for the host");
    }

    // An allowed create and New, as command 1; the spawn id.
    uint32_t start() {
        Json::Value create;
        create["cmd"] = "create";
        create["mimetype"] = "application/x-TesmarBrowserPlugin";
        create["origin"] = kOrigin;
        frame(Text(create));
        frame();
        Json::Value newCmd(Json::arrayValue);
        newCmd.append("New");
        newCmd.append("application/x-TesmarBrowserPlugin");
        newCmd.append(Json::Value(Json::objectValue));
        return Parse(call(1, newCmd))[1].asUInt();
    }

    // A command in the page client's pieces; the joined text of its answer.
    std::string call(uint32_t cmdId, const Json::Value& command) {
        send(cmdId, "cmd", Text(command));
        for (;;) {
            Message m = receive();
            if (!m.isCommand && m.cmdId == cmdId) return m.text;
        }
    }

private:
    void write(const char* p, size_t n) {
        while (n) {
            ssize_t k = ::write(m_in, p, n);
            if (k <= 0) throw std::runtime_error("host input closed");
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    void read(char* p, size_t n) {
        while (n) {
            ssize_t k = ::read(m_out, p, n);
            if (k <= 0) throw std::runtime_error("host output closed");
            p += k;
            n -= static_cast<size_t>(k);
        }
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
};

}  // namespace bench
