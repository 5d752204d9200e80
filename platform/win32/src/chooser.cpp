#include "chooser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tesmar::win32::detail {

namespace {

bool HasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::vector<std::string> ChooserCommand(const std::string& kind,
                                        const std::vector<std::string>& zenityArguments) {
    if (const char* program = std::getenv("TESMAR_DIALOG"); program && *program)
        return {program, kind};
    if (!HasDisplay() || zenityArguments.empty()) return {};
    std::string zenity = FindOnPath("zenity");
    if (zenity.empty()) return {};
    std::vector<std::string> argv{zenity};
    argv.insert(argv.end(), zenityArguments.begin(), zenityArguments.end());
    return argv;
}

ChooserResult RunChooser(const std::vector<std::string>& argv, const std::string& input) {
    ChooserResult result;
    if (argv.empty()) return result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }

    // A chooser that exits without reading its input must not kill us with SIGPIPE: block
    // it on this thread and take a pending one back afterwards.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool brokenPipe = false;

    // Feed and drain at once, so that neither side can block the other on a full pipe.
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        int n = poll(fds, inFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = (fds[1].revents & POLLOUT)
                            ? write(inFd, input.data() + written, input.size() - written)
                            : -1;
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno == EPIPE) brokenPipe = true;
            if (w < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r > 0) {
                result.output.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                break;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    if (brokenPipe) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ran = true;
    return result;
}

}  // namespace tesmar::win32::detail
