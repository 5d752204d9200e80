// The Boost.Log set-up lives here alone: it is slow to compile.
#include "common/Log.h"

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

namespace logging = boost::log;

namespace {

// Hands each formatted line to the debugger in one call.
class DebugOutputBackend
    : public logging::sinks::basic_formatted_sink_backend<char,
                                                          logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view&, const string_type& line) {
        OutputDebugStringA(line.c_str());
    }
};

void FormatLine(const logging::record_view& record, logging::formatting_ostream& out) {
    // The Windows thread id, not Boost's own thread attribute (a 64-bit pthread value).
    char thread[16] = "";
    if (auto id = logging::extract<DWORD>("ThreadID", record)) {
        std::snprintf(thread, sizeof thread, "0x%08x", static_cast<unsigned>(*id));
    }
    char time[32] = "";
    if (auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) {
        if (!stamp->is_special()) {
            const std::tm parts = boost::posix_time::to_tm(*stamp);
            std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &parts);
        }
    }
    out << '[' << thread << "][" << time << "][";
    if (auto level = logging::extract<qz::LogLevel>("Severity", record)) out << *level;
    out << ']';
    if (auto message = logging::extract<std::string>("Message", record)) out << *message;
}

void SetUpLogging() {
    // Never released: detached workers may still log while the process exits, after Boost's
    // own reference to the core (and with it the sink) would be gone.
    static const boost::shared_ptr<logging::core>& core =
        *new boost::shared_ptr<logging::core>(logging::core::get());
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("ProcessID",
                               logging::attributes::constant<DWORD>(GetCurrentProcessId()));
    core->add_global_attribute("ThreadID", logging::attributes::make_function(&GetCurrentThreadId));
    core->set_filter(&qz::LogFilter);

    using Sink = logging::sinks::synchronous_sink<DebugOutputBackend>;
    auto sink = boost::make_shared<Sink>();
    sink->set_formatter(&FormatLine);
    core->add_sink(sink);
}

}  // namespace

namespace qz {

std::ostream& operator<<(std::ostream& out, LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return out << "debug";
        case LogLevel::trace:
            return out << "trace";
        case LogLevel::error:
            return out << "error";
    }
    return out << static_cast<int>(level);
}

Logger& GetLogger() {
    // Never destroyed, for the same reason as the core.
    static Logger& logger = *new Logger;
    InitLogging();
    return logger;
}

void InitLogging() {
    static std::once_flag once;
    std::call_once(once, SetUpLogging);
}

bool LogFilter(const boost::log::attribute_value_set& attributes) {
    const auto level = logging::extract<LogLevel>("Severity", attributes);
    return level && static_cast<int>(*level) >= static_cast<int>(LogLevel::trace);
}

}  // namespace qz
