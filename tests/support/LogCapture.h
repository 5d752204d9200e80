// Collects what the logger writes to the debugger output.
#pragma once

#include <debug_output.h>

#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "common/Log.h"

namespace qztest {

class LogCapture {
public:
    LogCapture() {
        qz::InitLogging();
        tesmar::win32::SetDebugOutputListener([this](const char* text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(text);
        });
    }
    ~LogCapture() { tesmar::win32::SetDebugOutputListener({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Lets debug records through while it exists, then puts the system's filter back.
class ShowDebugRecords {
public:
    ShowDebugRecords() {
        qz::InitLogging();
        boost::log::core::get()->set_filter(
            [](const boost::log::attribute_value_set&) { return true; });
    }
    ~ShowDebugRecords() { boost::log::core::get()->set_filter(&qz::LogFilter); }
    ShowDebugRecords(const ShowDebugRecords&) = delete;
    ShowDebugRecords& operator=(const ShowDebugRecords&) = delete;
};

// One line split into its pieces: [thread][time][severity]message
struct LogLine {
    std::string thread, time, severity, message;
    bool valid = false;
};

inline LogLine ParseLine(const std::string& line) {
    // A pattern such as 0x0000abcd or 2017-05-04 10:20:30: 'h' a lower-case hexadecimal
    // digit, 'd' a decimal digit, anything else itself.
    auto fits = [](const std::string& text, const char* pattern) {
        if (text.size() != std::strlen(pattern)) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool digit = c >= '0' && c <= '9';
            if (pattern[i] == 'h'   ? !(digit || (c >= 'a' && c <= 'f'))
                : pattern[i] == 'd' ? !digit
                                    : c != pattern[i]) {
                return false;
            }
        }
        return true;
    };
    LogLine parsed;
    if (line.size() < 36 || line[0] != '[' || line[11] != ']' || line[12] != '[' ||
        line[32] != ']' || line[33] != '[') {
        return parsed;
    }
    const size_t severityEnd = line.find(']', 34);
    if (severityEnd == std::string::npos) return parsed;
    parsed.thread = line.substr(1, 10);
    parsed.time = line.substr(13, 19);
    parsed.severity = line.substr(34, severityEnd - 34);
    parsed.message = line.substr(severityEnd + 1);
    parsed.valid = fits(parsed.thread, "0xhhhhhhhh") && fits(parsed.time, "dddd-dd-dd dd:dd:dd");
    return parsed;
}

}  // namespace qztest
