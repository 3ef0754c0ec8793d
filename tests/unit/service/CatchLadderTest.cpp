// The catch ladder: its rungs come from the operation's declared faults; each
// caught failure writes one record, "<operation>: <text of its kind>", with
// the rung's level and yields the rung's result; nothing gets past the last
// rung.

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

using service::FailureKind;
using service::FailureText;
using service::FaultId;
using service::FaultText;
using service::Ladder;
using service::Level1;
using service::Level2;
using service::LogLevel;
using service::RunLadder;
using service::ServiceKind;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

// One failure and what the ladder has to make of it. The function must throw: if it returned, the
// body would yield 0, which differs from the results 1 and -1 used in the table.
struct LadderRow {
  std::string name;
  std::function<void()> fail;
  int result;
  LogLevel level;
  std::string text;  // what follows "<operation>: "
};

// The failure is kept by value under its own type E, and each call throws a copy of it. Holding it
// through a base type would slice it, and it would land on another rung.
template <class E>
LadderRow Row(std::string name, E failure, int result, LogLevel level, std::string text) {
  return {std::move(name), [failure] { throw failure; }, result, level, std::move(text)};
}

// Has no base class, so a handler for std::exception does not match it and only a catch-all can
// take it.
struct NotAStdException {};

// KeyPadTareScale declares seven faults: its ladder has a rung for each; the
// argument faults add the server's own message.
TEST(CatchLadder, EveryFailureKindHasItsRungTextAndLevel) {
  auto argument = std::make_shared<api::ArgumentException>();
  argument->SetMessage("the tare weight is negative");
  const std::vector<LadderRow> rows = {
      Row("ConnectIsIllegal", TypedFault<W::ConnectIsIllegalExceptionFault>(), 1, Level2,
          FaultText(FaultId::ConnectIsIllegal)),
      Row("ScaleNotExist", TypedFault<W::ScaleNotExistExceptionFault>(), -1, Level2,
          FaultText(FaultId::ScaleNotExist)),
      {"Argument",
       [argument] {
         // Written out by hand because the fault needs a detail object with a message; the
         // expected text is the fault's own text, a colon and that message.
         throw api::FaultException<api::ArgumentException>(argument, "reason", "Sender");
       },
       -1, Level2, FaultText(FaultId::Argument) + ": the tare weight is negative"},
      // Declared by the IO service, not by this operation.
      Row("UndeclaredTyped", TypedFault<W::UnitIsNotSupportExceptionFault>(), -1, Level1,
          std::string(FailureText(FailureKind::OtherFault))),
      // The IO service's copy of a fault the weighing service declares too.
      Row("OtherServicesCopy", TypedFault<IO::ConnectIsIllegalExceptionFault>(), -1, Level1,
          std::string(FailureText(FailureKind::OtherFault))),
      Row("Untyped", UntypedFault(), -1, Level1, std::string(FailureText(FailureKind::OtherFault))),
      Row("Communication", CommunicationFailure(), -1, Level2,
          std::string(FailureText(FailureKind::Communication))),
      Row("Timeout", TimeoutFailure(), -1, Level2, std::string(FailureText(FailureKind::Timeout))),
      Row("Other", std::runtime_error("boom"), -1, Level2,
          std::string(FailureText(FailureKind::OtherError))),
      Row("NotAStdException", NotAStdException{}, -1, Level2,
          std::string(FailureText(FailureKind::OtherError))),
  };
  // The service and the operation name select the declared faults, the third argument starts each
  // log message, and -1 is the result for failures that have none of their own.
  Ladder<int> ladder(ServiceKind::Weighing, "KeyPadTareScale", "Scale.TareScale(Weight)", -1);
  // Changes the result of this one fault: ConnectIsIllegal gives 1, while ScaleNotExist, which is
  // declared as well, still gives -1.
  ladder.Yield(FaultId::ConnectIsIllegal, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created anew for each row, so the count of one below covers this row's failure alone.
    LogCapture log;
    EXPECT_EQ(RunLadder(ladder,
                        [&]() -> int {
                          row.fail();
                          return 0;
                        }),
              row.result);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, row.level);
    EXPECT_EQ(records[0].message, "Scale.TareScale(Weight): " + row.text);
    // The record keeps the failure itself, even for the type that is no std::exception.
    EXPECT_TRUE(records[0].failure != nullptr);
  }
}

