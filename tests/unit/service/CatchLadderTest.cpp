// The catch ladder: the order of the rungs decides, each caught failure
// writes one record with its rung's level and yields its rung's result, an
// unlisted failure propagates, and a callable message is built only when its
// rung is taken.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "client/service/CatchLadder.hpp"
#include "support/MockServices.hpp"
#include "tessel/contracts/Faults.hpp"

namespace tessel::test {
namespace {

using service::AnyError;
using service::AnyFault;
using service::Communication;
using service::Level1;
using service::Level2;
using service::LogLevel;
using service::Rung;
using service::RunLadder;
using service::Timeout;
// The kind a rung catches (TypedFault<T>() of the test support makes one).
template <class TDetail>
using Typed = service::TypedFault<TDetail>;
namespace W = api::APIServiceReference;

// The registration ladder: typed faults first, then any fault, communication,
// time-out, any other error. Each rung yields its own number.
int RegistrationLadder(const std::function<int()>& body) {
  return RunLadder(body, Rung<Typed<api::ArgumentNullException>>("argument null", Level2, 1),
                   Rung<Typed<api::ArgumentOutOfRangeException>>("out of range", Level2, 2),
                   Rung<Typed<W::ConnectIsIllegalExceptionFault>>("illegal", Level2, 3),
                   Rung<Typed<W::APIServiceIsUnavailableExceptionFault>>("unavail", Level2, 4),
                   Rung<Typed<W::SDServerNotConnectedExceptionFault>>("sd conn", Level2, 5),
                   Rung<Typed<W::SDServerPerformFailedExceptionFault>>("sd perf", Level2, 6),
                   Rung<AnyFault>("any fault", Level1, 7), Rung<Communication>("comm", Level2, 8),
                   Rung<Timeout>("timeout", Level2, 9), Rung<AnyError>("other", Level2, 10));
}

struct LadderRow {
  std::string name;
  std::function<void()> fail;
  std::type_index type;
  int rung;
  LogLevel level;
  std::string message;
};

template <class E>
LadderRow Row(std::string name, E failure, int rung, LogLevel level, std::string message) {
  return {std::move(name),   [failure] { throw failure; }, typeid(E), rung, level,
          std::move(message)};
}

TEST(CatchLadder, EachFailureIsTakenByItsRungWithOneRecord) {
  const std::vector<LadderRow> rows = {
      Row("argument null", TypedFault<api::ArgumentNullException>(), 1, Level2, "argument null"),
      Row("out of range", TypedFault<api::ArgumentOutOfRangeException>(), 2, Level2,
          "out of range"),
      Row("illegal", TypedFault<W::ConnectIsIllegalExceptionFault>(), 3, Level2, "illegal"),
      Row("unavailable", TypedFault<W::APIServiceIsUnavailableExceptionFault>(), 4, Level2,
          "unavail"),
      Row("sd not connected", TypedFault<W::SDServerNotConnectedExceptionFault>(), 5, Level2,
          "sd conn"),
      Row("sd perform", TypedFault<W::SDServerPerformFailedExceptionFault>(), 6, Level2, "sd perf"),
      // A declared fault of another operation is any other fault here.
      Row("undeclared typed", TypedFault<W::ScaleNotExistExceptionFault>(), 7, Level1, "any fault"),
      Row("argument error", TypedFault<api::ArgumentException>(), 7, Level1, "any fault"),
      Row("untyped", UntypedFault(), 7, Level1, "any fault"),
      Row("communication", CommunicationFailure(), 8, Level2, "comm"),
      Row("timeout", TimeoutFailure(), 9, Level2, "timeout"),
      Row("own code", std::logic_error("bug"), 10, Level2, "other"),
      Row("bad alloc", std::bad_alloc(), 10, Level2, "other"),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    const int result = RegistrationLadder([&]() -> int {
      row.fail();
      return 0;
    });
    EXPECT_EQ(result, row.rung);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, row.level);
    EXPECT_EQ(records[0].message, row.message);
    // The record carries the failure that was thrown, not a copy of a base.
    ASSERT_TRUE(records[0].failure);
    try {
      std::rethrow_exception(records[0].failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::type_index(typeid(e)), row.type);
    }
  }
}

TEST(CatchLadder, SuccessReturnsTheBodysResultWithoutRecords) {
  LogCapture log;
  EXPECT_EQ(RegistrationLadder([] { return 42; }), 42);
  EXPECT_EQ(log.Count(), 0u);
}

TEST(CatchLadder, TheOrderOfTheRungsDecides) {
  LogCapture log;
  // Communication before any fault: a fault is a communication failure.
  const auto faultFirst = RunLadder([]() -> std::string { throw UntypedFault(); },
                                    Rung<Communication>("comm", Level2, std::string("comm")),
                                    Rung<AnyFault>("fault", Level1, std::string("fault")));
  EXPECT_EQ(faultFirst, "comm");
  // Any fault before a typed one hides it.
  const auto typedHidden =
      RunLadder([]() -> std::string { throw TypedFault<W::ScaleNotExistExceptionFault>(); },
                Rung<AnyFault>("fault", Level1, std::string("fault")),
                Rung<Typed<W::ScaleNotExistExceptionFault>>("typed", Level2, std::string("typed")));
  EXPECT_EQ(typedHidden, "fault");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level2);
  EXPECT_EQ(records[1].level, Level1);
}

