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

#include "Envelope.h"
#include "WyrmText.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kOrigin[] = "http://127.0.0.1:8080";
const size_t kPiece = 512 * 1024;

// Commands and answers are read and written the host's way, so that the driver's own share of
// the time is small.
std::string Text(const Json::Value& v) { return firewyrm::WriteJson(v); }

Json::Value Parse(const std::string& text) {
    Json::Value v;
    if (firewyrm::ReadJson(text, v, 64, SIZE_MAX) != firewyrm::ReadResult::Read)
        throw std::runtime_error("bad JSON from the host");
    return v;
}

class Host {
public:
    // quiet: the host's log goes nowhere (calls that fail on purpose would fill the output).
    explicit Host(bool quiet = false) {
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
        if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string exe = m_dir + "/TesmarBrowserPluginHost";
        char* argv[] = {&exe[0], nullptr};
        if (posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, environ))
            throw std::runtime_error("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_pipe = FramePipe(m_out, m_in);
    }
    ~Host() {
        close(m_in);
        waitpid(m_pid, nullptr, 0);
        close(m_out);
        fs::remove_all(m_dir);
    }

    void frame(const std::string& json) { m_pipe.write(json); }
    std::string frame() {
        std::string s;
        if (!m_pipe.read(s)) throw std::runtime_error("host output closed");
        return s;
    }

    // A command ("cmd") or an answer ("resp") in the page client's pieces.
    void send(uint32_t cmdId, const char* type, const std::string& text) {
        ForEachEnvelope(cmdId, std::string(type) == "cmd", text, kPiece,
                        [this](const std::string& f) { frame(f); });
    }

    // The next whole message: its pieces joined.
    struct Message {
        uint32_t cmdId = 0;
        bool isCommand = false;
        std::string text;
    };
    Message receive() {
        std::string joined;
        for (bool first = true;; first = false) {
            if (!m_pipe.read(m_frame)) throw std::runtime_error("host output closed");
            Envelope env = ReadEnvelope(m_frame, &joined);
            if (first && env.count > 1) joined.reserve(env.count * m_frame.size());
            if (env.index == env.count) return {env.cmdId, env.isCommand, std::move(joined)};
        }
    }

    // Whether a frame comes within the time.
    bool readable(int milliseconds) {
        pollfd p{m_out, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }

    // The host process's peak resident size so far.
    long peakKib() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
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
    std::string m_dir;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    FramePipe m_pipe{-1, -1};
    std::string m_frame;
};

}  // namespace bench