TEST(CatchLadder, SuccessReturnsTheBodysResultWithoutRecords) {
  LogCapture log;
  const Ladder<int> ladder(ServiceKind::IO, "GetIOSetting", "X", -1);
  // The body's 42 differs from the failure result -1, so the two cannot be confused.
  EXPECT_EQ(RunLadder(ladder, [] { return 42; }), 42);
  EXPECT_EQ(log.Count(), 0u);
}

TEST(CatchLadder, ALeftOutFaultCountsAsUndeclared) {
  LogCapture log;
  Ladder<bool> ladder(ServiceKind::Weighing, "KeyPadTareScale", "T", false);
  // With its rung taken away, the fault falls to the rung for other faults and is logged at Level1
  // instead of the Level2 that declared faults get.
  ladder.Without(FaultId::ArgumentNull);
  RunLadder(ladder, []() -> bool {
    throw api::FaultException<api::ArgumentNullException>(
        std::make_shared<api::ArgumentNullException>(), "reason", "Sender");
  });
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level1);
}

TEST(CatchLadder, AnOperationWithoutFaultsHasOnlyTheGeneralRungs) {
  LogCapture log;
  const Ladder<bool> ladder(ServiceKind::Weighing, "SetNeedWeightData", "T", false);
  // The same exception type is logged at Level2 under KeyPadTareScale, so the operation's declared
  // faults decide the rung, not the type alone.
  RunLadder(ladder, []() -> bool { throw TypedFault<W::ConnectIsIllegalExceptionFault>(); });
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.Records()[0].level, Level1);
}

TEST(CatchLadder, SlotAndPortFaultsNameTheirNumbers) {
  LogCapture log;
  Ladder<bool> ladder(ServiceKind::IO, "ResetRisingEdgeEvent", "IOBoard.Reset", false);
  // Both numbers are set once, and each message uses the one its fault is about: slot 3 for the
  // missing device, port 9 for the port out of range.
  ladder.Slot(3).Port(9);
  RunLadder(ladder,
            []() -> bool { throw TypedFault<IO::DiscreteIODeviceNotExistExceptionFault>(); });
  RunLadder(ladder,
            []() -> bool { throw TypedFault<IO::DiscreteIOPortOutOfRangeExceptionFault>(); });
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "IOBoard.Reset: the server knows no IO board in slot 3");
  EXPECT_EQ(records[1].message, "IOBoard.Reset: the server knows no port 9 on this board");
}

TEST(CatchLadder, ResultsAreGivenPerDeclaredFault) {
  LogCapture log;
  using Result = IO::enumPLCOperationResult;
  Ladder<Result> ladder(ServiceKind::IO, "CyclicOutputData", "Card.CyclicOutputData",
                        Result::PLC_UNKNOWN_ERROR);
  // Only the missing connection gets a result of its own. The failed perform below is caught too,
  // but returns the PLC_UNKNOWN_ERROR given to the constructor.
  ladder.Yield(FaultId::SDServerNotConnected, Result::PLC_OFFLINE);
  EXPECT_EQ(
      RunLadder(ladder,
                []() -> Result { throw TypedFault<IO::SDServerNotConnectedExceptionFault>(); }),
      Result::PLC_OFFLINE);
  EXPECT_EQ(
      RunLadder(ladder,
                []() -> Result { throw TypedFault<IO::SDServerPerformFailedExceptionFault>(); }),
      Result::PLC_UNKNOWN_ERROR);
  // A result set by Yield does not silence the log: both failures wrote a record.
  EXPECT_EQ(log.Count(), 2u);
}

}  // namespace
}  // namespace tessel::test
