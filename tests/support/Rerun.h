// A test that needs another process state than the suite's (another user, another locale)
// runs itself again in a child that has it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace qztest {

// Runs the current test in a child: the launcher's words before the test binary, and the
// environment with the given NAME=value entries replacing those of the same names. Reports
// the child's outcome as this test's.
inline void RerunCurrentTest(const std::vector<std::string>& launcher,
                             const std::vector<std::string>& environment, const char* how) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Everything is made before the fork: the child only calls exec.
    std::vector<std::string> words = launcher;
    words.push_back(self);
    words.push_back(filter);
    std::vector<std::string> variables = environment;
    for (char** v = environ; *v; ++v) {
        bool replaced = false;
        for (const auto& entry : environment)
            replaced |= std::strncmp(*v, entry.c_str(), entry.find('=') + 1) == 0;
        if (!replaced) variables.emplace_back(*v);
    }
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed " << how << " (status " << status << ")";
}

// Rights on files mean nothing to root, and CI runs the suites as root. Under root: runs the
// current test as uid 65534 (the nobody account) through setpriv and returns true; the caller
// then returns. Otherwise returns false and the test goes on as it is.
inline bool RerunAsOrdinaryUser() {
    if (geteuid() != 0) return false;
    RerunCurrentTest({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {},
                     "as uid 65534");
    return true;
}

}  // namespace qztest
