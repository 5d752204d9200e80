/*
 * Checks where debug strings go: to the installed listener, or to standard error as one line per
 * call when there is none. The listener is shared by the whole process, so the DebugOutput fixture
 * clears it after each test. StderrCapture redirects the descriptor itself, and so catches output
 * however it is written. The threaded tests build recognisable lines with LineOf and compare
 * everything received with everything sent, which shows lost, doubled or mixed lines.
 */
#include <windows.h>
#include <debug_output.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tesmar::win32::SetDebugOutputListener;

// Sends file descriptor 2 to a temporary file for the capture's lifetime.
class StderrCapture {
public:
    // The original descriptor must be duplicated before dup2 replaces it, or there would be
    // nothing to go back to.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        Restore();
        std::fclose(file_);
    }
    // Ends the capture before reading, so later failure messages reach the real standard error.
    // The rewind is needed because the descriptor shares its file position with file_, which the
    // writes have left at the end.
    std::string Text() {
        Restore();
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        return text;
    }

private:
    // Both Text and the destructor call this; the -1 in saved_ turns the second call into a no-op.
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

class DebugOutput : public ::testing::Test {
protected:
    // The listeners refer to locals of the test body, which no longer exist at this point, so none
    // may stay installed.
    void TearDown() override { SetDebugOutputListener({}); }
};

TEST_F(DebugOutput, ListenerReceivesExactlyWhatWasPassed) {
    std::vector<std::string> received;
    SetDebugOutputListener([&](const char* text) { received.emplace_back(text); });
    OutputDebugStringA("plain");
    OutputDebugStringA("ends in a newline\n");
    OutputDebugStringA("");
    OutputDebugStringA("\xDF\xE9");  // Windows-1251 bytes pass untouched
    OutputDebugStringW(L"\u042F \U0001F600");
    // A surrogate without its partner has no UTF-8 form and arrives as U+FFFD, the bytes EF BF BD.
    OutputDebugStringW(L"lone \xD800 surrogate");
    const std::vector<std::string> expected = {
        "plain",    "ends in a newline\n",       "",
        "\xDF\xE9", "\xD0\xAF \xF0\x9F\x98\x80", "lone \xEF\xBF\xBD surrogate"};
    EXPECT_EQ(received, expected);
}

TEST_F(DebugOutput, WithoutListenerEachCallIsOneStderrLine) {
    std::vector<std::string> received;
    SetDebugOutputListener([&](const char* text) { received.emplace_back(text); });
    SetDebugOutputListener({});
    StderrCapture capture;
    OutputDebugStringA("first");
    // A newline is added only where the text lacks one, so this call leaves no blank line.
    OutputDebugStringA("second\n");
    OutputDebugStringW(L"\u042F");
    EXPECT_EQ(capture.Text(), "first\nsecond\n\xD0\xAF\n");
    EXPECT_TRUE(received.empty());
}

std::string LineOf(int thread, int index) {
    std::ostringstream line;
    // The long run of one letter per thread, a for thread 0 and b for thread 1, makes a mixture of
    // two writers' output visible.
    line << "thread " << thread << " line " << index << ' ' << std::string(700, 'a' + thread);
    return line.str();
}

TEST_F(DebugOutput, ConcurrentStderrLinesStayWhole) {
    constexpr int kThreads = 8, kLines = 200;
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) expected.insert(LineOf(t, i));
    }
    StderrCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) OutputDebugStringA(LineOf(t, i).c_str());
        });
    }
    for (std::thread& w : writers) w.join();
    std::istringstream text(capture.Text());
    // A multiset, so that a line written twice is noticed as well.
    std::multiset<std::string> seen;
    for (std::string line; std::getline(text, line);) seen.insert(line);
    EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST_F(DebugOutput, ListenerSwappedWhileThreadsWrite) {
    constexpr int kThreads = 6, kLines = 300;
    // Unguarded on purpose: the serialisation of calls is what keeps them consistent.
    std::vector<std::string> first, second;
    const auto toFirst = [&](const char* text) { first.emplace_back(text); };
    const auto toSecond = [&](const char* text) { second.emplace_back(text); };
    SetDebugOutputListener(toFirst);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &running] {
            for (int i = 0; i < kLines; ++i) OutputDebugStringA(LineOf(t, i).c_str());
            --running;
        });
    }
    // Keeps swapping until the last writer has counted itself out. It begins with the second
    // listener because the first is already installed.
    for (bool useSecond = true; running > 0; useSecond = !useSecond) {
        if (useSecond) {
            SetDebugOutputListener(toSecond);
        } else {
            SetDebugOutputListener(toFirst);
        }
    }
    for (std::thread& w : writers) w.join();
    SetDebugOutputListener({});

    std::multiset<std::string> seen(first.begin(), first.end());
    seen.insert(second.begin(), second.end());
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) expected.insert(LineOf(t, i));
    }
    EXPECT_EQ(seen, expected);
    // Each writer's lines reach the listeners in the order written.
    std::map<int, int> next;
    for (const std::vector<std::string>* sink : {&first, &second}) {
        // Each sink is checked on its own: one writer's indexes may have gaps there, filled by the
        // other sink, but must rise. Storing index + 1 lets the map's default of 0 admit index 0.
        next.clear();
        for (const std::string& line : *sink) {
            int thread = 0, index = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &index), 2);
            EXPECT_GT(index + 1, next[thread]);
            next[thread] = index + 1;
        }
    }
}

TEST_F(DebugOutput, ListenerMayWriteDebugOutputItself) {
    std::vector<std::string> received;
    SetDebugOutputListener([&](const char* text) {
        received.emplace_back(text);
        // The size check stops the recursion after one level. The inner call comes from the thread
        // already inside the listener, so a plain non-recursive lock held around it would
        // deadlock.
        if (received.size() == 1) OutputDebugStringA("nested");
    });
    OutputDebugStringA("outer");
    EXPECT_EQ(received, (std::vector<std::string>{"outer", "nested"}));
}

}  // namespace
