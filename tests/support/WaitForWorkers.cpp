// The plug-in's workers are detached threads that end on their own after their last report.
// A test binary must not exit while one is still finishing, or the static objects it uses
// (the logger, the loaded module's) are destroyed under it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// ThreadSanitizer runs a background thread of its own.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kOwnThreads = 2;
#else
constexpr size_t kOwnThreads = 1;
#endif

class WaitForWorkers : public ::testing::Environment {
public:
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ThreadCount() > kOwnThreads && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

::testing::Environment* const kWaitForWorkers =
    ::testing::AddGlobalTestEnvironment(new WaitForWorkers);

}  // namespace
