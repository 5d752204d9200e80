#pragma once
// The process-wide logger. Every kept record becomes one line on the debugger output:
// [thread id][local time][severity]message

#include <ostream>

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

namespace qz {

enum class LogLevel : int { debug = 0, trace = 1, error = 2 };

// Writes the name; a value outside the enumeration is written as its number.
std::ostream& operator<<(std::ostream& out, LogLevel level);

using Logger = boost::log::sources::severity_logger_mt<LogLevel>;

// Made on first use and never destroyed; sets logging up before it returns.
Logger& GetLogger();

// Sets logging up once per process; later calls do nothing.
void InitLogging();

// Keeps records of trace severity and above; drops debug records and records without
// a severity.
bool LogFilter(const boost::log::attribute_value_set& attributes);

}  // namespace qz

// Opens a record at a severity; the streamed text is built only when the record is kept:
//   QZ_LOG(qz::LogLevel::error) << text;
#define QZ_LOG(level) BOOST_LOG_SEV(::qz::GetLogger(), (level))
