/*
 * Checks how module handles map to file paths. An address becomes a handle through
 * GetModuleHandleExW, the handle becomes a path through GetModuleFileNameW, and the path is
 * compared with what the system reports through /proc/self/exe or realpath. Failing calls are
 * checked by their result and last error together. The last test repeats lookups while another
 * thread loads and unloads a library, in a forked child whose exit status carries the verdict
 * back.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <climits>
#include <gnu/libc-version.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The string is cut to the returned length, so a lookup that returns 0 gives an empty string.
std::wstring fileName(HMODULE module) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::wstring exePath() {
    char buf[PATH_MAX];
    // readlink writes no terminator: the count it returns is what marks the end of the path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::wstring(buf, buf + n);
}

// Its address lies inside the test executable, which is all the tests need from it.
void marker() {}

TEST(Module, HandleFromAnAddressNamesTheFileThatHoldsIt) {
    HMODULE self = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&marker), &self));
    EXPECT_EQ(fileName(self), exePath());
    EXPECT_EQ(fileName(nullptr), exePath());

    HMODULE libc = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&gnu_get_libc_version), &libc));
    EXPECT_NE(libc, self);
    EXPECT_NE(fileName(libc).find(L"libc"), std::wstring::npos);

    void* loadee = dlopen(MODULE_LOADEE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loadee, nullptr);
    HMODULE library = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(dlsym(loadee, "ModuleLoadeeMarker")),
                                   &library));
    // The expected path has its links and dot segments resolved, since MODULE_LOADEE may be
    // spelled another way.
    char real[PATH_MAX];
    ASSERT_NE(realpath(MODULE_LOADEE, real), nullptr);
    EXPECT_EQ(fileName(library), std::wstring(real, real + std::strlen(real)));
    dlclose(loadee);
}

TEST(Module, Failures) {
    // Starts non-null so that the check below shows the failed call cleared it.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(0, L"name", &module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(module, nullptr);

    WCHAR buf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x10), buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Four characters hold three of the path and the terminator: "/usr/x" would give "/us". The
    // result is the buffer size, 4, not the 3 copied.
    WCHAR small[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), exePath().substr(0, 3));
}

// Module paths asked on some threads while others load and unload libraries: the loader's
// locks are taken in both orders unless the path lookup stays out of the loader while it
// walks the module list. A deadlock would hang the process, so the work runs in a child
// that is killed when it does not finish in time.
TEST(Module, PathLookupsBesideLoadingDoNotDeadlock) {
    HMODULE self = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&marker), &self));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<bool> wrong{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i)
                    if (fileName(self) != exePath()) wrong = true;
            });
        // One loader: two would race inside the loader in ways ThreadSanitizer cannot see are
        // locked.
        threads.emplace_back([] {
            for (int i = 0; i < 4000; ++i)
                if (void* handle = dlopen(MODULE_LOADEE, RTLD_NOW | RTLD_LOCAL)) dlclose(handle);
        });
        for (auto& thread : threads) thread.join();
        // _exit ends the child without running the exit handlers it inherited from the test
        // process.
        _exit(wrong ? 2 : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 10 ms until it
    // exits or 30 seconds pass.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(child, &status, 0);
        FAIL() << "module path lookups deadlocked beside dlopen";
    }
    // A child ended by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a lookup gave a wrong path";
}

}  // namespace
