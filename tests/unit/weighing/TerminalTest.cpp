/*
 * Exercises api::Terminal from two sides: a gmock service answers its remote calls, and a
 * ClientNotify dispatcher delivers pushes to it. Each test gets a fresh fixture with its own
 * service, dispatcher, terminal and log capture. Fill loads a setting whose ScaleNos string
 * becomes the terminal's table of scales, after which tests send pushes and inspect the terminal,
 * its scales and the log. Parameterised suites cover failure handling per operation, parsing of
 * scale numbers and routing by scale number. The channel tests add a second terminal without the
 * mock override, so that its calls pass through fake channels whose closes and aborts can be
 * counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "WeighingTestSupport.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::test {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Eq;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using W::enumSwitchScaleResult;

// Held as an OptionalString so that it can stand directly as the matcher for the client id
// argument in the expectations below.
const OptionalString kID = kClientID;

// Only the left edge varies, so tests tell one window from another by that number alone.
std::shared_ptr<W::WeightWindow> MakeWindow(std::int32_t left) {
  auto window = std::make_shared<W::WeightWindow>();
  window->SetLeft(left);
  window->SetWidth(320);
  window->SetDockStyle(W::enumUIDockStyle::Bottom);
  return window;
}

// Lists the keys in the table's own iteration order, which lets a test check order as well as
// content. A null table also yields an empty vector, so a test that must tell an absent table from
// an empty one has to check Scales() itself.
std::vector<std::int32_t> Numbers(const std::shared_ptr<const api::Terminal::ScaleTable>& table) {
  std::vector<std::int32_t> numbers;
  if (table)
    for (const auto& entry : *table)
      numbers.push_back(entry.first);
  return numbers;
}

class TerminalTest : public ::testing::Test {
 protected:
  // Gives every scale number a working setting that echoes the number asked for, so a test needs
  // its own GetScaleSetting expectation only when it counts, replaces or fails a fetch.
  TerminalTest() {
    ON_CALL(*service, GetScaleSetting(_, _)).WillByDefault([](std::int32_t no, const auto&) {
      return MakeScaleSetting(no, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                              enumWeightUnit::kilograms);
    });
  }

  // With useOverride the terminal calls the mock service directly. Without it the terminal has to
  // obtain a channel for its calls, which is what the channel tests need.
  std::shared_ptr<api::Terminal> MakeTerminal(bool useOverride = true) {
    auto made = std::make_shared<api::Terminal>(kServer, kPort, notify, kClientID);
    if (useOverride) {
      made->SetUnitTestFlag(true);
      made->SetMockAPIService(service);
    }
    return made;
  }

  // Fills the terminal from a setting with these scale numbers.
  void Fill(const OptionalString& scaleNos, std::int32_t currentScaleNo) {
    // A new expectation is added on each Fill. gmock tries the newest matching expectation first,
    // so a second Fill in the same test is answered by its own setting and not by the used-up
    // earlier one.
    EXPECT_CALL(*service, GetTerminalSetting(kID))
        .WillOnce(Return(MakeTerminalSetting(scaleNos, currentScaleNo)));
    // The result is ignored on purpose of reuse: Fill also serves tests in which the fill stays
    // incomplete or is cut short by Dispose.
    terminal->GetAllSettings();
  }

  // Whether the terminal follows the dispatcher: a setup-screen push reaches it.
  bool Subscribed() {
    // Pushes the opposite of the present state and sees whether it arrives, then pushes the first
    // state back. Starting from false, a subscribed terminal turns true and then false again; an
    // unsubscribed one stays false throughout. On a subscribed terminal this also raises setup
    // events, so a test that counts those should not call it in between.
    const bool before = terminal->SetupUIIsOpen();
    notify->DoSetupUIStatusChanged("other", !before);
    const bool reached = terminal->SetupUIIsOpen() != before;
    notify->DoSetupUIStatusChanged("other", before);
    return reached;
  }

  // Members are initialised in declaration order, and MakeTerminal reads service and notify, so
  // both must stay above terminal.
  std::shared_ptr<NiceMock<MockAPIService>> service = std::make_shared<NiceMock<MockAPIService>>();
  std::shared_ptr<api::ClientNotify> notify = std::make_shared<api::ClientNotify>();
  std::shared_ptr<api::Terminal> terminal = MakeTerminal();
  LogCapture log;
};

// The terminal listens from construction on, but pushes that concern scales find no table to act
// on: the weight for scale 1 and the switch to scale 1 leave CurrentScale null. Window and setup
// state need no table and are stored at once.
TEST_F(TerminalTest, BeforeTheFirstFillThereIsNoTableButWindowAndSetupPushesTakeEffect) {
  EXPECT_EQ(terminal->Scales(), nullptr);
  EXPECT_EQ(terminal->CurrentScale(), nullptr);
  EXPECT_EQ(terminal->Scale(1), nullptr);
  EXPECT_EQ(terminal->TerminalSetting(), nullptr);
  EXPECT_EQ(terminal->WeightWindow(), nullptr);
  EXPECT_FALSE(terminal->SetupUIIsOpen());

  auto weights = std::make_shared<W::WeightDataMap>();
  weights->Set(1, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 1.0, 1.0, 0.0));
  notify->DoWeighingDataReceived(weights);
  notify->DoCurrentScaleSwitched("other", 0, 1);
  EXPECT_EQ(terminal->CurrentScale(), nullptr);

  notify->DoSetupUIStatusChanged("other", true);
  notify->DoWeightWindowChanged("other", MakeWindow(5));
  EXPECT_TRUE(terminal->SetupUIIsOpen());
  ASSERT_NE(terminal->WeightWindow(), nullptr);
  EXPECT_EQ(terminal->WeightWindow()->Left(), 5);
}

// Each call must hand its arguments to the service unchanged, while the terminal's own state waits
// for a push. The one exception is GetWeightWindowStatus, whose answer is cached.
TEST_F(TerminalTest, RemoteOperationsPassTheirArgumentsAndLeaveLocalStateAlone) {
  Fill("1-2", 1);
  const auto window = MakeWindow(10);
  EXPECT_CALL(*service, SwitchScale(kID, 2))
      .WillOnce(Return(enumSwitchScaleResult::SWITCHSCALE_SUCCESS));
  // Eq on a shared_ptr compares pointers, so the service must receive this very window object and
  // not an equal copy.
  EXPECT_CALL(*service, SetWeightWindowStatus(kID, Eq(window)));
  EXPECT_CALL(*service, SetNeedWeightData(kID, true));
  EXPECT_CALL(*service, GetWeightWindowStatus(kID)).WillOnce(Return(MakeWindow(3)));

  const auto before = terminal->CurrentScale();
  EXPECT_EQ(terminal->SwitchCurrentScale(2), enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
  EXPECT_EQ(terminal->CurrentScale(), before) << "the switch shows with the server's push";
  EXPECT_EQ(terminal->TerminalSetting()->CurrentScaleNo(), 1);

  EXPECT_TRUE(terminal->SetWeightWindowStatus(window));
  EXPECT_EQ(terminal->WeightWindow(), nullptr) << "setting the window does not cache it";
  EXPECT_TRUE(terminal->SetNeedWeightData(true));

  const auto fetched = terminal->GetWeightWindowStatus();
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->Left(), 3);
  // The cache was null after the set above, so the value 3 can only come from the fetch.
  EXPECT_EQ(terminal->WeightWindow()->Left(), 3);
  EXPECT_EQ(log.Count(), 0u);
}

// The null check comes before the remote call, so a refused window gives false with no log record,
// unlike a call that fails at the service.
TEST_F(TerminalTest, AbsentWindowStateIsRefusedWithoutCallOrRecord) {
  EXPECT_CALL(*service, SetWeightWindowStatus(_, _)).Times(0);
  EXPECT_FALSE(terminal->SetWeightWindowStatus(nullptr));
  EXPECT_EQ(log.Count(), 0u);
}

// A caller may change what it receives without touching the terminal's state, because settings and
// windows are copied on the way in and on the way out.
TEST_F(TerminalTest, CachesHandOutCopiesAndAFailedFetchKeepsThem) {
  const auto served = MakeTerminalSetting("1", 1);
  // The first fetch fills the cache and the second one throws, which shows that a failure returns
  // null but does not erase the setting held from before.
  EXPECT_CALL(*service, GetTerminalSetting(kID))
      .WillOnce(Return(served))
      .WillOnce(Throwing<std::shared_ptr<W::TerminalSetting>>(Failure::SDServerNotConnected));
  const auto fetched = terminal->GetTerminalSetting();
  ASSERT_NE(fetched, nullptr);
  EXPECT_NE(fetched, served);
  // Two separate routes into the cache are tried: the object returned by the fetch and the one
  // returned by the accessor. Neither edit may show in a later read.
  fetched->SetSerialNumber("changed");
  terminal->TerminalSetting()->SetSerialNumber("changed too");
  EXPECT_EQ(terminal->TerminalSetting()->SerialNumber(), "T-0042");
  EXPECT_NE(terminal->TerminalSetting(), terminal->TerminalSetting());

  EXPECT_EQ(terminal->GetTerminalSetting(), nullptr);
  EXPECT_EQ(terminal->TerminalSetting()->SerialNumber(), "T-0042");

  const auto pushed = MakeWindow(7);
  notify->DoWeightWindowChanged("other", pushed);
  // The 8 is written to the pushed object after delivery and the 9 to a copy from the accessor.
  // Reading 7 afterwards proves that the cache shares its object with neither.
  pushed->SetLeft(8);
  terminal->WeightWindow()->SetLeft(9);
  EXPECT_EQ(terminal->WeightWindow()->Left(), 7);
}

// The catch ladders of the five remote operations.
struct TerminalOperation {
  // Must equal the operation's name in the log, since the expected record source is built as
  // "Terminal." plus this id. It also becomes part of the test name.
  std::string id;
  // Goes to ExpectedRung together with the thrown failure to find the kind that the log record
  // must show.
  std::vector<Failure> ladder;
  // Sets the expectation that makes the matching service method throw the given failure. It has to
  // run before returnsFailureValue.
  std::function<void(MockAPIService&, Failure)> arrange;
  // Makes the call and tells whether the result is that operation's own failure value:
  // SWITCHSCALE_FAILED, false or null.
  std::function<bool(api::Terminal&)> returnsFailureValue;
};

// Besides the kinds in the two window operations' ladders, this one has entries for
// SDServerNotConnected and SDServerPerformFailed.
const std::vector<Failure> kSettingLadder = {Failure::Timeout,
                                             Failure::ConnectIsIllegal,
                                             Failure::ServiceUnavailable,
                                             Failure::SDServerNotConnected,
                                             Failure::SDServerPerformFailed,
                                             Failure::Untyped,
                                             Failure::Other};

// An operation added here is run against all failure kinds without further code. Arguments are
// matched by wildcards because only the failure matters in these cases.
std::vector<TerminalOperation> TerminalOperations() {
  return {
      {"SwitchCurrentScale", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         // The template argument of Throwing has to be the mocked method's return type, so that
         // the action fits the expectation even though it returns nothing.
         EXPECT_CALL(m, SwitchScale(_, _)).WillOnce(Throwing<enumSwitchScaleResult>(f));
       },
       [](api::Terminal& t) {
         return t.SwitchCurrentScale(1) == enumSwitchScaleResult::SWITCHSCALE_FAILED;
       }},
      {"SetWeightWindowStatus",
       {Failure::Timeout, Failure::ConnectIsIllegal, Failure::ServiceUnavailable, Failure::Untyped,
        Failure::Other},
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, SetWeightWindowStatus(_, _)).WillOnce(Throwing<void>(f));
       },
       [](api::Terminal& t) { return !t.SetWeightWindowStatus(MakeWindow(1)); }},
      {"SetNeedWeightData",
       {Failure::Untyped, Failure::Communication, Failure::Timeout, Failure::Other},
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, SetNeedWeightData(_, _)).WillOnce(Throwing<void>(f));
       },
       [](api::Terminal& t) { return !t.SetNeedWeightData(false); }},
      {"GetTerminalSetting", kSettingLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, GetTerminalSetting(_))
             .WillOnce(Throwing<std::shared_ptr<W::TerminalSetting>>(f));
       },
       [](api::Terminal& t) { return t.GetTerminalSetting() == nullptr; }},
      {"GetWeightWindowStatus",
       {Failure::Timeout, Failure::ConnectIsIllegal, Failure::ServiceUnavailable, Failure::Untyped,
        Failure::Other},
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, GetWeightWindowStatus(_))
             .WillOnce(Throwing<std::shared_ptr<W::WeightWindow>>(f));
       },
       [](api::Terminal& t) { return t.GetWeightWindowStatus() == nullptr; }},
  };
}

// The parameter is a tuple because Combine pairs each operation with each failure.
class TerminalLadder
    : public TerminalTest,
      public ::testing::WithParamInterface<std::tuple<TerminalOperation, Failure>> {};

// One failing call must produce both effects: the operation's failure value for the caller, and a
// log record of the expected kind under the operation's name. No exception may escape.
TEST_P(TerminalLadder, FailureReachesItsRungAndYieldsTheFailureValue) {
  const auto& [operation, failure] = GetParam();
  operation.arrange(*service, failure);
  EXPECT_TRUE(operation.returnsFailureValue(*terminal));
  ExpectOneRecord(log, "Terminal." + operation.id, ExpectedRung(operation.ladder, failure));
}

// The full product is run, so an operation also meets failures that its ladder does not list;
// ExpectedRung then decides which listed kind has to appear.
INSTANTIATE_TEST_SUITE_P(EveryOperationAndKind, TerminalLadder,
                         ::testing::Combine(::testing::ValuesIn(TerminalOperations()),
                                            ::testing::ValuesIn(AllFailures())),
                         [](const auto& test) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, so the operation id and the failure id are joined by
                           // an underscore.
                           return std::get<0>(test.param).id + "_" +
                                  FailureId(std::get<1>(test.param));
                         });

// Building the scale table from ScaleNos.
struct TableCase {
  // Used as the test name suffix, so it has to be a unique identifier without spaces.
  const char* id;
  OptionalString scaleNos;
  std::int32_t currentScaleNo;
  // The expected table keys in table order, not sorted.
  std::vector<std::int32_t> numbers;
  int fetches;           // scale settings fetched
  std::int32_t current;  // 0: no current scale
};

class TableBuilding : public TerminalTest, public ::testing::WithParamInterface<TableCase> {};

// Checks the table from several angles: its keys and their order, the number of fetches, the
// lookup by number, and that each scale took over the terminal's mock override.
TEST_P(TableBuilding, OneScalePerNumberInFirstOccurrenceOrder) {
  const auto& c = GetParam();
  // The expectation has no action of its own, so it only counts calls, and the fixture's default
  // still supplies a setting with the requested number.
  EXPECT_CALL(*service, GetScaleSetting(_, kID)).Times(c.fetches);
  Fill(c.scaleNos, c.currentScaleNo);

  const auto table = terminal->Scales();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(Numbers(table), c.numbers);
  // The key, the scale's own number and the number in its setting must agree, and Scale(number)
  // must return the same object as the table.
  for (const auto& [number, scale] : *table) {
    EXPECT_EQ(scale->ScaleNumber(), number);
    EXPECT_EQ(terminal->Scale(number), scale);
    EXPECT_TRUE(scale->UnitTestFlag());
    EXPECT_EQ(scale->MockAPIService(), service);
    ASSERT_NE(scale->Setting(), nullptr);
    EXPECT_EQ(scale->Setting()->ScaleNO(), number);
  }
  if (c.current == 0) {
    EXPECT_EQ(terminal->CurrentScale(), nullptr);
  } else {
    ASSERT_NE(terminal->CurrentScale(), nullptr);
    EXPECT_EQ(terminal->CurrentScale()->ScaleNumber(), c.current);
  }
  EXPECT_TRUE(Subscribed());
}

// The string is split at "-", and pieces that are not a usable number are dropped. " 4 -+5\t"
// gives " 4 " and "+5\t", hence 4 and 5. "3-1-3" fetches three settings but ends as 3, 1, because
// a repeated number keeps its first place. 2147483648 is one more than a 32-bit signed integer can
// hold, so only the 1 before it remains. A current number missing from the table, such as 5 with
// "3", leaves no current scale.
INSTANTIATE_TEST_SUITE_P(
    ScaleNos, TableBuilding,
    ::testing::Values(TableCase{"ThreeScales", "1-2-3", 2, {1, 2, 3}, 3, 2},
                      TableCase{"EmptyPiece", "1--3", 3, {1, 3}, 2, 3},
                      TableCase{"Repeat", "2-2", 2, {2}, 2, 2},
                      TableCase{"NotANumber", "1-x-2", 1, {1, 2}, 2, 1},
                      TableCase{"WhiteSpaceAndSigns", " 4 -+5\t", 5, {4, 5}, 2, 5},
                      TableCase{"RepeatKeepsFirstPlace", "3-1-3", 1, {3, 1}, 3, 1},
                      TableCase{"CurrentNotInTable", "3", 5, {3}, 1, 0},
                      TableCase{"Empty", "", 0, {}, 0, 0},
                      TableCase{"OutOfRange", "1-2147483648", 1, {1}, 1, 1}),
    [](const auto& test) { return std::string(test.param.id); });

// Both pieces of "2-2" build a scale, and the second replaces the first under the same key.
// Different units make two distinct setting objects, and the current scale must be the surviving
// one, not the replaced one.
TEST_F(TerminalTest, RepeatedNumberIsHeldByTheLaterScale) {
  const auto first = MakeScaleSetting(2, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                      enumWeightUnit::kilograms);
  const auto second =
      MakeScaleSetting(2, enumWeightUnit::grams, enumWeightUnit::pounds, enumWeightUnit::grams);
  EXPECT_CALL(*service, GetScaleSetting(2, kID)).WillOnce(Return(first)).WillOnce(Return(second));
  Fill("2-2", 2);
  EXPECT_EQ(terminal->Scale(2)->Setting(), second);
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(2));
}

TEST_F(TerminalTest, FailedScaleFetchIsLoggedAndTheTableStillComplete) {
  // Once a method has an expectation, calls that match none of them fail the test, so this broad
  // one is needed for scales 1 and 3. It must come first: gmock searches from the newest back,
  // which lets the throwing expectation below take number 2.
  EXPECT_CALL(*service, GetScaleSetting(_, kID)).Times(AnyNumber());
  EXPECT_CALL(*service, GetScaleSetting(2, kID))
      .WillOnce(Throwing<std::shared_ptr<W::ScaleSetting>>(Failure::ScaleNotExist));
  Fill("1-2-3", 2);
  EXPECT_EQ(Numbers(terminal->Scales()), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(terminal->Scale(2)->Setting(), nullptr);
  ExpectOneRecord(log, "Scale.GetScaleSetting", Failure::ScaleNotExist);
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(2));
}

// A fill that cannot get the setting, or no ScaleNos, leaves an empty table,
// no current scale and no dispatcher subscriptions.
// The terminal keeps following the pushes: a setup-screen push reaches it,
// and a later fill builds the table.
TEST_F(TerminalTest, FillWithoutUsableSettingLeavesAnEmptySubscribedTerminal) {
  // Both passes use the same terminal. The second one therefore starts with scale 1 in the table
  // from the Fill at the end of the first, and also proves that an unusable setting empties an
  // existing table.
  for (const bool failing : {true, false}) {
    if (failing) {
      EXPECT_CALL(*service, GetTerminalSetting(kID))
          .WillOnce(Throwing<std::shared_ptr<W::TerminalSetting>>(Failure::Timeout));
    } else {
      // The current number 1 is present here but ScaleNos is absent, so there is no scale for it
      // to select.
      EXPECT_CALL(*service, GetTerminalSetting(kID))
          .WillOnce(Return(MakeTerminalSetting(std::nullopt, 1)));
    }
    EXPECT_FALSE(terminal->GetAllSettings());
    ASSERT_NE(terminal->Scales(), nullptr);
    EXPECT_TRUE(terminal->Scales()->empty());
    EXPECT_EQ(terminal->CurrentScale(), nullptr);
    EXPECT_TRUE(Subscribed()) << (failing ? "fetch failed" : "absent ScaleNos");
    Fill("1", 1);
    EXPECT_TRUE(Subscribed());
    EXPECT_EQ(terminal->Scales()->size(), 1u);
  }
}

TEST_F(TerminalTest, RefillDisposesTheEarlierScales) {
  Fill("1-2", 1);
  // Holding the pointer keeps the old scale alive after the table lets go of it, so that its
  // behaviour after disposal can be observed.
  const auto old = terminal->Scale(1);
  int events = 0;
  auto sub = old->ScaleZeroed.Subscribe([&](auto&, const auto&) { ++events; });
  Fill("1-2", 2);
  EXPECT_NE(terminal->Scale(1), old);
  notify->DoScaleZeroed("other", 1);
  // Raises the event directly on the old scale. The push above tests the path through the
  // dispatcher; this call tests that the subscriber itself is gone.
  old->OnScaleZeroed();
  EXPECT_EQ(events, 0) << "the earlier scale lost its subscribers and its pushes";
  EXPECT_EQ(terminal->CurrentScale()->ScaleNumber(), 2);
}

// Dispose runs inside the service call for scale 1, while the fill is still going on. When that
// call returns, the fill must notice the disposal: it may neither add scale 1 to the emptied table
// nor fetch scale 2 nor subscribe again.
TEST_F(TerminalTest, DisposeDuringAFillStopsIt) {
  EXPECT_CALL(*service, GetScaleSetting(1, kID)).WillOnce([&](std::int32_t, const auto&) {
    terminal->Dispose();
    return MakeScaleSetting(1, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                            enumWeightUnit::kilograms);
  });
  EXPECT_CALL(*service, GetScaleSetting(2, kID)).Times(0);
  Fill("1-2", 1);
  ASSERT_NE(terminal->Scales(), nullptr);
  EXPECT_TRUE(terminal->Scales()->empty());
  EXPECT_EQ(terminal->CurrentScale(), nullptr);
  EXPECT_FALSE(Subscribed());
}

// Routing of the per-scale pushes.
struct RoutingCase {
  const char* id;
  // Sends one kind of push through the dispatcher, addressed to the given scale number.
  std::function<void(api::ClientNotify&, std::int32_t scaleNo)> push;
  // Subscribes a counter to the scale event that belongs to the push. The returned subscription
  // has to be kept for as long as events are to be counted.
  std::function<api::Events::Subscription(api::Scale&, int& events)> watch;
};

class PushRouting : public TerminalTest, public ::testing::WithParamInterface<RoutingCase> {};

// With scales 1 and 2 in the table, the push for 2 must raise one event on scale 2 and none on
// scale 1, and the push for 7 must change neither count.
TEST_P(PushRouting, ReachesTheScaleOfItsNumberOnly) {
  const auto& c = GetParam();
  Fill("1-2", 1);
  int events1 = 0;
  int events2 = 0;
  auto sub1 = c.watch(*terminal->Scale(1), events1);
  auto sub2 = c.watch(*terminal->Scale(2), events2);
  c.push(*notify, 2);
  c.push(*notify, 7);  // no such scale: nothing
  EXPECT_EQ(events1, 0);
  EXPECT_EQ(events2, 1);
}

// Builds a watcher for any scale event. Args is deduced from the member pointer, so one helper
// fits events with different argument types. The handler holds references to the scale and the
// counter, so both must outlive the subscription.
template <class Args>
auto Watch(api::Scale::ScaleEvent<Args> api::Scale::*event) {
  return [event](api::Scale& scale, int& events) {
    return (scale.*event).Subscribe([&scale, &events](api::Scale& sender, const auto& e) {
      // Each delivery is also checked for its origin: the sender is the watched scale itself, and
      // the argument carries that scale's number.
      EXPECT_EQ(&sender, &scale);
      EXPECT_EQ(e->ScaleNo(), scale.ScaleNumber());
      ++events;
    });
  };
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, PushRouting,
    ::testing::Values(
        RoutingCase{"Unit",
                    [](api::ClientNotify& n, std::int32_t no) {
                      n.DoScaleUnitChanged("other", no, enumWeightUnit::grams);
                    },
                    Watch(&api::Scale::ScaleUnitChanged)},
        RoutingCase{"SecondaryUnit",
                    [](api::ClientNotify& n, std::int32_t no) {
                      n.DoScaleSecondaryUnitChanged("other", no, enumWeightUnit::grams);
                    },
                    Watch(&api::Scale::ScaleSecondaryUnitChanged)},
        RoutingCase{"WeighingMode",
                    [](api::ClientNotify& n, std::int32_t no) {
                      n.DoScaleWeighingModeChanged("other", no, enumScaleWeighingMode::NET_MODE,
                                                   MakeWeight(1.0));
                    },
                    Watch(&api::Scale::ScaleWeighingModeChanged)},
        RoutingCase{"Zeroed",
                    [](api::ClientNotify& n, std::int32_t no) { n.DoScaleZeroed("other", no); },
                    Watch(&api::Scale::ScaleZeroed)},
        RoutingCase{"Weight",
                    [](api::ClientNotify& n, std::int32_t no) {
                      // A weight push has no scale number argument; the number is the key in the
                      // map, so routing here depends on the terminal walking the entries.
                      auto weights = std::make_shared<W::WeightDataMap>();
                      weights->Set(
                          no, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 2.0, 2.0, 0.0));
                      n.DoWeighingDataReceived(weights);
                    },
                    Watch(&api::Scale::ScaleWeightReceived)}),
    [](const auto& test) { return std::string(test.param.id); });

// The unit is written into the setting of scale 2 only, while scale 1 keeps the kilograms from the
// fixture's default.
TEST_F(TerminalTest, UnitPushReachesTheScaleSetting) {
  Fill("1-2", 1);
  notify->DoScaleUnitChanged("other", 2, enumWeightUnit::pounds);
  EXPECT_EQ(terminal->Scale(2)->Setting()->CurrentUnit(), enumWeightUnit::pounds);
  EXPECT_EQ(terminal->Scale(1)->Setting()->CurrentUnit(), enumWeightUnit::kilograms);
}

// The map is walked in insertion order 3, 9, 1. There is no scale 9, so the events come as 3 and
// then 1, and scale 2, which has no entry, still has no weight. The null push adds nothing.
TEST_F(TerminalTest, WeightPushUpdatesEachListedScaleInMapOrder) {
  Fill("1-2-3", 1);
  std::vector<std::int32_t> order;
  // The handle is a temporary, so Release is used to let the subscription go on after the
  // statement.
  for (const std::int32_t no : {1, 2, 3})
    terminal->Scale(no)
        ->ScaleWeightReceived
        .Subscribe([&](auto&, const auto& e) { order.push_back(e->ScaleNo()); })
        .Release();
  auto weights = std::make_shared<W::WeightDataMap>();
  weights->Set(3, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 3.0, 3.0, 0.0));
  weights->Set(9, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 9.0, 9.0, 0.0));
  weights->Set(1, MakeWeightData(enumScaleWeighingMode::NET_MODE, 1.0, 0.5, 0.5));
  notify->DoWeighingDataReceived(weights);
  notify->DoWeighingDataReceived(nullptr);

  EXPECT_EQ(order, (std::vector<std::int32_t>{3, 1}));
  EXPECT_DOUBLE_EQ(terminal->Scale(3)->DisplayWeight()->WeightValue(), 3.0);
  // The two first weights differ for scale 1 so that the mode shows: in NET_MODE the displayed
  // value is 0.5, not 1.0.
  EXPECT_DOUBLE_EQ(terminal->Scale(1)->DisplayWeight()->WeightValue(), 0.5);
  EXPECT_EQ(terminal->Scale(2)->CurrentScaleWeight(), nullptr);
}

// The exception passes through the terminal and the dispatcher to whoever sent the push. Scale 1
// has stored its weight before raising the event and keeps it; scale 2 comes later in the map and
// is not reached.
TEST_F(TerminalTest, ThrowingScaleSubscriberEndsTheWeightPush) {
  Fill("1-2", 1);
  auto sub = terminal->Scale(1)->ScaleWeightReceived.Subscribe(
      [](auto&, const auto&) { throw std::runtime_error("subscriber failed"); });
  auto weights = std::make_shared<W::WeightDataMap>();
  weights->Set(1, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 1.0, 1.0, 0.0));
  weights->Set(2, MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 2.0, 2.0, 0.0));
  EXPECT_THROW(notify->DoWeighingDataReceived(weights), std::runtime_error);
  EXPECT_NE(terminal->Scale(1)->CurrentScaleWeight(), nullptr);
  EXPECT_EQ(terminal->Scale(2)->CurrentScaleWeight(), nullptr);
}

TEST_F(TerminalTest, SwitchPushToATableScaleMovesTheCurrentScaleAndTheSetting) {
  Fill("1-2", 1);
  std::shared_ptr<const api::Events::ScaleSwitchedEventArgs> fromDispatcher;
  // Taps the dispatcher's own event to get hold of the argument object, which is later compared by
  // pointer with the one the terminal passes on.
  auto tap =
      notify->CurrentScaleSwitched.Subscribe([&](auto&, const auto& e) { fromDispatcher = e; });
  std::vector<std::shared_ptr<const api::Events::ScaleSwitchedEventArgs>> raised;
  auto sub = terminal->CurrentScaleSwitched.Subscribe([&](api::Terminal& sender, const auto& e) {
    EXPECT_EQ(&sender, terminal.get());
    // Reading CurrentScale inside the handler fixes the order: the terminal must move to the new
    // scale first and raise its event afterwards.
    EXPECT_EQ(sender.CurrentScale()->ScaleNumber(), e->NewScaleNo()) << "after the state change";
    raised.push_back(e);
  });

  notify->DoCurrentScaleSwitched("another client", 1, 2);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], fromDispatcher) << "the same argument object";
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(2));
  EXPECT_EQ(terminal->TerminalSetting()->CurrentScaleNo(), 2);

  notify->DoCurrentScaleSwitched("another client", 2, 5);
  EXPECT_EQ(raised.size(), 1u) << "no event for a number outside the table";
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(2));
}

// Each handler sees the new setup state already in place. A null window is still passed on to
// subscribers, although it does not overwrite the cached window.
TEST_F(TerminalTest, SetupAndWindowPushesUpdateStateThenPassTheirArgumentsOn) {
  std::vector<bool> setup;
  auto s1 = terminal->SetupUIStatusChanged.Subscribe([&](api::Terminal& t, const auto& e) {
    EXPECT_EQ(t.SetupUIIsOpen(), e->Status());
    setup.push_back(e->Status());
  });
  std::vector<std::shared_ptr<W::WeightWindow>> windows;
  auto s2 = terminal->WeightWindowChanged.Subscribe(
      [&](auto&, const auto& e) { windows.push_back(e->WeightWindowStatus()); });

  notify->DoSetupUIStatusChanged("other", true);
  const auto pushed = MakeWindow(11);
  notify->DoWeightWindowChanged("other", pushed);
  notify->DoWeightWindowChanged("other", nullptr);

  EXPECT_EQ(setup, std::vector<bool>{true});
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], pushed) << "the pushed object, not the cached copy";
  EXPECT_EQ(windows[1], nullptr);
  EXPECT_EQ(terminal->WeightWindow()->Left(), 11) << "an absent state keeps the cache";
}

// After Dispose the table is empty but not null, and the setting's current number drops from 2 to
// 0. The window and setup state stay readable, and remote calls still work.
TEST_F(TerminalTest, DisposeClearsTheTableAndStopsPushesButKeepsCachesAndCalls) {
  Fill("1-2", 2);
  notify->DoWeightWindowChanged("other", MakeWindow(4));
  notify->DoSetupUIStatusChanged("other", true);
  const auto old = terminal->Scale(1);
  int events = 0;
  auto sub = old->ScaleZeroed.Subscribe([&](auto&, const auto&) { ++events; });

  terminal->Dispose();
  ASSERT_NE(terminal->Scales(), nullptr);
  EXPECT_TRUE(terminal->Scales()->empty());
  EXPECT_EQ(terminal->CurrentScale(), nullptr);
  EXPECT_EQ(terminal->TerminalSetting()->CurrentScaleNo(), 0);
  EXPECT_EQ(terminal->WeightWindow()->Left(), 4);
  EXPECT_TRUE(terminal->SetupUIIsOpen());
  EXPECT_FALSE(Subscribed());
  old->OnScaleZeroed();
  EXPECT_EQ(events, 0) << "the scales were disposed";

  EXPECT_CALL(*service, SetNeedWeightData(kID, false));
  EXPECT_TRUE(terminal->SetNeedWeightData(false));
}

// GetTerminalSetting caches the setting without building a table. Clearing must then reset the
// current number from 1 to 0 but must not create an empty table, so null still means that no fill
// has taken place.
TEST_F(TerminalTest, ClearingWithoutATableLeavesItAbsent) {
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1", 1)));
  terminal->GetTerminalSetting();
  terminal->ClearAllScales();
  EXPECT_EQ(terminal->Scales(), nullptr);
  EXPECT_EQ(terminal->TerminalSetting()->CurrentScaleNo(), 0);
}

// A null dispatcher leaves nothing to subscribe to or unsubscribe from, so the fill and the final
// Dispose both have to cope with its absence.
TEST_F(TerminalTest, TerminalWithoutDispatcherWorks) {
  auto lone = std::make_shared<api::Terminal>(kServer, kPort, nullptr, kClientID);
  lone->SetUnitTestFlag(true);
  lone->SetMockAPIService(service);
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1-2", 2)));
  lone->GetAllSettings();
  EXPECT_EQ(Numbers(lone->Scales()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(lone->CurrentScale()->ScaleNumber(), 2);
  lone->Dispose();
}

// A new channel per call, closed after it, through the channel factory.
class TerminalChannelTest : public TerminalTest {
 protected:
  // Base class members are built first, so service already exists here. Calls made on the fake
  // channels end at this same mock, which is why the usual expectations also apply to real.
  FakeChannels channels{service};
  std::shared_ptr<api::Terminal> real = MakeTerminal(false);
};

TEST_F(TerminalChannelTest, EveryCallOpensItsOwnChannelAndClosesIt) {
  EXPECT_CALL(*service, SetNeedWeightData(kID, true)).Times(2);
  EXPECT_TRUE(real->SetNeedWeightData(true));
  EXPECT_TRUE(real->SetNeedWeightData(true));
  const auto made = channels.Made();
  ASSERT_EQ(made.size(), 2u);
  for (const auto& channel : made) {
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(channel->aborts, 0);
    // The terminal's dispatcher is the callback object of each channel.
    EXPECT_EQ(channel->Callback(), notify);
  }
}

// After a communication failure the channel is aborted and not closed. The caller still gets the
// ordinary failure value, and the failure is logged.
TEST_F(TerminalChannelTest, FaultedChannelIsAbortedNotClosed) {
  EXPECT_CALL(*service, SwitchScale(kID, 1))
      .WillOnce(Throwing<enumSwitchScaleResult>(Failure::Communication));
  EXPECT_EQ(real->SwitchCurrentScale(1), enumSwitchScaleResult::SWITCHSCALE_FAILED);
  ExpectOneRecord(log, "Terminal.SwitchCurrentScale", Failure::Communication);
  EXPECT_EQ(channels.Last()->closes, 0);
  EXPECT_EQ(channels.Last()->aborts, 1);
}

TEST_F(TerminalChannelTest, FailingCloseReachesTheCallerAfterTheAbort) {
  // The channel exists only once the call is under way, so the close failure is switched on from
  // inside the service call. The call itself succeeds, and only the close after it fails: that
  // exception reaches the caller without a log record instead of becoming false.
  EXPECT_CALL(*service, SetNeedWeightData(kID, true)).WillOnce([&](const auto&, bool) {
    channels.Last()->closeFails = true;
  });
  EXPECT_THROW(real->SetNeedWeightData(true), api::CommunicationException);
  EXPECT_EQ(channels.Last()->aborts, 1);
  EXPECT_EQ(log.Count(), 0u);
}

// A direct call lets the creation error through, whereas GetAllSettings absorbs it and leaves an
// empty table. Neither writes a log record.
TEST_F(TerminalChannelTest, ChannelThatCannotBeCreatedReachesTheCallerButNotTheFill) {
  channels.failCreation = true;
  EXPECT_THROW(real->GetTerminalSetting(), std::invalid_argument);
  EXPECT_NO_THROW(real->GetAllSettings());
  ASSERT_NE(real->Scales(), nullptr);
  EXPECT_TRUE(real->Scales()->empty());
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(TerminalChannelTest, FillGivesTheScalesNoOverrideAndTheyKeepChannels) {
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1-2", 1)));
  real->GetAllSettings();
  ASSERT_EQ(Numbers(real->Scales()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(real->Scale(1)->UnitTestFlag());
  // One channel for the terminal's fetch, one kept by each scale.
  const auto made = channels.Made();
  ASSERT_EQ(made.size(), 3u);
  // Channels are listed in order of creation. The terminal's own is closed right after its fetch,
  // while those of the two scales remain open.
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_EQ(made[1]->State(), api::CommunicationState::Opened);
  EXPECT_EQ(made[2]->State(), api::CommunicationState::Opened);
  for (const auto& channel : made)
    EXPECT_EQ(channel->Callback(), notify);
}

// The terminal's binding reaches its own channels and, through the scales
// it builds, theirs.
TEST_F(TerminalChannelTest, TheBindingReachesEveryChannelOfTheTerminalAndItsScales) {
  auto binding = std::make_shared<const api::NetTcpBinding>();
  // Set before the fill, because the fill creates the scales and their channels, and all three
  // channels are expected to carry this binding.
  real->SetChannelBinding(binding);
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1-2", 1)));
  real->GetAllSettings();
  EXPECT_EQ(real->Scale(2)->ChannelBinding(), binding);
  const auto bindings = channels.Bindings();
  ASSERT_EQ(bindings.size(), 3u);
  for (const auto& made : bindings)
    EXPECT_EQ(made, binding);
}

// A scale whose setting fetch fails stays in the table; the fill reports
// itself incomplete and the terminal follows the pushes.
TEST_F(TerminalTest, AScaleThatCannotFetchItsSettingMakesTheFillIncomplete) {
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1-2", 1)));
  EXPECT_CALL(*service, GetScaleSetting(1, kID))
      .WillOnce(Return(MakeScaleSetting(1, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms)));
  // Scale 2 fails while scale 1 succeeds, so the false result below comes from a single missing
  // setting and not from a failed terminal fetch.
  EXPECT_CALL(*service, GetScaleSetting(2, kID))
      .WillOnce(Throwing<std::shared_ptr<W::ScaleSetting>>(Failure::SDServerNotConnected));
  EXPECT_FALSE(terminal->GetAllSettings());
  EXPECT_EQ(Numbers(terminal->Scales()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(terminal->Scale(2)->Setting(), nullptr);
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_TRUE(Subscribed());
  // A refill with the server back makes it whole.
  EXPECT_CALL(*service, GetTerminalSetting(kID)).WillOnce(Return(MakeTerminalSetting("1-2", 1)));
  // Being newer, this expectation takes over from the two used-up ones above. It returns the
  // setting numbered 2 for both scales, which is enough here because only the fill's result and
  // the presence of scale 2's setting are checked.
  EXPECT_CALL(*service, GetScaleSetting(_, kID))
      .WillRepeatedly(Return(MakeScaleSetting(2, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                              enumWeightUnit::kilograms)));
  EXPECT_TRUE(terminal->GetAllSettings());
  EXPECT_NE(terminal->Scale(2)->Setting(), nullptr);
}

// Dispose gives up the dispatcher, yet a later call still needs a callback object for its channel.
// It must get one that is neither null nor the old dispatcher.
TEST_F(TerminalChannelTest, AfterDisposeChannelsGetAFreshDispatcher) {
  real->Dispose();
  EXPECT_CALL(*service, SetNeedWeightData(kID, false));
  real->SetNeedWeightData(false);
  ASSERT_NE(channels.Last()->Callback(), nullptr);
  EXPECT_NE(channels.Last()->Callback(), notify);
}

// Uses the fixture's terminal, which has the override, in place of real: the call reaches the mock
// and the channel count stays at zero.
TEST_F(TerminalChannelTest, OverrideUsesNoChannel) {
  EXPECT_CALL(*service, SetNeedWeightData(kID, true));
  EXPECT_TRUE(terminal->SetNeedWeightData(true));
  EXPECT_EQ(channels.Count(), 0u);
}

}  // namespace
}  // namespace tessel::test
