// The provider table of the platform root is kept between calls: every change of its file
// must still be seen, by one thread and by many at once.

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two tables of the same length, one type each.
const std::string kTableA = "[type 90]\nprovider = Provider A\n";
const std::string kTableB = "[type 91]\nprovider = Provider B\n";
// The built-in table's first type.
constexpr DWORD kDefaultFirst = PROV_RSA_AES;

class ProviderTable : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tesmar-table-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("TESMAR_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TESMAR_PLATFORM_ROOT");
        std::remove(Table().c_str());
        std::remove((Table() + ".new").c_str());
        ::rmdir(root_.c_str());
    }

    std::string Table() const { return root_ + "/providers.conf"; }

    // Written over the file in place, as an editor that keeps the file does.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Modified an hour ago (minus seconds): a table that old is one the platform keeps.
    static void Age(const std::string& path, time_t seconds = 0) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600 - seconds;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The types the platform enumerates now.
    static std::vector<DWORD> Types() {
        std::vector<DWORD> types;
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!CryptEnumProviderTypesW(index, nullptr, 0, &type, nullptr, &size)) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                return types;
            }
            types.push_back(type);
        }
    }

    std::string root_;
};

TEST_F(ProviderTable, EveryChangeOfTheFileIsSeen) {
    struct Case {
        const char* change;
        std::function<void(const std::string& path)> apply;
        DWORD first;  // the first type afterwards
    } const cases[] = {
        {"rewritten in place, same size", [](const std::string& path) { Write(path, kTableB); },
         91},
        {"rewritten in place, same size, dated back",
         [](const std::string& path) {
             Write(path, kTableB);
             Age(path, 60);
         },
         91},
        {"replaced by another file of the same size and time",
         [](const std::string& path) {
             Write(path + ".new", kTableB);
             Age(path + ".new");
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         91},
        {"rewritten longer",
         [](const std::string& path) {
             Write(path, kTableB + "[type 92]\nprovider = Provider C\n");
             Age(path);
         },
         91},
        {"removed", [](const std::string& path) { std::remove(path.c_str()); }, kDefaultFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        Write(Table(), kTableA);
        Age(Table());
        ASSERT_EQ(Types(), std::vector<DWORD>{90});
        ASSERT_EQ(Types(), std::vector<DWORD>{90});  // now from what was kept
        c.apply(Table());
        const std::vector<DWORD> types = Types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), c.first);
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(
            CryptAcquireContextW(&provider, nullptr, nullptr, c.first, CRYPT_VERIFYCONTEXT));
        if (provider != 0) CryptReleaseContext(provider, 0);
        EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, 90, CRYPT_VERIFYCONTEXT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));
    }
}

// Workers enumerate and open provider types while the table is replaced again and again,
// each version settled (old) so that it is the one kept: every answer comes from one whole
// version of the table.
TEST_F(ProviderTable, WorkersSeeWholeVersionsWhileTheTableChanges) {
    Write(Table(), kTableA);
    Age(Table());
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            while (!done.load()) {
                DWORD type = 0, size = 0;
                if (!CryptEnumProviderTypesW(0, nullptr, 0, &type, nullptr, &size) ||
                    (type != 90 && type != 91)) {
                    ++wrong;
                    continue;
                }
                HCRYPTPROV provider = 0;
                // The table may have changed since: the other type is then the one there.
                if (CryptAcquireContextW(&provider, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) {
                    DWORD got = 0, length = sizeof got;
                    if (!CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&got),
                                           &length, 0) ||
                        got != type)
                        ++wrong;
                    CryptReleaseContext(provider, 0);
                } else if (GetLastError() != static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF)) {
                    ++wrong;
                }
            }
        });
    }
    for (int version = 1; version <= 200; ++version) {
        const std::string next = Table() + ".new";
        Write(next, version % 2 ? kTableB : kTableA);
        Age(next, version);
        ASSERT_EQ(std::rename(next.c_str(), Table().c_str()), 0);
        EXPECT_EQ(Types(), std::vector<DWORD>{version % 2 ? 91u : 90u});
    }
    done = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