TEST(CatchLadder, UnlistedFailurePropagatesWithoutRecord) {
  LogCapture log;
  auto ladder = [](auto failure) {
    return RunLadder([&]() -> bool { throw failure; }, Rung<Timeout>("timeout", Level2, false),
                     Rung<AnyFault>("fault", Level1, false));
  };
  EXPECT_THROW(ladder(CommunicationFailure()), api::CommunicationException);
  EXPECT_THROW(ladder(std::runtime_error("x")), std::runtime_error);
  EXPECT_EQ(log.Count(), 0u);
}

TEST(CatchLadder, CallableMessageIsBuiltOnlyWhenItsRungIsTaken) {
  LogCapture log;
  int builtFirst = 0;
  int builtSecond = 0;
  auto ladder = [&](const std::function<void()>& body) {
    RunLadder(body,
              Rung<Timeout>(
                  [&] {
                    ++builtFirst;
                    return "timed out on slot " + std::to_string(3);
                  },
                  Level2),
              Rung<Communication>(
                  [&] {
                    ++builtSecond;
                    return std::string("connection failed");
                  },
                  Level2));
  };
  ladder([] {});
  EXPECT_EQ(builtFirst + builtSecond, 0);
  ladder([] { throw CommunicationFailure(); });
  EXPECT_EQ(builtFirst, 0);
  EXPECT_EQ(builtSecond, 1);
  ladder([] { throw TimeoutFailure(); });
  EXPECT_EQ(builtFirst, 1);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "connection failed");
  EXPECT_EQ(records[1].message, "timed out on slot 3");
}

TEST(CatchLadder, MessageMayBeBuiltFromTheCaughtFailure) {
  LogCapture log;
  auto detail = std::make_shared<api::ArgumentException>();
  detail->SetMessage("zero must be below span");
  const auto result = RunLadder(
      [&]() -> bool {
        throw api::FaultException<api::ArgumentException>(detail, "reason", "Sender");
      },
      Rung<Typed<api::ArgumentException>>(
          [](const Typed<api::ArgumentException>& e) {
            return e.Detail()->Message().value_or("no message");
          },
          Level2, false),
      Rung<AnyError>("other", Level2, true));
  EXPECT_FALSE(result);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "zero must be below span");
}

TEST(CatchLadder, ResultTypesAreDeducedOrGiven) {
  LogCapture log;
  const auto setting =
      RunLadder([]() -> std::shared_ptr<W::TerminalSetting> { throw TimeoutFailure(); },
                Rung<Timeout>("timeout", Level2, nullptr));
  EXPECT_EQ(setting, nullptr);
  const auto tare =
      RunLadder([]() -> W::enumTareResult { throw CommunicationFailure(); },
                Rung<Communication, W::enumTareResult>(std::string("owned text"), Level2,
                                                       W::enumTareResult::TARE_FAILED));
  EXPECT_EQ(tare, W::enumTareResult::TARE_FAILED);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "owned text");
}

}  // namespace
}  // namespace tessel::test
