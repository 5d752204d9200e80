// Times the FireWyrm host as the extension drives it: the round trip of a small call, and a
// 64 MiB text from page to host and from host to page, in the frames the page client and the
// host use.
//   firewyrm_bench [calls] [MiB]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kOrigin[] = "http://127.0.0.1:8080";
const size_t kPiece = 512 * 1024;

// The driver reads and writes JSON the host's way, so that its own share of the time is small.
std::string Text(const Json::Value& v) { return firewyrm::WriteJson(v); }

Json::Value Parse(const std::string& text) {
    Json::Value v;
    if (!firewyrm::ReadJson(text, v, 64)) throw std::runtime_error("bad JSON from the host");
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

    // A command in the page client's pieces; the joined text of its answer.
    std::string call(uint32_t cmdId, const Json::Value& command) {
        std::string text = Text(command);
        size_t count = std::max<size_t>(1, (text.size() + kPiece - 1) / kPiece);
        for (size_t k = 0; k < count; ++k) {
            Json::Value env;
            env["cmdId"] = cmdId;
            env["type"] = "cmd";
            env["colonyId"] = 0;
            env["c"] = static_cast<Json::UInt>(count);
            env["n"] = static_cast<Json::UInt>(k + 1);
            env["msg"] = text.substr(k * kPiece, kPiece);
            frame(Text(env));
        }
        std::string answer;
        for (;;) {
            Json::Value env = Parse(frame());
            if (env["cmdId"].asUInt() != cmdId || env["type"] != "resp") continue;
            answer += env["msg"].asString();
            if (env["n"] == env["c"]) return answer;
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    try {
        Host host;
        Json::Value create;
        create["cmd"] = "create";
        create["mimetype"] = "application/x-TesmarBrowserPlugin";
        create["origin"] = kOrigin;
        host.frame(Text(create));
        host.frame();
        Json::Value newCmd(Json::arrayValue);
        newCmd.append("New");
        newCmd.append("application/x-TesmarBrowserPlugin");
        newCmd.append(Json::Value(Json::objectValue));
        uint32_t spawn = Parse(host.call(1, newCmd))[1].asUInt();
        uint32_t id = 2;

        Json::Value getVersion(Json::arrayValue);
        getVersion.append("GetP");
        getVersion.append(spawn);
        getVersion.append(0);
        getVersion.append("Version");
        std::vector<double> trips;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            host.call(id++, getVersion);
            trips.push_back(Seconds(Clock::now() - start) * 1e6);
        }
        std::sort(trips.begin(), trips.end());
        std::printf("small call (GetP Version), %d round trips: median %.1f us, 90%% %.1f us\n",
                    calls, trips[trips.size() / 2], trips[trips.size() * 9 / 10]);

        // Base64-like text, as page data travels.
        std::string text(mib * 1024 * 1024, 'A');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
        const double megabytes = static_cast<double>(text.size()) / 1e6;

        Json::Value set(Json::arrayValue);
        set.append("Invoke");
        set.append(spawn);
        set.append(0);
        set.append("setAttribute");
        Json::Value args(Json::arrayValue);
        args.append("big");
        args.append(text);
        set.append(args);
        auto start = Clock::now();
        host.call(id++, set);
        double up = Seconds(Clock::now() - start);
        std::printf("%zu MiB text page to host: %.2f s, %.0f MB/s\n", mib, up, megabytes / up);

        Json::Value get(Json::arrayValue);
        get.append("Invoke");
        get.append(spawn);
        get.append(0);
        get.append("getAttribute");
        Json::Value key(Json::arrayValue);
        key.append("big");
        get.append(key);
        start = Clock::now();
        std::string answer = host.call(id++, get);
        double down = Seconds(Clock::now() - start);
        if (Parse(answer)[1].asString() != text)
            throw std::runtime_error("the text came back changed");
        std::printf("%zu MiB text host to page: %.2f s, %.0f MB/s\n", mib, down, megabytes / down);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "firewyrm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
