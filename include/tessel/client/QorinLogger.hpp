#pragma once
// The toolkit logger. Every catch ladder of the library writes exactly one
// record through QorinLogger::WriteLog for each failure it catches.
//
// Records go to a replaceable sink; the default sink writes one line per
// record to standard error, with a time stamp and the level. Applications and
// tests install their own sink with SetSink.
//
// Thread safety: WriteLog, SetSink and ResetSink may be called from any thread
// at the same time. WriteLog never throws; a sink that throws loses its record.

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace Qorin::Common::Toolkit::Log {

// Level 1: a service fault that the operation does not declare.
// Level 2: every other caught failure.
enum class LogLevel : int { Error = 1, Warning = 2 };

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string message;
  std::string failureType;  // the caught exception's type, demangled
  std::string failureText;  // its what()
  // The caught exception itself when WriteLog ran inside its catch handler,
  // so that a sink can rethrow it to test its kind.
  std::exception_ptr failure;
};

using LogSink = std::function<void(const LogRecord& record)>;

class QorinLogger {
 public:
  QorinLogger() = delete;

  // thread-safe; never throws
  static void WriteLog(const std::string& message, const std::exception& failure,
                       LogLevel level) noexcept;

  // Replaces the sink (an empty function restores the default). thread-safe
  static void SetSink(LogSink sink);
  static void ResetSink();

  // The default sink's line for a record: time stamp, level, message, failure.
  static std::string FormatRecord(const LogRecord& record);
};

}  // namespace Qorin::Common::Toolkit::Log
