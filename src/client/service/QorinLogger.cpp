/*
 * Turns a caught exception into a record and passes it to the installed sink, or to standard error
 * when there is none. SetSink and WriteLog share one sink pointer under SinkMutex, so the sink can
 * be changed while other threads log.
 */
#include "tessel/client/QorinLogger.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

namespace Qorin::Common::Toolkit::Log {
namespace {

// Function-local statics are built on first use, so logging works even during the initialization
// of other static objects.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// The installed sink, shared so that a record being written keeps the sink
// alive while another thread replaces it.
std::shared_ptr<const LogSink>& Sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. If it fails, the
  // raw name is used.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

void WriteToStandardError(const LogRecord& record) {
  const std::string line = QorinLogger::FormatRecord(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void QorinLogger::WriteLog(const std::string& message, const std::exception& failure,
                           LogLevel level) noexcept {
  try {
    // typeid on the reference gives the dynamic type, so a derived exception is named as itself.
    // std::current_exception() is null when no exception is being handled.
    LogRecord record{std::chrono::system_clock::now(), level,          message,
                     Demangle(typeid(failure).name()), failure.what(), std::current_exception()};
    std::shared_ptr<const LogSink> sink;
    {
      // Only the pointer is copied under the lock; the sink runs after it is released, so a sink
      // that logs or calls SetSink does not deadlock on SinkMutex.
      std::lock_guard lock(SinkMutex());
      sink = Sink();
    }
    if (sink) {
      (*sink)(record);
    } else {
      static std::mutex writeMutex;  // one line at a time on standard error
      std::lock_guard lock(writeMutex);
      WriteToStandardError(record);
    }
  } catch (...) {
    // The logger never fails its caller; a record that cannot be written is lost.
  }
}

void QorinLogger::SetSink(LogSink sink) {
  // An empty function becomes a null pointer, which WriteLog takes as standard error; ResetSink
  // relies on this.
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(next);
}

void QorinLogger::ResetSink() {
  SetSink({});
}

std::string QorinLogger::FormatRecord(const LogRecord& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch())
          .count() %
      1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. A time 1500 ms after the
  // epoch gives 1970-01-01T00:00:01.500Z.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return std::string(stamp) + " [" + std::to_string(static_cast<int>(record.level)) + "] " +
         record.message + ": " + record.failureType + ": " + record.failureText;
}

}  // namespace Qorin::Common::Toolkit::Log
