/*
 * Exercises api::Scale against a mocked weighing service: its remote calls, the setting and weight
 * data it caches, the events it raises for server pushes, and the channel it keeps between calls.
 * One fixture owns the mock, the dispatcher, the scale and the log capture; its scale calls the
 * mock directly, while the channel tests add a second scale that reaches the same mock through
 * fake channels. A test sets its expectations on the mock first, then calls the scale and compares
 * the answer, the cache, the events and the log. A new scale has no cached setting or weight, so
 * tests that depend on one must fetch or push it beforehand. Table-driven suites cover failures,
 * unit switches, unit toggles and display modes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "WeighingTestSupport.hpp"
#include "tessel/weighing/Scale.hpp"

namespace tessel::test {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::NiceMock;
using ::testing::Return;
using W::enumSwitchUnitResult;
using W::enumTareResult;

constexpr std::int32_t kScaleNo = 3;
// The client ID in the optional form that the mocked calls are matched against. The scale is built
// from kClientID, so a match shows that the constructor's ID reached the service.
const OptionalString kID = kClientID;

// Gives each test a fresh mock, dispatcher and scale, so no cache, subscriber or expectation
// carries over from one test to the next.
class ScaleTest : public ::testing::Test {
 protected:
  // With the override, calls go straight to the mock and no channel is created. Without it,
  // neither the flag nor the service object is set, so the scale has to get a channel before it
  // can call; the channel tests depend on that.
  std::shared_ptr<api::Scale> MakeScale(bool useOverride = true) {
    auto made = std::make_shared<api::Scale>(kServer, kPort, kScaleNo, kClientID, notify);
    if (useOverride) {
      made->SetUnitTestFlag(true);
      made->SetMockAPIService(service);
    }
    return made;
  }

  // Caches the setting through GetScaleSetting.
  void CacheSetting(const std::shared_ptr<W::ScaleSetting>& setting) {
    // The service takes the scale number before the client ID here, the reverse of the other
    // calls. The scale caches the very object passed in, so a test can keep its pointer to watch
    // or inspect the cache; the copy that GetScaleSetting returns is dropped.
    EXPECT_CALL(*service, GetScaleSetting(kScaleNo, kID)).WillOnce(Return(setting));
    scale->GetScaleSetting();
  }

  // A NiceMock lets calls without an expectation pass silently. A test which needs a call not to
  // happen must therefore say so with Times(0).
  std::shared_ptr<NiceMock<MockAPIService>> service = std::make_shared<NiceMock<MockAPIService>>();
  std::shared_ptr<api::ClientNotify> notify = std::make_shared<api::ClientNotify>();
  // Has to stay below service and notify: members are initialized in declaration order, and
  // MakeScale reads both.
  std::shared_ptr<api::Scale> scale = MakeScale();
  LogCapture log;
};

TEST_F(ScaleTest, RemoteOperationsPassClientAndScaleAndReturnTheAnswer) {
  // Eq on this shared pointer compares identity, so the keypad tare must hand the service the
  // caller's own weight object and not a copy.
  const auto tare = MakeWeight(1.5);
  // The answers are mostly not successes (in progress, not performed, overload), so a wrapper that
  // returned a fixed success or mapped the answer to something else would be noticed.
  EXPECT_CALL(*service, ButtonTareScale(kID, kScaleNo))
      .WillOnce(Return(enumTareResult::TARE_SUCCESS));
  EXPECT_CALL(*service, KeyPadTareScale(kID, kScaleNo, Eq(tare)))
      .WillOnce(Return(enumTareResult::TARE_INPROGRESS));
  EXPECT_CALL(*service, ClearTare(kID, kScaleNo))
      .WillOnce(Return(enumTareResult::TARE_NOTPERFORMED));
  EXPECT_CALL(*service, ZeroScale(kID, kScaleNo))
      .WillOnce(Return(W::enumZeroResult::ZERO_OVERLOAD));
  EXPECT_CALL(*service, SwitchSecondaryUnit(kID, kScaleNo, enumWeightUnit::grams))
      .WillOnce(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  EXPECT_CALL(*service, GetScaleWeighingMode(kID, kScaleNo))
      .WillOnce(Return(enumScaleWeighingMode::NET_MODE));
  EXPECT_CALL(*service, IsAtZero(kID, kScaleNo))
      .WillOnce(Return(W::enumZeroStatus::NOT_ZERO_STATUS));

  EXPECT_EQ(scale->TareScale(), enumTareResult::TARE_SUCCESS);
  EXPECT_EQ(scale->TareScale(tare), enumTareResult::TARE_INPROGRESS);
  EXPECT_EQ(scale->ClearTare(), enumTareResult::TARE_NOTPERFORMED);
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_OVERLOAD);
  EXPECT_EQ(scale->SwitchSecondaryUnit(enumWeightUnit::grams),
            enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  EXPECT_EQ(scale->GetWeighingMode(), enumScaleWeighingMode::NET_MODE);
  EXPECT_EQ(scale->IsAtZero(), W::enumZeroStatus::NOT_ZERO_STATUS);
  EXPECT_EQ(scale->ScaleNumber(), kScaleNo);
  // Answers such as TARE_NOTPERFORMED or ZERO_OVERLOAD are normal results, not failures: they are
  // passed on without a log record.
  EXPECT_EQ(log.Count(), 0u);
}

// Each operation's catch ladder: every failure kind reaches the rung its
// table gives it, logs one record there and yields the failure value.
struct ScaleOperation {
  // Becomes part of the generated test name, where GoogleTest accepts only letters, digits and
  // underscores. That is why it is kept apart from the log name, which may contain dots and
  // parentheses.
  std::string id;
  std::string name;  // as the log record names it
  // Given to ExpectedRung together with the thrown kind, to work out which rung must have written
  // the record.
  std::vector<Failure> ladder;
  // Makes the one service call behind the operation throw the given failure. It has to run before
  // returnsFailureValue, which performs the operation.
  std::function<void(MockAPIService&, Failure)> arrange;
  std::function<bool(api::Scale&)> returnsFailureValue;
};

// The unit switches name every kind.
const std::vector<Failure> kUnitLadder = AllFailures();
// Unlike the weight ladder, this one does not list Communication. The suite still combines the
// operation with the kinds of AllFailures, and ExpectedRung decides where a kind missing from the
// list belongs.
const std::vector<Failure> kSettingLadder = {Failure::Timeout,
                                             Failure::ConnectIsIllegal,
                                             Failure::ServiceUnavailable,
                                             Failure::ScaleNotExist,
                                             Failure::SDServerNotConnected,
                                             Failure::SDServerPerformFailed,
                                             Failure::Untyped,
                                             Failure::Other};
// Lists Communication but neither of the two SD server faults, which the setting ladder does list.
// Changing a rung in the scale means changing the matching list here.
const std::vector<Failure> kWeightLadder = {Failure::ConnectIsIllegal,
                                            Failure::ServiceUnavailable,
                                            Failure::ScaleNotExist,
                                            Failure::Untyped,
                                            Failure::Communication,
                                            Failure::Timeout,
                                            Failure::Other};

// Builds one row per operation. Arguments are matched with wildcards because these rows are about
// failures. The failure value depends on the return type: a FAILED or INVALID enumerator for the
// enum results, null for the setting and the weight data. The two TareScale overloads call
// different service methods and log under different names, so they have a row each.
std::vector<ScaleOperation> ScaleOperations() {
  return {
      {"TareScale", "Scale.TareScale", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, ButtonTareScale(_, _)).WillOnce(Throwing<enumTareResult>(f));
       },
       [](api::Scale& s) { return s.TareScale() == enumTareResult::TARE_FAILED; }},
      {"TareScaleWeight", "Scale.TareScale(Weight)", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, KeyPadTareScale(_, _, _)).WillOnce(Throwing<enumTareResult>(f));
       },
       [](api::Scale& s) { return s.TareScale(MakeWeight(2.0)) == enumTareResult::TARE_FAILED; }},
      {"ClearTare", "Scale.ClearTare", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, ClearTare(_, _)).WillOnce(Throwing<enumTareResult>(f));
       },
       [](api::Scale& s) { return s.ClearTare() == enumTareResult::TARE_FAILED; }},
      {"ZeroScale", "Scale.ZeroScale", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, ZeroScale(_, _)).WillOnce(Throwing<W::enumZeroResult>(f));
       },
       [](api::Scale& s) { return s.ZeroScale() == W::enumZeroResult::ZERO_FAILED; }},
      {"GetWeighingMode", "Scale.GetWeighingMode", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, GetScaleWeighingMode(_, _)).WillOnce(Throwing<enumScaleWeighingMode>(f));
       },
       [](api::Scale& s) { return s.GetWeighingMode() == enumScaleWeighingMode::INVALID_MODE; }},
      {"IsAtZero", "Scale.IsAtZero", kStandardLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, IsAtZero(_, _)).WillOnce(Throwing<W::enumZeroStatus>(f));
       },
       [](api::Scale& s) { return s.IsAtZero() == W::enumZeroStatus::INVALID_STATUS; }},
      {"SwitchUnit", "Scale.SwitchUnit", kUnitLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, SwitchUnit(_, _, _)).WillOnce(Throwing<enumSwitchUnitResult>(f));
       },
       [](api::Scale& s) {
         return s.SwitchUnit(enumWeightUnit::grams) == enumSwitchUnitResult::SWITCHUNIT_FAILED;
       }},
      {"SwitchSecondaryUnit", "Scale.SwitchSecondaryUnit", kUnitLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, SwitchSecondaryUnit(_, _, _)).WillOnce(Throwing<enumSwitchUnitResult>(f));
       },
       [](api::Scale& s) {
         return s.SwitchSecondaryUnit(enumWeightUnit::grams) ==
                enumSwitchUnitResult::SWITCHUNIT_FAILED;
       }},
      {"GetScaleSetting", "Scale.GetScaleSetting", kSettingLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, GetScaleSetting(_, _))
             .WillOnce(Throwing<std::shared_ptr<W::ScaleSetting>>(f));
       },
       [](api::Scale& s) { return s.GetScaleSetting() == nullptr; }},
      {"GetScaleWeight", "Scale.GetScaleWeight", kWeightLadder,
       [](MockAPIService& m, Failure f) {
         EXPECT_CALL(m, GetScaleWeight(_, _))
             .WillOnce(Throwing<std::shared_ptr<W::ScaleWeightData>>(f));
       },
       [](api::Scale& s) { return s.GetScaleWeight() == nullptr; }},
  };
}

// Adds the parameter, a pair of operation and failure kind, to the common fixture. Combine pairs
// each of the ten operations with each kind from AllFailures.
class ScaleLadder : public ScaleTest,
                    public ::testing::WithParamInterface<std::tuple<ScaleOperation, Failure>> {};

// A failure must not escape as an exception: the operation turns it into its failure value, and
// the log names the operation and the rung that caught it.
TEST_P(ScaleLadder, FailureReachesItsRungAndYieldsTheFailureValue) {
  const auto& [operation, failure] = GetParam();
  operation.arrange(*service, failure);
  EXPECT_TRUE(operation.returnsFailureValue(*scale));
  ExpectOneRecord(log, operation.name, ExpectedRung(operation.ladder, failure));
}

INSTANTIATE_TEST_SUITE_P(EveryOperationAndKind, ScaleLadder,
                         ::testing::Combine(::testing::ValuesIn(ScaleOperations()),
                                            ::testing::ValuesIn(AllFailures())),
                         [](const auto& test) {
                           // Joins both IDs, giving names such as TareScale_ followed by the
                           // failure's ID. The pair has to be unique, which is why the overload
                           // taking a weight has the ID TareScaleWeight.
                           return std::get<0>(test.param).id + "_" +
                                  FailureId(std::get<1>(test.param));
                         });

// The override flag stays set while the service is null. The scale does not fall back to a
// channel; the error is raised inside the ladder, so the caller sees TARE_FAILED and not an
// exception.
TEST_F(ScaleTest, OverrideWithoutServiceObjectFailsAsAnyOtherError) {
  scale->SetMockAPIService(nullptr);
  EXPECT_EQ(scale->TareScale(), enumTareResult::TARE_FAILED);
  ExpectOneRecord(log, "Scale.TareScale", Failure::Other);
}

// A null weight is a caller's mistake, not a failed request: it is thrown to the caller instead of
// becoming TARE_FAILED, and leaves no log record. Times(0) is needed because the NiceMock would
// otherwise accept the call without complaint.
TEST_F(ScaleTest, TareWithAbsentWeightIsAnArgumentErrorBeforeAnyCall) {
  EXPECT_CALL(*service, KeyPadTareScale(_, _, _)).Times(0);
  EXPECT_THROW(scale->TareScale(nullptr), std::invalid_argument);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ScaleTest, SettingIsTheCachedObjectAndGetScaleSettingHandsOutCopies) {
  EXPECT_EQ(scale->Setting(), nullptr);
  auto first = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                enumWeightUnit::kilograms);
  first->SetUpdateRateList(
      std::make_shared<api::List<std::int32_t>>(api::List<std::int32_t>{10, 20}));
  // The three fetches get these answers in order: the same object twice, then a timeout. Returning
  // one object twice shows that the two results differ because the scale copies, not because the
  // service sent different objects.
  EXPECT_CALL(*service, GetScaleSetting(kScaleNo, kID))
      .WillOnce(Return(first))
      .WillOnce(Return(first))
      .WillOnce(Throwing<std::shared_ptr<W::ScaleSetting>>(Failure::Timeout));

  const auto copy1 = scale->GetScaleSetting();
  const auto copy2 = scale->GetScaleSetting();
  ASSERT_NE(copy1, nullptr);
  EXPECT_NE(copy1, first);
  EXPECT_NE(copy1, copy2);
  EXPECT_EQ(copy1->PrimaryUnit(), enumWeightUnit::kilograms);
  // Checks that the copy is deep. The copy's list grows to three entries while the cached object's
  // list must still hold 10 and 20; a copy sharing the list would make the size 3.
  copy1->UpdateRateList()->push_back(30);
  EXPECT_EQ(first->UpdateRateList()->size(), 2u);
  // Setting() differs from GetScaleSetting(): it hands out the cached object itself, so two reads
  // give the same pointer and a change made through it is seen by other holders.
  EXPECT_EQ(scale->Setting(), first);
  EXPECT_EQ(scale->Setting(), scale->Setting());

  EXPECT_EQ(scale->GetScaleSetting(), nullptr);
  EXPECT_EQ(scale->Setting(), first) << "a failed fetch keeps the cache";
}

// Events belong to server pushes; a fetch updates the cache quietly, so the counter has to stay at
// zero through all three answers.
TEST_F(ScaleTest, GetScaleWeightReplacesTheCacheWithoutAnEvent) {
  int events = 0;
  auto sub = scale->ScaleWeightReceived.Subscribe([&](auto&, const auto&) { ++events; });
  const auto data = MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 10.0, 8.0, 2.0);
  // Data, a failure, then a null answer. The last two both return null to the caller but treat the
  // cache differently: the failure leaves the gross weight at 10.0, the null answer clears it.
  EXPECT_CALL(*service, GetScaleWeight(kID, kScaleNo))
      .WillOnce(Return(data))
      .WillOnce(Throwing<std::shared_ptr<W::ScaleWeightData>>(Failure::Communication))
      .WillOnce(Return(nullptr));

  const auto copy = scale->GetScaleWeight();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, data);
  EXPECT_DOUBLE_EQ(copy->GrossWeight()->WeightValue(), 10.0);
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 10.0);

  EXPECT_EQ(scale->GetScaleWeight(), nullptr);
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 10.0) << "a failed fetch keeps the cache";

  EXPECT_EQ(scale->GetScaleWeight(), nullptr);
  EXPECT_EQ(scale->CurrentScaleWeight(), nullptr) << "an absent answer empties the cache";
  EXPECT_EQ(events, 0);
}

// What SwitchUnit and SwitchSecondaryUnit do to the cached setting.
struct UnitSwitchCase {
  const char* id;
  bool secondary;
  enumSwitchUnitResult answer;
  // The cached setting starts in kilograms and the request is for grams, so grams here means the
  // cache was updated and kilograms means it was left alone.
  enumWeightUnit expectedCurrent;
};

class UnitSwitch : public ScaleTest, public ::testing::WithParamInterface<UnitSwitchCase> {};

TEST_P(UnitSwitch, OnlyASuccessfulPrimarySwitchChangesCurrentUnit) {
  const auto& c = GetParam();
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  int notifications = 0;
  // Subscribing to the test's own object works because the scale caches that same object and
  // writes the new unit into it.
  auto sub = setting->PropertyChanged.Subscribe([&](auto&, const auto& e) {
    EXPECT_EQ(e->PropertyName(), "CurrentUnit");
    ++notifications;
  });
  if (c.secondary) {
    EXPECT_CALL(*service, SwitchSecondaryUnit(kID, kScaleNo, enumWeightUnit::grams))
        .WillOnce(Return(c.answer));
    EXPECT_EQ(scale->SwitchSecondaryUnit(enumWeightUnit::grams), c.answer);
  } else {
    EXPECT_CALL(*service, SwitchUnit(kID, kScaleNo, enumWeightUnit::grams))
        .WillOnce(Return(c.answer));
    EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::grams), c.answer);
  }
  // The switch must change the unit inside the cached object, not put a new object in its place;
  // other holders of the setting would miss the change.
  EXPECT_EQ(scale->Setting(), setting);
  EXPECT_EQ(setting->CurrentUnit(), c.expectedCurrent);
  // No notification is due when the unit stays kilograms and exactly one when it becomes grams.
  // The Success row therefore expects 1, while SecondarySuccess expects 0 although the service
  // accepted that switch.
  EXPECT_EQ(notifications, c.expectedCurrent == enumWeightUnit::kilograms ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnitSwitch,
    ::testing::Values(
        UnitSwitchCase{"Success", false, enumSwitchUnitResult::SWITCHUNIT_SUCCESS,
                       enumWeightUnit::grams},
        UnitSwitchCase{"NotPerformed", false, enumSwitchUnitResult::SWITCHUNIT_NOTPERFORMED,
                       enumWeightUnit::kilograms},
        UnitSwitchCase{"Failed", false, enumSwitchUnitResult::SWITCHUNIT_FAILED,
                       enumWeightUnit::kilograms},
        UnitSwitchCase{"SecondarySuccess", true, enumSwitchUnitResult::SWITCHUNIT_SUCCESS,
                       enumWeightUnit::kilograms},
        UnitSwitchCase{"SecondaryNotPerformed", true, enumSwitchUnitResult::SWITCHUNIT_NOTPERFORMED,
                       enumWeightUnit::kilograms}),
    [](const auto& test) { return std::string(test.param.id); });

// The service's answer is returned as it is, but there is nothing to update, and the scale must
// not make up a setting just to hold the new unit.
TEST_F(ScaleTest, SuccessfulSwitchWithoutCachedSettingChangesNothing) {
  EXPECT_CALL(*service, SwitchUnit(kID, kScaleNo, enumWeightUnit::grams))
      .WillOnce(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::grams), enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  EXPECT_EQ(scale->Setting(), nullptr);
}

// The unit toggle SwitchUnit(): which unit it asks for.
struct ToggleCase {
  const char* id;
  enumWeightUnit current;
  enumWeightUnit expectedTarget;
};

class UnitToggle : public ScaleTest, public ::testing::WithParamInterface<ToggleCase> {};

// The setting has kilograms as its primary and pounds as its second unit. From kilograms the
// toggle asks for pounds; from pounds it asks for kilograms, and so it does from grams, which is
// neither of the two. The cached unit follows after the successful answer.
TEST_P(UnitToggle, RequestsSecondUnitOnlyFromThePrimaryUnit) {
  const auto& c = GetParam();
  CacheSetting(
      MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds, c.current));
  EXPECT_CALL(*service, SwitchUnit(kID, kScaleNo, c.expectedTarget))
      .WillOnce(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  EXPECT_EQ(scale->SwitchUnit(), enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  EXPECT_EQ(scale->Setting()->CurrentUnit(), c.expectedTarget);
}

INSTANTIATE_TEST_SUITE_P(
    CurrentUnits, UnitToggle,
    ::testing::Values(ToggleCase{"FromPrimary", enumWeightUnit::kilograms, enumWeightUnit::pounds},
                      ToggleCase{"FromSecond", enumWeightUnit::pounds, enumWeightUnit::kilograms},
                      ToggleCase{"FromOther", enumWeightUnit::grams, enumWeightUnit::kilograms}),
    [](const auto& test) { return std::string(test.param.id); });

// Without a setting there is no current unit to choose from, so the toggle gives up before calling
// the service. This is the one SWITCHUNIT_FAILED in these tests that comes without a log record.
TEST_F(ScaleTest, ToggleWithoutSettingFailsWithoutCallOrRecord) {
  EXPECT_CALL(*service, SwitchUnit(_, _, _)).Times(0);
  EXPECT_EQ(scale->SwitchUnit(), enumSwitchUnitResult::SWITCHUNIT_FAILED);
  EXPECT_EQ(log.Count(), 0u);
}

// DisplayWeight from the cached weight data and setting.
enum class Shown { Placeholder, Gross, Net, Nothing };
struct DisplayCase {
  const char* id;
  // A function rather than a ready object, so the weight data is built when the test runs and no
  // test changes data that another one uses.
  std::function<std::shared_ptr<W::ScaleWeightData>()> data;
  bool poundsRange;  // a setting whose Range1 is in pounds is cached
  Shown shown;
};

// Gross 10, net 7 and tare 3 all differ, so the displayed number alone tells which weight was
// chosen. A false flag removes that weight while the mode stays as given.
std::shared_ptr<W::ScaleWeightData> DataWithout(enumScaleWeighingMode mode, bool gross, bool net) {
  auto data = MakeWeightData(mode, 10.0, 7.0, 3.0);
  if (!gross)
    data->SetGrossWeight(nullptr);
  if (!net)
    data->SetNetWeight(nullptr);
  return data;
}

class Display : public ScaleTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(Display, ShowsTheWeightOfTheModeOrThePlaceholder) {
  const auto& c = GetParam();
  // Primary, current and Range1 units are all pounds here, which sets the placeholder of a scale
  // with this setting apart from the kilograms shown when no setting is cached.
  if (c.poundsRange) {
    auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::pounds, enumWeightUnit::kilograms,
                                    enumWeightUnit::pounds);
    auto range = std::make_shared<W::WeightRange>();
    range->SetRangeUnit(enumWeightUnit::pounds);
    setting->SetRange1(range);
    CacheSetting(setting);
  }
  const auto data = c.data();
  // For the NoData rows this pushes null, which the scale ignores, so the weight cache stays empty
  // as in a new scale.
  scale->OnScaleWeightRecevied(data);

  const auto shown = scale->DisplayWeight();
  switch (c.shown) {
    case Shown::Nothing:
      EXPECT_EQ(shown, nullptr);
      // Returns instead of breaking, because the check after the switch expects two reads to
      // differ, and two null reads are equal.
      return;
    case Shown::Placeholder:
      ASSERT_NE(shown, nullptr);
      // The placeholder is a real weight object marked invalid, so a caller has to look at the
      // status: the value 0.0 alone could also be a true reading.
      EXPECT_DOUBLE_EQ(shown->WeightValue(), 0.0);
      EXPECT_EQ(shown->Digitals(), 0);
      EXPECT_EQ(shown->Status(), enumWeightStatus::INVALID_WEIGHT);
      EXPECT_EQ(shown->Unit(), c.poundsRange ? enumWeightUnit::pounds : enumWeightUnit::kilograms);
      break;
    case Shown::Gross:
    case Shown::Net:
      ASSERT_NE(shown, nullptr);
      EXPECT_DOUBLE_EQ(shown->WeightValue(), c.shown == Shown::Gross ? 10.0 : 7.0);
      EXPECT_EQ(shown->Status(), enumWeightStatus::VALID_WEIGHT);
      // The displayed weight is neither of the pushed objects, so changing it cannot reach the
      // sender's data.
      EXPECT_NE(shown, data->GrossWeight());
      EXPECT_NE(shown, data->NetWeight());
      break;
  }
  EXPECT_NE(scale->DisplayWeight(), shown) << "computed afresh at every read";
}

// A missing weight is not replaced by the other one: with net mode and only a gross weight
// present, the placeholder is shown. INVALID_MODE gives the placeholder too, whereas a mode value
// the scale has no case for gives null, so callers must be ready for both.
INSTANTIATE_TEST_SUITE_P(
    Modes, Display,
    ::testing::Values(
        DisplayCase{"NoData", [] { return nullptr; }, false, Shown::Placeholder},
        DisplayCase{"NoDataPoundsRange", [] { return nullptr; }, true, Shown::Placeholder},
        DisplayCase{"Gross",
                    [] { return DataWithout(enumScaleWeighingMode::GROSS_MODE, true, true); },
                    false, Shown::Gross},
        DisplayCase{"GrossAbsent",
                    [] { return DataWithout(enumScaleWeighingMode::GROSS_MODE, false, true); },
                    true, Shown::Placeholder},
        DisplayCase{"Net", [] { return DataWithout(enumScaleWeighingMode::NET_MODE, true, true); },
                    false, Shown::Net},
        DisplayCase{"NetAbsentGrossPresent",
                    [] { return DataWithout(enumScaleWeighingMode::NET_MODE, true, false); }, false,
                    Shown::Placeholder},
        DisplayCase{"InvalidMode",
                    [] { return DataWithout(enumScaleWeighingMode::INVALID_MODE, true, true); },
                    true, Shown::Placeholder},
        DisplayCase{"UnnamedMode",
                    [] { return DataWithout(static_cast<enumScaleWeighingMode>(7), true, true); },
                    false, Shown::Nothing}),
    [](const auto& test) { return std::string(test.param.id); });

TEST_F(ScaleTest, WeightPushCachesACopyAndHandsSubscribersAnother) {
  std::shared_ptr<const api::Events::ScaleWeightDataEventArgs> received;
  auto sub = scale->ScaleWeightReceived.Subscribe([&](api::Scale& sender, const auto& e) {
    EXPECT_EQ(&sender, scale.get());
    received = e;
    // The arguments are const, but the data they point to is not, so a subscriber can write to it.
    // The -1.0 must reach neither the cache nor the pushed object, which are both checked for 12.0
    // below.
    e->Data()->GrossWeight()->SetWeightValue(-1.0);  // a subscriber changing its copy
  });
  const auto pushed = MakeWeightData(enumScaleWeighingMode::NET_MODE, 12.0, 9.0, 3.0);
  scale->OnScaleWeightRecevied(pushed);

  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->ScaleNo(), kScaleNo);
  EXPECT_NE(received->Data(), pushed);
  // Written after the push returned: the cached net weight has to stay 9.0, which fails if the
  // scale kept the sender's object instead of copying it.
  pushed->NetWeight()->SetWeightValue(-2.0);  // the sender changing its object
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 12.0);
  EXPECT_DOUBLE_EQ(scale->NetWeight()->WeightValue(), 9.0);
  EXPECT_DOUBLE_EQ(pushed->GrossWeight()->WeightValue(), 12.0);

  // Reads are copies too.
  scale->CurrentScaleWeight()->SetScaleWeighingMode(enumScaleWeighingMode::GROSS_MODE);
  // Writes to a temporary copy, so the next read of the tare still gives 3.0. Weights cannot be
  // changed through the scale's getters.
  scale->TareWeight()->SetWeightValue(100.0);
  EXPECT_EQ(scale->CurrentScaleWeight()->ScaleWeighingMode(), enumScaleWeighingMode::NET_MODE);
  EXPECT_DOUBLE_EQ(scale->TareWeight()->WeightValue(), 3.0);
  EXPECT_DOUBLE_EQ(scale->HighSolutionWeight()->WeightValue(), 12.001);
  EXPECT_NE(scale->GrossWeight(), scale->GrossWeight());
}

// A push's cache copy and event copy share their memory: what a subscriber keeps (the argument
// object, or one weight of it alone) outlives the cache copies that later pushes replace, and
// stays as it was.
TEST_F(ScaleTest, WhatASubscriberKeepsOutlivesTheCacheCopiesOfLaterPushes) {
  std::vector<std::shared_ptr<const api::Events::ScaleWeightDataEventArgs>> kept;
  std::shared_ptr<W::Weight> keptTare;
  auto sub = scale->ScaleWeightReceived.Subscribe([&](api::Scale&, const auto& e) {
    // The first push keeps the whole argument object, the second only its tare weight, and later
    // pushes keep nothing. The lone weight is the harder case, since nothing else in the test
    // holds the record it came from.
    if (kept.empty())
      kept.push_back(e);
    else if (!keptTare)
      keptTare = e->Data()->TareWeight();  // one weight, without its record
  });
  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::NET_MODE, 12.0, 9.0, 3.0));
  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::NET_MODE, 20.0, 15.0, 5.0));
  // Twenty more pushes replace the cache repeatedly, so memory reused or released too early would
  // show up in the kept values. The last one has i = 19, which leaves a gross weight of 119 and a
  // tare of 0 in the cache.
  for (int i = 0; i < 20; ++i) {
    scale->OnScaleWeightRecevied(
        MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 100.0 + i, 100.0 + i, 0.0));
  }
  ASSERT_EQ(kept.size(), 1u);
  const auto& data = kept.front()->Data();
  EXPECT_EQ(data->ScaleWeighingMode(), enumScaleWeighingMode::NET_MODE);
  EXPECT_DOUBLE_EQ(data->GrossWeight()->WeightValue(), 12.0);
  EXPECT_DOUBLE_EQ(data->NetWeight()->WeightValue(), 9.0);
  EXPECT_DOUBLE_EQ(data->TareWeight()->WeightValue(), 3.0);
  ASSERT_NE(keptTare, nullptr);
  // 5.0 is the tare of the second push, the one from which the single weight was kept.
  EXPECT_DOUBLE_EQ(keptTare->WeightValue(), 5.0);
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 119.0);
  // The cache follows its own pushes only: changing a kept copy changes no read.
  data->GrossWeight()->SetWeightValue(-1.0);
  keptTare->SetWeightValue(-1.0);
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 119.0);
  EXPECT_DOUBLE_EQ(scale->TareWeight()->WeightValue(), 0.0);
}

// A pushed null is dropped: no event, and the cached 5.0 stays. That is the opposite of
// GetScaleWeight, where a null answer from the service empties the cache.
TEST_F(ScaleTest, AbsentWeightPushChangesNothing) {
  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 5.0, 5.0, 0.0));
  int events = 0;
  auto sub = scale->ScaleWeightReceived.Subscribe([&](auto&, const auto&) { ++events; });
  scale->OnScaleWeightRecevied(nullptr);
  EXPECT_EQ(events, 0);
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), 5.0);
}

// Null comes from two different states: no weight data at all, as in the first check, or data that
// lacks just this weight, as with the tare, while the gross weight is still readable.
TEST_F(ScaleTest, WeightMembersAbsentInTheDataReadAsNull) {
  EXPECT_EQ(scale->GrossWeight(), nullptr);
  auto data = MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 5.0, 5.0, 0.0);
  data->SetTareWeight(nullptr);
  scale->OnScaleWeightRecevied(data);
  EXPECT_EQ(scale->TareWeight(), nullptr);
  EXPECT_NE(scale->GrossWeight(), nullptr);
}

TEST_F(ScaleTest, WeighingModePushCarriesACopyOfTheTareAndLeavesTheCache) {
  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 5.0, 5.0, 0.0));
  std::vector<std::shared_ptr<const api::Events::ScaleWeighingModeEventArgs>> received;
  auto sub = scale->ScaleWeighingModeChanged.Subscribe(
      [&](auto&, const auto& e) { received.push_back(e); });
  const auto tare = MakeWeight(1.25);
  // The event gets its own tare object with the same 1.25, so the pointer differs while the value
  // matches. The push after it has no tare, and the event then carries null rather than an empty
  // weight.
  scale->OnScaleWeighingModeChanged(enumScaleWeighingMode::NET_MODE, tare);
  scale->OnScaleWeighingModeChanged(enumScaleWeighingMode::GROSS_MODE, nullptr);

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]->ScaleNo(), kScaleNo);
  EXPECT_EQ(received[0]->WeighingMode(), enumScaleWeighingMode::NET_MODE);
  ASSERT_NE(received[0]->TareWeight(), nullptr);
  EXPECT_NE(received[0]->TareWeight(), tare);
  EXPECT_DOUBLE_EQ(received[0]->TareWeight()->WeightValue(), 1.25);
  EXPECT_EQ(received[1]->TareWeight(), nullptr);
  EXPECT_EQ(scale->CurrentScaleWeight()->ScaleWeighingMode(), enumScaleWeighingMode::GROSS_MODE);
}

TEST_F(ScaleTest, ZeroedAndSecondaryUnitPushesRaiseTheirEventsOnly) {
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  std::vector<std::int32_t> zeroed;
  std::vector<enumWeightUnit> secondary;
  auto subZero =
      scale->ScaleZeroed.Subscribe([&](auto&, const auto& e) { zeroed.push_back(e->ScaleNo()); });
  auto subSecondary = scale->ScaleSecondaryUnitChanged.Subscribe([&](auto&, const auto& e) {
    EXPECT_EQ(e->ScaleNo(), kScaleNo);
    secondary.push_back(e->Unit());
  });
  int primaryEvents = 0;
  // Counts the primary unit's event to show that the two unit pushes are kept apart: a secondary
  // unit change must neither raise ScaleUnitChanged nor write CurrentUnit, which stays kilograms.
  auto subPrimary = scale->ScaleUnitChanged.Subscribe([&](auto&, const auto&) { ++primaryEvents; });

  scale->OnScaleZeroed();
  scale->OnScaleSecondaryUnitChanged(enumWeightUnit::ounces);
  EXPECT_EQ(zeroed, std::vector<std::int32_t>{kScaleNo});
  EXPECT_EQ(secondary, std::vector<enumWeightUnit>{enumWeightUnit::ounces});
  EXPECT_EQ(primaryEvents, 0);
  EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::kilograms);
}

TEST_F(ScaleTest, UnitPushUpdatesTheSettingBeforeItsEvent) {
  int events = 0;
  auto sub = scale->ScaleUnitChanged.Subscribe([&](api::Scale& sender, const auto& e) {
    ++events;
    EXPECT_EQ(e->ScaleNo(), kScaleNo);
    EXPECT_EQ(e->Unit(), enumWeightUnit::grams);
    // The handler runs for both pushes, and the first one finds no setting. On the second, the
    // setting must already read grams inside the handler, so subscribers can rely on Setting()
    // instead of only on the event's unit.
    if (sender.Setting()) {
      EXPECT_EQ(sender.Setting()->CurrentUnit(), enumWeightUnit::grams);
    }
  });
  scale->OnScaleUnitChanged(enumWeightUnit::grams);  // no setting: the event only
  EXPECT_EQ(scale->Setting(), nullptr);

  CacheSetting(MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                enumWeightUnit::kilograms));
  scale->OnScaleUnitChanged(enumWeightUnit::grams);
  // One event for the push without a setting and one for the push with it: the event does not
  // depend on a cached setting.
  EXPECT_EQ(events, 2);
}

TEST_F(ScaleTest, SettingHandlerThrowingReachesTheSwitchLadderButTheWriteIsMade) {
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  auto sub = setting->PropertyChanged.Subscribe(
      [](auto&, const auto&) { throw std::runtime_error("handler failed"); });
  EXPECT_CALL(*service, SwitchUnit(_, _, _))
      .WillRepeatedly(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  // The service accepted the switch, yet the caller gets SWITCHUNIT_FAILED, because the handler's
  // exception passes through the unit write into SwitchUnit's ladder. The new unit is stored
  // before the handlers run, so CurrentUnit is grams despite the failure value.
  EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::grams), enumSwitchUnitResult::SWITCHUNIT_FAILED);
  ExpectOneRecord(log, "Scale.SwitchUnit", Failure::Other);
  EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::grams);
  // The unit writes are not stuck behind the failed one.
  sub.Reset();
  EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::pounds), enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::pounds);
}

// While another thread is writing the unit (its PropertyChanged handler is
// held), a successful SwitchUnit and a unit push (which raises
// ScaleUnitChanged last) return only once Setting()->CurrentUnit() shows
// their unit (or one that came after it).
TEST_F(ScaleTest, UnitChangesShowBeforeSwitchUnitReturnsAndBeforeTheirEvent) {
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  EXPECT_CALL(*service, SwitchUnit(_, _, enumWeightUnit::grams))
      .WillOnce(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  // The first handler call signals entered and then blocks on released, which holds the first unit
  // write open for as long as the test wants.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  auto sub = setting->PropertyChanged.Subscribe([&](auto&, const auto&) {
    // Only the first write may enter this branch. Later writes must pass freely, and a second
    // set_value on the same promise would throw.
    if (writes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread writer([&] { scale->OnScaleUnitChanged(enumWeightUnit::pounds); });
  // Wait until the pounds write is inside its handler before starting the other two threads;
  // otherwise one of them could become the first write and be the one that is held.
  entered.get_future().wait();
  auto switched = std::async(std::launch::async, [&] {
    const auto result = scale->SwitchUnit(enumWeightUnit::grams);
    return std::make_pair(result, setting->CurrentUnit());
  });
  auto pushed = std::async(std::launch::async, [&] {
    scale->OnScaleUnitChanged(enumWeightUnit::ounces);
    return setting->CurrentUnit();
  });
  // Neither may finish while the first write is held.
  EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Zero is enough, since the pushing thread has already had the 100 ms spent on the previous
  // wait.
  EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before the join and the two get calls, which would otherwise wait forever for the
  // held handler.
  release.set_value();
  writer.join();
  const auto [result, unitOnReturn] = switched.get();
  const auto pushedUnitOnReturn = pushed.get();
  EXPECT_EQ(result, enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  // The order of the grams and ounces writes is open, so the thread may read either of them on
  // return. What it must not read is kilograms, the starting unit, or pounds, the write that was
  // held before it.
  EXPECT_NE(unitOnReturn, enumWeightUnit::kilograms);
  EXPECT_NE(unitOnReturn, enumWeightUnit::pounds);
  EXPECT_NE(pushedUnitOnReturn, enumWeightUnit::pounds);
  // Pounds, grams and ounces are each written and notified once; no write is merged or lost while
  // waiting.
  EXPECT_EQ(writes.load(), 3);
}

// A PropertyChanged handler that changes the unit again is not made to wait
// for itself.
TEST_F(ScaleTest, AUnitWriteFromTheSettingsOwnHandlerIsMadeAtOnce) {
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  EXPECT_CALL(*service, SwitchUnit(_, _, enumWeightUnit::grams))
      .WillOnce(Return(enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  bool nested = false;
  auto sub = setting->PropertyChanged.Subscribe([&](auto&, const auto&) {
    if (!nested) {
      // Set before the inner switch, because that switch raises PropertyChanged again and would
      // otherwise re-enter this branch. The outer write sets pounds, the nested one grams, and
      // grams must still stand once the outer push has returned.
      nested = true;
      EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::grams), enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
      EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::grams);
    }
  });
  scale->OnScaleUnitChanged(enumWeightUnit::pounds);
  EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::grams);
}

TEST_F(ScaleTest, DisposeEmptiesTheWeightsAndDropsSubscribersButKeepsSettingAndCalls) {
  const auto setting = MakeScaleSetting(kScaleNo, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                                        enumWeightUnit::kilograms);
  CacheSetting(setting);
  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 5.0, 5.0, 0.0));
  int events = 0;
  // The five subscriptions share one counter, so a single event from any of the pushes after
  // Dispose is enough to fail the test.
  auto s1 = scale->ScaleWeightReceived.Subscribe([&](auto&, const auto&) { ++events; });
  auto s2 = scale->ScaleZeroed.Subscribe([&](auto&, const auto&) { ++events; });
  auto s3 = scale->ScaleUnitChanged.Subscribe([&](auto&, const auto&) { ++events; });
  auto s4 = scale->ScaleSecondaryUnitChanged.Subscribe([&](auto&, const auto&) { ++events; });
  auto s5 = scale->ScaleWeighingModeChanged.Subscribe([&](auto&, const auto&) { ++events; });

  scale->Dispose();
  EXPECT_EQ(scale->CurrentScaleWeight(), nullptr);
  EXPECT_EQ(scale->GrossWeight(), nullptr);
  // DisplayWeight still returns an object after Dispose: with the cache empty it gives the invalid
  // placeholder, as for a scale that never had data, while the plain weight getters give null.
  EXPECT_EQ(scale->DisplayWeight()->Status(), enumWeightStatus::INVALID_WEIGHT);
  EXPECT_EQ(scale->Setting(), setting);

  scale->OnScaleWeightRecevied(MakeWeightData(enumScaleWeighingMode::GROSS_MODE, 6.0, 6.0, 0.0));
  scale->OnScaleZeroed();
  scale->OnScaleUnitChanged(enumWeightUnit::grams);
  scale->OnScaleSecondaryUnitChanged(enumWeightUnit::grams);
  scale->OnScaleWeighingModeChanged(enumScaleWeighingMode::NET_MODE, nullptr);
  EXPECT_EQ(events, 0);

  // Dispose does not close the scale for remote use: a later call still reaches the service and
  // returns its answer.
  EXPECT_CALL(*service, ZeroScale(kID, kScaleNo)).WillOnce(Return(W::enumZeroResult::ZERO_SUCCESS));
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
}

// The kept channel, through the channel factory.
class ScaleChannelTest : public ScaleTest {
 protected:
  // Backed by the fixture's mock, so expectations on service also hold for calls through a
  // channel. Declared before real so that it exists when that scale is made and, as members are
  // destroyed in reverse order, is still there when the scale goes away.
  FakeChannels channels{service};
  std::shared_ptr<api::Scale> real = MakeScale(false);
};

TEST_F(ScaleChannelTest, ChannelsAreMadeWithTheScalesBinding) {
  auto binding = std::make_shared<const api::NetTcpBinding>();
  // Set before the first call, because that call is what creates the channel. The binding must
  // arrive as the same object, not as an equal one.
  real->SetChannelBinding(binding);
  EXPECT_CALL(*service, ZeroScale(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroResult::ZERO_SUCCESS));
  real->ZeroScale();
  const auto bindings = channels.Bindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0], binding);
}

TEST_F(ScaleChannelTest, OneChannelServesEveryCallAndStaysOpen) {
  EXPECT_CALL(*service, ZeroScale(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroResult::ZERO_SUCCESS));
  // ScaleNotExist is an answer from the service, so the exchange itself worked. The operation
  // fails, but the channel stays open and also serves the ZeroScale that follows.
  EXPECT_CALL(*service, ButtonTareScale(kID, kScaleNo))
      .WillOnce(Throwing<enumTareResult>(Failure::ScaleNotExist));
  EXPECT_EQ(channels.Count(), 0u) << "no channel before the first call";

  EXPECT_EQ(real->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_EQ(real->TareScale(), enumTareResult::TARE_FAILED);  // a fault does not break the channel
  EXPECT_EQ(real->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);

  ASSERT_EQ(channels.Count(), 1u);
  const auto channel = channels.Last();
  EXPECT_EQ(channel->State(), api::CommunicationState::Opened);
  EXPECT_EQ(channel->closes, 0);
  EXPECT_EQ(channel->aborts, 0);
  // The channel's callback is the dispatcher given to the scale's constructor, which is how server
  // pushes on this channel get to that dispatcher.
  EXPECT_EQ(channel->Callback(), notify);
}

// In contrast to a service fault, a communication failure spoils the channel: it is aborted once,
// and a replacement exists before the next call is made. The second ZeroScale must succeed on a
// channel other than the broken one.
TEST_F(ScaleChannelTest, FailedExchangeAbortsTheChannelAndTheNextCallGetsANewOne) {
  EXPECT_CALL(*service, ZeroScale(kID, kScaleNo))
      .WillOnce(Throwing<W::enumZeroResult>(Failure::Communication))
      .WillOnce(Return(W::enumZeroResult::ZERO_SUCCESS));
  EXPECT_EQ(real->ZeroScale(), W::enumZeroResult::ZERO_FAILED);
  ExpectOneRecord(log, "Scale.ZeroScale", Failure::Communication);
  const auto broken = channels.Made().front();
  EXPECT_EQ(broken->aborts, 1);
  EXPECT_GE(channels.Count(), 2u) << "replaced as soon as it faulted";

  EXPECT_EQ(real->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_EQ(channels.Last()->State(), api::CommunicationState::Opened);
  EXPECT_NE(channels.Last(), broken);
}

TEST_F(ScaleChannelTest, ChannelFaultingBetweenCallsIsReplacedAtOnce) {
  EXPECT_CALL(*service, IsAtZero(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroStatus::ZERO_STATUS));
  real->IsAtZero();
  const auto first = channels.Last();

  // No call is running now, so the replacement has to come from the scale's reaction to the fault
  // notice. The new channel is merely created; opening it is left to the next call, as the states
  // before and after IsAtZero show.
  first->EnterFaulted();  // as the transport reports a broken connection
  ASSERT_EQ(channels.Count(), 2u);
  EXPECT_EQ(channels.Last()->State(), api::CommunicationState::Created);
  EXPECT_EQ(first->aborts, 0) << "dropped without closing";

  EXPECT_EQ(real->IsAtZero(), W::enumZeroStatus::ZERO_STATUS);
  EXPECT_EQ(channels.Last()->State(), api::CommunicationState::Opened);
  // A late notice of the dropped channel changes nothing.
  const auto count = channels.Count();
  // Aborting the old channel again must not make the scale throw away its working replacement or
  // create a third one.
  first->Abort();
  EXPECT_EQ(channels.Count(), count);
}

TEST_F(ScaleChannelTest, ChannelFoundNotOpenIsReplacedBeforeTheCall) {
  EXPECT_CALL(*service, IsAtZero(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroStatus::ZERO_STATUS));
  real->IsAtZero();
  const auto first = channels.Last();
  // Closed without the notice reaching the scale.
  first->Closed.Clear();
  // With the subscribers of both notices removed, the scale cannot learn that the channel was
  // aborted. It has to find out from the channel's state when the next call starts, so the call
  // succeeds on a second channel instead of failing on the first.
  first->Faulted.Clear();
  first->Abort();
  EXPECT_EQ(real->IsAtZero(), W::enumZeroStatus::ZERO_STATUS);
  EXPECT_EQ(channels.Count(), 2u);
  EXPECT_EQ(channels.Last()->State(), api::CommunicationState::Opened);
}

// Creating the channel lies outside the catch ladder: the exception reaches the caller unchanged,
// with no failure value and no log record. The failed attempt leaves nothing behind, so the same
// scale works once creation succeeds again.
TEST_F(ScaleChannelTest, ChannelThatCannotBeCreatedReachesTheCaller) {
  channels.failCreation = true;
  EXPECT_THROW(real->TareScale(), std::invalid_argument);
  EXPECT_EQ(log.Count(), 0u);
  channels.failCreation = false;
  EXPECT_CALL(*service, ButtonTareScale(kID, kScaleNo))
      .WillOnce(Return(enumTareResult::TARE_SUCCESS));
  EXPECT_EQ(real->TareScale(), enumTareResult::TARE_SUCCESS);
}

// Uses the fixture's overridden scale while the fake channel factory is in place; a count of zero
// shows that the override bypasses channels entirely.
TEST_F(ScaleChannelTest, OverrideUsesNoChannel) {
  EXPECT_CALL(*service, ButtonTareScale(kID, kScaleNo))
      .WillOnce(Return(enumTareResult::TARE_SUCCESS));
  EXPECT_EQ(scale->TareScale(), enumTareResult::TARE_SUCCESS);
  EXPECT_EQ(channels.Count(), 0u);
}

TEST_F(ScaleChannelTest, DisposeKeepsTheChannelAndForgetsTheDispatcher) {
  EXPECT_CALL(*service, IsAtZero(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroStatus::ZERO_STATUS));
  real->IsAtZero();
  real->Dispose();
  real->IsAtZero();
  // The call after Dispose reused the first channel, so disposing neither closes nor replaces it.
  EXPECT_EQ(channels.Count(), 1u);
  channels.Last()->EnterFaulted();
  ASSERT_EQ(channels.Count(), 2u);
  EXPECT_NE(channels.Last()->Callback(), nullptr);
  // The fixture still owns the old dispatcher, so a different address really means a different
  // object. Pushes on the replacement channel no longer go to the dispatcher the scale was built
  // with.
  EXPECT_NE(channels.Last()->Callback(), notify)
      << "a fresh dispatcher once the scale forgot its own";
}

TEST_F(ScaleChannelTest, DestroyingTheScaleAbortsItsChannel) {
  EXPECT_CALL(*service, IsAtZero(kID, kScaleNo))
      .WillRepeatedly(Return(W::enumZeroStatus::ZERO_STATUS));
  real->IsAtZero();
  // Holding the channel keeps it readable after the scale is gone. The abort made during
  // destruction must not be treated as a fault to recover from, so the count stays at one.
  const auto channel = channels.Last();
  real.reset();
  EXPECT_EQ(channel->aborts, 1);
  EXPECT_EQ(channels.Count(), 1u);
}

}  // namespace
}  // namespace tessel::test
