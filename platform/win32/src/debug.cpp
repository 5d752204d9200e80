#include <windows.h>
#include <debug_output.h>

#include "unicode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

using tesmar::win32::DebugOutputListener;

struct DebugOutput {
    // Recursive, so that a listener that writes debug output itself does not deadlock.
    std::recursive_mutex mutex;
    std::shared_ptr<const DebugOutputListener> listener;
};

DebugOutput& State() {
    // Never destroyed: threads and loggers may still write during static destruction.
    static DebugOutput* const state = new DebugOutput;
    return *state;
}

// One write(2) per line, so that a line reaches the file whole.
void WriteStderrLine(const char* text) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

void Emit(const char* text) {
    DebugOutput& state = State();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    // A copy keeps the listener alive should it replace itself while running.
    const std::shared_ptr<const DebugOutputListener> listener = state.listener;
    if (listener) {
        (*listener)(text);
    } else {
        WriteStderrLine(text);
    }
}

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    Emit(lpOutputString);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    const std::string utf8 =
        tesmar::win32::detail::WideToUtf8(lpOutputString, std::wcslen(lpOutputString));
    Emit(utf8.c_str());
}

namespace tesmar::win32 {

void SetDebugOutputListener(DebugOutputListener listener) {
    std::shared_ptr<const DebugOutputListener> next;
    if (listener) next = std::make_shared<const DebugOutputListener>(std::move(listener));
    DebugOutput& state = State();
    // Taking the lock waits for a call in progress, so the old listener is done when we return.
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.listener.swap(next);
}

}  // namespace tesmar::win32
