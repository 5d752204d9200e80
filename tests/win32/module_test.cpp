#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <climits>
#include <gnu/libc-version.h>

#include <cstring>
#include <string>

namespace {

std::wstring fileName(HMODULE module) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::wstring exePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return std::wstring(buf, buf + n);
}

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
}

TEST(Module, Failures) {
    HMODULE module = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(0, L"name", &module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(module, nullptr);

    WCHAR buf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x10), buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    WCHAR small[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), exePath().substr(0, 3));
}

}  // namespace
