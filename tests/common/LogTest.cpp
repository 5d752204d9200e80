/*
 * Writes records through the logging macro and through plain Boost loggers, then reads back the
 * lines that a capture object collected. Each line is split into thread, time, severity and
 * message, and these are compared with values the test takes itself. Other tests check which
 * records the filter lets through and that setting up logging again adds no second copy of a line.
 * A capture has to exist before the record is written, and a writing worker is joined before the
 * lines are read.
 */
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "common/Log.h"

namespace {

using qz::LogLevel;
using qztest::LogCapture;
using qztest::ParseLine;

// The precise clock, as the log's time stamp reads it: time() reads a coarse clock that lags
// it by up to a tick, so at a second's boundary it would give the second before the record's.
std::string LocalTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Eight hex digits padded with zeros, as the log line writes the thread: 4660 gives "0x00001234".
std::string ThreadText(DWORD id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id));
    return text;
}

TEST(LogLineTest, ThreadTimeSeverityThenTheMessageAsWritten) {
    LogCapture capture;
    const std::string before = LocalTimeNow();
    QZ_LOG(LogLevel::error) << "first " << 42 << "\n";
    const std::string after = LocalTimeNow();

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto line = ParseLine(lines[0]);
    ASSERT_TRUE(line.valid) << lines[0];
    EXPECT_EQ(line.thread, ThreadText(GetCurrentThreadId()));
    // The texts run from year down to second with fixed widths, so comparing them as strings
    // orders them by time. The record must lie between the two readings.
    EXPECT_GE(line.time, before);
    EXPECT_LE(line.time, after);
    EXPECT_EQ(line.severity, "error");
    EXPECT_EQ(line.message, "first 42\n");
}

TEST(LogLineTest, CarriesTheWindowsIdOfTheWritingThread) {
    LogCapture capture;
    DWORD workerId = 0;
    std::thread worker([&] {
        workerId = GetCurrentThreadId();
        QZ_LOG(LogLevel::trace) << "from the worker\n";
    });
    worker.join();

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Without this check the next one would prove little: equal ids could not tell the writing
    // thread from the reading one.
    EXPECT_NE(workerId, GetCurrentThreadId());
    EXPECT_EQ(ParseLine(lines[0]).thread, ThreadText(workerId));
}

TEST(LogFilterTest, DropsDebugKeepsTraceErrorAndHigherValues) {
    struct Case {
        LogLevel level;
        const char* written;  // nullptr: no line
    };
    const Case cases[] = {
        {LogLevel::debug, nullptr},
        {LogLevel::trace, "trace"},
        {LogLevel::error, "error"},
        {static_cast<LogLevel>(5), "5"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a line from one level is not counted for the next.
        LogCapture capture;
        QZ_LOG(c.level) << "record\n";
        const auto lines = capture.Lines();
        if (c.written == nullptr) {
            EXPECT_TRUE(lines.empty()) << static_cast<int>(c.level);
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.written;
            EXPECT_EQ(ParseLine(lines[0]).severity, c.written);
        }
    }
}

TEST(LogFilterTest, DropsRecordsWithoutASeverityOfTheSystemsType) {
    LogCapture capture;
    // This logger attaches no severity at all, and the next one attaches an int. The filter looks
    // for a LogLevel, so the int 2 is not taken for a level of that value.
    boost::log::sources::logger plain;
    BOOST_LOG(plain) << "no severity\n";
    boost::log::sources::severity_logger<int> foreign;
    BOOST_LOG_SEV(foreign, 2) << "int severity\n";
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogFilterTest, DebugRecordTextIsNotBuilt) {
    LogCapture capture;
    int built = 0;
    // Counts its own calls, which shows whether the macro evaluates the streamed operands. For a
    // refused record it does not, so a debug statement must not contain side effects that the
    // program relies on.
    auto build = [&] {
        ++built;
        return "text\n";
    };
    QZ_LOG(LogLevel::debug) << build();
    EXPECT_EQ(built, 0);
    QZ_LOG(LogLevel::trace) << build();
    EXPECT_EQ(built, 1);
}

TEST(LogSetUpTest, RepeatedSetUpStillWritesOneLinePerRecord) {
    // If every set-up added another sink, the record below would come out several times. The call
    // on a second thread shows that the guard is not per thread.
    for (int i = 0; i < 5; ++i) qz::InitLogging();
    std::thread([] { qz::InitLogging(); }).join();
    LogCapture capture;
    QZ_LOG(LogLevel::error) << "once\n";
    EXPECT_EQ(capture.Lines().size(), 1u);
}

}  // namespace
