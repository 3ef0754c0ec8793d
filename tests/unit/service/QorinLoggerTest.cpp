// The toolkit logger: records reach the sink whole under concurrent writers
// and sink changes; the logger never fails its caller.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/client/Exceptions.hpp"
#include "tessel/client/QorinLogger.hpp"

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
using ::Qorin::Common::Toolkit::Log::LogLevel;
using ::Qorin::Common::Toolkit::Log::LogRecord;
using ::Qorin::Common::Toolkit::Log::QorinLogger;

// Restores the default sink when a test ends.
struct SinkGuard {
  // Sinks are installed through static calls, so one left in place would receive the records of
  // later tests, and some sinks here refer to locals of their own test.
  ~SinkGuard() { QorinLogger::ResetSink(); }
};

// Writes a record the way a ladder rung does: inside the catch handler.
template <class Failure>
void LogCaught(const std::string& message, Failure failure, LogLevel level) {
  // The template keeps the concrete type: throwing through a base reference would slice the
  // failure to its base. WriteLog gets only the base reference, so the test can check that the
  // record still has the full type.
  try {
    throw failure;
  } catch (const std::exception& e) {
    QorinLogger::WriteLog(message, e, level);
  }
}

// Eight threads write 300 records each, so 2400 must arrive. Each text, type and level follows
// from the same writer and index, which makes a record mixed from two writers show up as a
// mismatch.
TEST(QorinLogger, ConcurrentWritersEachDeliverWholeRecords) {
  SinkGuard guard;
  struct Shared {
    std::mutex mutex;
    std::vector<LogRecord> records;
  };
  // The sink shares ownership of the storage, so the storage lives as long as either the test or
  // the installed sink holds it.
  auto shared = std::make_shared<Shared>();
  QorinLogger::SetSink([shared](const LogRecord& r) {
    // The sink locks for itself, so the test does not depend on the logger calling sinks one at a
    // time.
    std::lock_guard lock(shared->mutex);
    shared->records.push_back(r);
  });

  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string message = "writer " + std::to_string(t) + " record " + std::to_string(i);
        // Even indexes give a timeout at Warning and odd ones a fault at Error, so the level alone
        // tells below which text and type to expect.
        if (i % 2 == 0) {
          LogCaught(message, api::TimeoutException("late " + message), LogLevel::Warning);
        } else {
          LogCaught(message, api::FaultException<>("fault " + message, "Sender"), LogLevel::Error);
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  ASSERT_EQ(shared->records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> messages;
  for (const auto& r : shared->records) {
    messages.insert(r.message);
    const bool timeout = r.level == LogLevel::Warning;
    EXPECT_EQ(r.failureText, (timeout ? "late " : "fault ") + r.message);
    EXPECT_EQ(r.failureType, timeout ? "Korvax::Tessel::APIClient::TimeoutException"
                                     : "Korvax::Tessel::APIClient::FaultException<void>");
    // The record carries the caught failure itself.
    ASSERT_TRUE(r.failure);
    if (timeout) {
      EXPECT_THROW(std::rethrow_exception(r.failure), api::TimeoutException);
    } else {
      EXPECT_THROW(std::rethrow_exception(r.failure), api::FaultException<>);
    }
  }
  // The set drops repeats: equal sizes mean that no record came twice in the place of a lost one.
  EXPECT_EQ(messages.size(), shared->records.size());
}

TEST(QorinLogger, ReplacingTheSinkWhileWritingLosesNothingAndNeverFails) {
  SinkGuard guard;
  auto counted = std::make_shared<std::atomic<int>>(0);
  QorinLogger::SetSink([counted](const LogRecord&) { ++*counted; });
  std::atomic<bool> writing{true};
  // One of the two alternating sinks throws, but only after counting, so a failing sink still adds
  // to the total.
  std::thread swapper([&] {
    while (writing) {
      QorinLogger::SetSink([counted](const LogRecord&) {
        ++*counted;
        throw std::runtime_error("sink failed");
      });
      QorinLogger::SetSink([counted](const LogRecord&) { ++*counted; });
    }
  });
  constexpr int kWriters = 4;
  constexpr int kWrites = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    // An exception leaving WriteLog would escape the thread function and terminate the process, so
    // the test reaching its end shows that none did.
    writers.emplace_back([] {
      for (int i = 0; i < kWrites; ++i)
        LogCaught("record", api::CommunicationException("down"), LogLevel::Warning);
    });
  }
  for (auto& w : writers)
    w.join();
  // The swapping stops only after the last write, so sinks change during the whole run.
  writing = false;
  swapper.join();
  // Every record reached exactly one of the installed sinks.
  EXPECT_EQ(counted->load(), kWriters * kWrites);
}

TEST(QorinLogger, SinkThatThrowsDoesNotReachTheCaller) {
  SinkGuard guard;
  QorinLogger::SetSink([](const LogRecord&) { throw std::runtime_error("sink failed"); });
  EXPECT_NO_THROW(LogCaught("message", api::CommunicationException("down"), LogLevel::Warning));
  // Outside a catch handler the record still goes out, without the failure.
  LogRecord seen{};
  QorinLogger::SetSink([&](const LogRecord& r) { seen = r; });
  // Constructed but not thrown: no exception is being handled here, so the record has the text but
  // an empty failure.
  const std::runtime_error failure("plain");
  QorinLogger::WriteLog("outside", failure, LogLevel::Warning);
  EXPECT_EQ(seen.message, "outside");
  EXPECT_EQ(seen.failureText, "plain");
  EXPECT_FALSE(seen.failure);
}

TEST(QorinLogger, DefaultSinkWritesOneFormattedLineToStandardError) {
  QorinLogger::ResetSink();
  ::testing::internal::CaptureStderr();
  LogCaught("GetTerminalSetting failed", api::CommunicationException("refused"), LogLevel::Warning);
  const std::string text = ::testing::internal::GetCapturedStderr();
  // The whole captured text has to match, so an extra line or a missing line end fails too.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[2\] GetTerminalSetting failed: )"
                       R"(Korvax::Tessel::APIClient::CommunicationException: refused\n)")))
      << text;
}

}  // namespace
}  // namespace tessel::test
