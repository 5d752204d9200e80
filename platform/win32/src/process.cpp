/*
 * Maps process and thread ids, sleeping and memory wiping onto Linux calls.
 */
#include <windows.h>

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) ::pause();
    }
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remaining time
    // back, so the loop resumes there.
    timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                  static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // A signal handler interrupts nanosleep; Windows' Sleep is not cut short.
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
    // Unlike memset, this is not optimised away when the memory is unused afterwards.
    if (ptr && cnt) ::explicit_bzero(ptr, cnt);
    return ptr;
}
