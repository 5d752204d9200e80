// TesmarBrowserPluginHost: the native-messaging host through which a browser extension
// reaches the plug-in module lying beside it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "HostSession.h"
#include "WyrmModule.h"

namespace {

std::string ExecutableDirectory() {
    std::vector<char> path(4096);
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) throw std::runtime_error("Cannot find the host's own path");
    std::string exe(path.data(), static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

}  // namespace

int main() {
    // A browser that closes the port must not kill the host in the middle of a write.
    signal(SIGPIPE, SIG_IGN);
    try {
        const std::string dir = ExecutableDirectory();
        firewyrm::WyrmModule module(dir + "/npTesmarBrowserPlugin.so");
        firewyrm::HostSession session(
            module, firewyrm::ReadOrigins(dir + "/TesmarBrowserPluginHost.origins"), STDIN_FILENO,
            STDOUT_FILENO);
        session.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TesmarBrowserPluginHost: %s\n", e.what());
        return 1;
    }
    return 0;
}
