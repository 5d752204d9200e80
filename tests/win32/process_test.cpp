/*
 * Checks that the process id is the kernel's pid, and that a thread's id repeats across calls but
 * differs between threads.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

TEST(Process, IdIsThePid) { EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid())); }

TEST(Process, ThreadIdsAreStableAndDistinct) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD first = 0, second = 0;
    std::thread other([&] {
        first = GetCurrentThreadId();
        second = GetCurrentThreadId();
    });
    // The join makes both ids written by the thread visible here.
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_NE(first, mine);
    // The main thread's kernel id is the process id.
    EXPECT_EQ(mine, GetCurrentProcessId());
}

}  // namespace
