// Rights on files mean nothing to root, and CI runs the suites as root: a test of them runs
// itself again as an ordinary user (uid 65534, the nobody account).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace qztest {

// Under root: runs the current test in a child as uid 65534 through setpriv, reports the
// child's outcome and returns true; the caller then returns. Otherwise returns false and the
// test goes on as it is.
inline bool RerunAsOrdinaryUser() {
    if (geteuid() != 0) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return true;
    self[n] = '\0';
    const pid_t child = fork();
    if (child == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              self, filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed as uid 65534 (status " << status << ")";
    return true;
}

}  // namespace qztest
