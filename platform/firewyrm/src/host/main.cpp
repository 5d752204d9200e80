// TesmarBrowserPluginHost: the native-messaging host through which a browser extension
// reaches the plug-in module lying beside it.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "HostSession.h"
#include "WyrmModule.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dirent.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::string ExecutableDirectory() {
    std::vector<char> path(4096);
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) throw std::runtime_error("Cannot find the host's own path");
    std::string exe(path.data(), static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The leak check of a sanitizer build runs at exit, which the host skips. It runs only when
// the host is alone: beside a worker that is still ending, LeakSanitizer's tracer can crash.
// A worker that has sent its answer ends within moments; one still working is not waited for.
void LeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
    const auto threads = [] {
        size_t count = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(tasks))
                if (entry->d_name[0] != '.') ++count;
            closedir(tasks);
        }
        return count;
    };
    for (int i = 0; i < 50 && threads() > 1; ++i) usleep(10000);
    if (threads() == 1) __lsan_do_leak_check();
#endif
}

}  // namespace

int main() {
    // The browser starts the host in its install directory: the page's relative file names
    // resolve against the user's home instead, or "/" when there is none to be found.
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/' || chdir(home) != 0) {
        const passwd* user = getpwuid(getuid());
        if (!user || !user->pw_dir || user->pw_dir[0] != '/' || chdir(user->pw_dir) != 0) {
            if (chdir("/") != 0) {
                std::fprintf(stderr,
                             "TesmarBrowserPluginHost: cannot leave the install directory\n");
                return 1;
            }
        }
    }
    // A browser that closes the port must not kill the host in the middle of a write.
    signal(SIGPIPE, SIG_IGN);
    try {
        const std::string dir = ExecutableDirectory();
        firewyrm::WyrmModule module(dir + "/npTesmarBrowserPlugin.so");
        firewyrm::HostSession session(
            module, firewyrm::ReadOrigins(dir + "/TesmarBrowserPluginHost.origins"), STDIN_FILENO,
            STDOUT_FILENO);
        session.run();
        // Detached workers of the plug-in may still run: leave without destroying anything
        // they use (no static destructors, no exit handlers). Every frame is written by now.
        std::fflush(nullptr);
        LeakCheck();
        _exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TesmarBrowserPluginHost: %s\n", e.what());
        return 1;
    }
}
