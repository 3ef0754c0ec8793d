// The terminal and its scales against the terminal simulator: the terminal is
// filled from the server's settings, requests reach the simulated scales,
// faults become neutral results, a broken scale channel is replaced, and, for
// a registered client, the server's pushes come back as events.
//
// The simulator has scales 1, 2 and 3 (primary unit kilograms, second unit
// pounds, GROSS_MODE, gross near zero) with scale 1 current, and the weight
// window Bottom / 240 / false / 0 / SMALL_SIZE / 840 / 1280.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/service/ServiceAccess.hpp"
#include "support/Arrivals.hpp"
#include "support/MockServices.hpp"
#include "support/Simulator.hpp"
#include "tessel/weighing/Scale.hpp"
#include "tessel/weighing/Terminal.hpp"

#if __has_include("tessel/client/APIClient.hpp")
#include "tessel/client/APIClient.hpp"
// Defined when the APIClient header can be found; it chooses between the push tests and the single
// skipped test at the end, so the rest still builds without the client.
#define TESSEL_WEIGHING_INTEROP_HAS_CLIENT 1
#endif

namespace tessel::test {
namespace {

using W::enumScaleWeighingMode;
using W::enumWeightUnit;

const std::string kHost = "127.0.0.1";
const std::string kClientID = "weighing-interop-client";

class WeighingInterop : public ::testing::Test {
 protected:
  // Runs once per suite, not per test. WeighingPushInterop inherits it and is a suite of its own,
  // so sim_ is filled anew there after this suite's teardown has emptied it.
  static void SetUpTestSuite() { sim_ = std::make_unique<Simulator>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    // Creating a channel sends nothing; it fails only while the library has
    // no net.tcp channel to offer.
    try {
      // A probe only: no call is made on this channel, so it is aborted at once rather than closed
      // in an orderly way.
      service::ReleaseAbort(service::CreateWeighingChannel(kHost, sim_->Port(), nullptr));
    } catch (const std::exception& e) {
      // The skip returns from SetUp and keeps the test body from running, but TearDown still runs.
      GTEST_SKIP() << "no weighing-service channel: " << e.what();
    }
    // The simulator is shared by the whole suite, so the exact call counts, weights and units that
    // the tests expect hold only after this reset.
    ASSERT_EQ(sim_->Command("reset"), "OK");
  }

  // A terminal filled from the server, without a registration.
  std::shared_ptr<api::Terminal> FilledTerminal() {
    auto terminal = std::make_shared<api::Terminal>(
        kHost, sim_->Port(), std::make_shared<api::ClientNotify>(), kClientID);
    // The outcome is not checked here; each caller asserts on the scale table, or on the scale it
    // takes from it, before using it.
    terminal->GetAllSettings();
    return terminal;
  }

  static std::unique_ptr<Simulator> sim_;
};

std::unique_ptr<Simulator> WeighingInterop::sim_;

TEST_F(WeighingInterop, TheTerminalIsFilledFromTheServer) {
  const auto terminal = FilledTerminal();
  ASSERT_TRUE(terminal->Scales());
  std::vector<std::int32_t> numbers;
  // The numbers are collected in iteration order, so the comparison after the loop demands
  // ascending order as well as the right set.
  for (const auto& [number, scale] : *terminal->Scales()) {
    numbers.push_back(number);
    ASSERT_TRUE(scale->Setting()) << number;
    EXPECT_EQ(scale->Setting()->ScaleNO(), number);
    EXPECT_EQ(scale->Setting()->PrimaryUnit(), enumWeightUnit::kilograms);
    EXPECT_EQ(scale->Setting()->SecondUnit(), enumWeightUnit::pounds);
    ASSERT_TRUE(scale->Setting()->Range1());
    // No weight has been requested yet, so this checks the unit the displayed weight starts with:
    // that of the scale's first range.
    EXPECT_EQ(scale->DisplayWeight()->Unit(), scale->Setting()->Range1()->RangeUnit());
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_TRUE(terminal->CurrentScale());
  EXPECT_EQ(terminal->CurrentScale()->ScaleNumber(), 1);
  EXPECT_EQ(terminal->TerminalSetting()->ScaleNos(), "1-2-3");
  // The fill costs one request for the terminal and one for each scale in "1-2-3", 1 + 3 in all; a
  // needless second fetch would raise a count.
  EXPECT_EQ(sim_->Command("calls GetTerminalSetting"), "OK 1");
  EXPECT_EQ(sim_->Command("calls GetScaleSetting"), "OK 3");

  const auto window = terminal->GetWeightWindowStatus();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->DockStyle(), W::enumUIDockStyle::Bottom);
  EXPECT_EQ(window->Height(), 240);
  EXPECT_FALSE(window->IsHidden());
  EXPECT_EQ(window->Size(), W::enumWeighingWindowSize::SMALL_SIZE);
  EXPECT_EQ(window->Width(), 1280);
  // Top is read from the terminal's own copy instead of the returned object, which shows that the
  // request also filled the cache.
  EXPECT_EQ(terminal->WeightWindow()->Top(), 840);
}

TEST_F(WeighingInterop, ScaleRequestsReachTheSimulatedScale) {
  const auto terminal = FilledTerminal();
  const auto scale = terminal->Scale(2);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_EQ(scale->IsAtZero(), W::enumZeroStatus::ZERO_STATUS);
  EXPECT_EQ(scale->GetWeighingMode(), enumScaleWeighingMode::GROSS_MODE);
  // Set only after the zero checks above, which need the gross weight still near zero.
  ASSERT_EQ(sim_->Command("set weight 2 7.25"), "OK");
  const auto data = scale->GetScaleWeight();
  ASSERT_TRUE(data);
  EXPECT_DOUBLE_EQ(data->GrossWeight()->WeightValue(), 7.25);
  // This terminal is not registered, so no push can have brought the value: GetScaleWeight itself
  // updates the displayed weight.
  EXPECT_DOUBLE_EQ(scale->DisplayWeight()->WeightValue(), 7.25);
  // The simulator answers with the arguments of the last such request, here "OK
  // weighing-interop-client 2": the client ID, then the scale number.
  EXPECT_EQ(sim_->Command("last ZeroScale"), "OK " + kClientID + " 2");
}

TEST_F(WeighingInterop, ServerFaultsBecomeNeutralResultsWithOneRecord) {
  const auto terminal = FilledTerminal();
  const auto scale = terminal->Scale(1);
  ASSERT_TRUE(scale);
  LogCapture log;

  // The fault is armed under the service's operation name, ButtonTareScale, while the log record
  // names the client's method, TareScale.
  ASSERT_EQ(sim_->Command("fault ButtonTareScale ScaleNotExist"), "OK");
  EXPECT_EQ(scale->TareScale(), W::enumTareResult::TARE_FAILED);
  // Fatal on purpose, because the next line indexes the first record.
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.Records()[0].message, "Scale.TareScale: the server knows no such scale");
  // Level 2 goes with a fault the operation declares; the undeclared one below is logged at level
  // 1.
  EXPECT_EQ(log.OnlyLevel(), 2);

  // A typed fault that ClearTare does not declare counts as an undeclared one.
  log.Clear();
  ASSERT_EQ(sim_->Command("fault ClearTare UnitIsNotSupport"), "OK");
  EXPECT_EQ(scale->ClearTare(), W::enumTareResult::TARE_FAILED);
  EXPECT_EQ(log.OnlyLevel(), 1);

  log.Clear();
  ASSERT_EQ(sim_->Command("fault GetTerminalSetting SDServerNotConnected"), "OK");
  // The request reports the fault as null, while TerminalSetting() still returns what the fill
  // stored.
  EXPECT_EQ(terminal->GetTerminalSetting(), nullptr);
  EXPECT_EQ(log.OnlyLevel(), 2);
  EXPECT_EQ(terminal->TerminalSetting()->ScaleNos(), "1-2-3") << "the cache keeps its value";

  // A scale the server lacks.
  log.Clear();
  // Built directly because the terminal's table holds only scales 1 to 3; no fault has to be
  // armed, as the simulator itself refuses number 9.
  const auto missing = std::make_shared<api::Scale>(kHost, sim_->Port(), 9, kClientID, nullptr);
  EXPECT_EQ(missing->GetScaleSetting(), nullptr);
  EXPECT_EQ(log.OnlyLevel(), 2);

  // The fault left the channel usable.
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
}

TEST_F(WeighingInterop, ABrokenScaleChannelIsReplacedAndTheNextCallWorks) {
  const auto terminal = FilledTerminal();
  const auto scale = terminal->Scale(1);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);

  LogCapture log;
  ASSERT_EQ(sim_->Command("drop ZeroScale"), "OK");  // the server closes the connection
  // The interrupted call fails instead of being sent again, since the caller could not tell
  // whether the scale had already acted on it.
  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_FAILED);
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.Records()[0].message, "Scale.ZeroScale: communication with the server failed");

  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_EQ(scale->IsAtZero(), W::enumZeroStatus::ZERO_STATUS);
  // Success, dropped call, success: 3 requests reached the server. A hidden retry of the dropped
  // one would make it 4.
  EXPECT_EQ(sim_->Command("calls ZeroScale"), "OK 3");
}

#ifdef TESSEL_WEIGHING_INTEROP_HAS_CLIENT

// A registered client, so that the server's pushes reach its terminal.
class WeighingPushInterop : public WeighingInterop {
 protected:
  void SetUp() override {
    WeighingInterop::SetUp();
    // A skip or a fatal assertion returns only from the base SetUp, not from this one, so both
    // have to be asked for here.
    if (IsSkipped() || HasFatalFailure())
      return;
    client = std::make_shared<api::APIClient>(kHost, sim_->Port());
    ASSERT_TRUE(client->ConnectToServer("weighing interop"));
    terminal = client->Terminal();
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(terminal->Scales());
    // ConnectToServer also returns true when the fill failed and the table is empty, so the size
    // is checked separately.
    ASSERT_EQ(terminal->Scales()->size(), 3u);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when client is still null.
    if (client)
      client->DisconnectFromServer();
  }

  std::shared_ptr<api::APIClient> client;
  std::shared_ptr<api::Terminal> terminal;
};

TEST_F(WeighingPushInterop, TareZeroAndUnitSwitchComeBackAsEvents) {
  const auto scale = terminal->Scale(1);
  Arrivals<enumScaleWeighingMode> modes;
  Arrivals<std::int32_t> zeroed;
  Arrivals<enumWeightUnit> units;
  // All handlers are subscribed before the first request, so a push that arrives before its call
  // returns is recorded and the later wait finds it.
  auto s1 = scale->ScaleWeighingModeChanged.Subscribe(
      [modes](api::Scale&, const auto& e) { modes.Add(e->WeighingMode()); });
  auto s2 = scale->ScaleZeroed.Subscribe(
      [zeroed](api::Scale&, const auto& e) { zeroed.Add(e->ScaleNo()); });
  auto s3 = scale->ScaleUnitChanged.Subscribe(
      [units](api::Scale&, const auto& e) { units.Add(e->Unit()); });

  ASSERT_EQ(sim_->Command("set weight 1 5.0"), "OK");
  // Any result but failure is accepted; the switch to net mode below is what shows that the tare
  // took effect.
  EXPECT_NE(scale->TareScale(), W::enumTareResult::TARE_FAILED);
  EXPECT_TRUE(modes.WaitFor([](auto mode) { return mode == enumScaleWeighingMode::NET_MODE; }));

  EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_TRUE(zeroed.WaitFor([](auto no) { return no == 1; }));

  EXPECT_EQ(scale->SwitchUnit(enumWeightUnit::pounds), W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  // Read once the push has been handled: the scale writes the unit on that thread too.
  EXPECT_TRUE(units.WaitFor([](auto unit) { return unit == enumWeightUnit::pounds; }));
  EXPECT_EQ(scale->Setting()->CurrentUnit(), enumWeightUnit::pounds);
  // The toggle goes back to the primary unit.
  EXPECT_EQ(scale->SwitchUnit(), W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  // WaitFor searches everything kept so far, old values included. This works because the earlier
  // switch brought pounds; waiting for pounds a second time would succeed at once on the old
  // arrival.
  EXPECT_TRUE(units.WaitFor([](auto unit) { return unit == enumWeightUnit::kilograms; }));
  EXPECT_EQ(scale->Setting()->CurrentUnit(), enumWeightUnit::kilograms);
}

TEST_F(WeighingPushInterop, WeightPushesUpdateTheDisplayedWeight) {
  const auto scale = terminal->Scale(2);
  Arrivals<double> gross;
  auto sub = scale->ScaleWeightReceived.Subscribe([gross](api::Scale&, const auto& e) {
    // A push may lack the data or its gross weight; such an event is passed over rather than
    // dereferenced on the library's thread.
    if (e->Data() && e->Data()->GrossWeight())
      gross.Add(e->Data()->GrossWeight()->WeightValue());
  });
  ASSERT_EQ(sim_->Command("set weight 2 12.5"), "OK");
  // Pushes are requested only after the weight is set, so they can carry 12.5 from the start. That
  // value is exact in binary, which makes the plain == below reliable.
  ASSERT_TRUE(terminal->SetNeedWeightData(true));
  EXPECT_TRUE(gross.WaitFor([](double value) { return value == 12.5; }));
  // Read as soon as the event has arrived, so this relies on the scale storing the weight before
  // it raises the event.
  const auto shown = scale->DisplayWeight();
  ASSERT_TRUE(shown);
  EXPECT_DOUBLE_EQ(shown->WeightValue(), 12.5);
  EXPECT_EQ(shown->Unit(), enumWeightUnit::kilograms);
  ASSERT_TRUE(terminal->SetNeedWeightData(false));
}

TEST_F(WeighingPushInterop, ScaleSwitchAndWindowChangeComeBackToTheTerminal) {
  Arrivals<std::int32_t> switched;
  auto s1 = terminal->CurrentScaleSwitched.Subscribe(
      [switched](api::Terminal&, const auto& e) { switched.Add(e->NewScaleNo()); });
  Arrivals<std::int32_t> windows;
  auto s2 = terminal->WeightWindowChanged.Subscribe([windows](api::Terminal&, const auto& e) {
    if (e->WeightWindowStatus())
      windows.Add(e->WeightWindowStatus()->Left());
  });

  EXPECT_EQ(terminal->SwitchCurrentScale(3), W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
  EXPECT_TRUE(switched.WaitFor([](auto no) { return no == 3; }));
  // Compares pointers: the current scale must be the very object in the table, not an equal copy.
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(3));
  EXPECT_EQ(terminal->TerminalSetting()->CurrentScaleNo(), 3);

  auto window = terminal->WeightWindow();
  ASSERT_TRUE(window);
  // 33 differs from the simulator's starting value of 0, so a matching event must stem from this
  // change.
  window->SetLeft(33);
  EXPECT_TRUE(terminal->SetWeightWindowStatus(window));
  EXPECT_TRUE(windows.WaitFor([](auto left) { return left == 33; }));
  EXPECT_EQ(terminal->WeightWindow()->Left(), 33);
}

// One fault on the terminal's setting fetch at connect: the client is
// registered, the terminal has no scales, one record says the object model
// is incomplete, pushes still reach the terminal, and Refresh builds the
// table; the next call works.
TEST_F(WeighingInterop, AFailedFillAtConnectKeepsTheTerminalFollowingAndRefreshRebuildsIt) {
  // Created before the connect, so the records of the failed fill are captured; it is never
  // cleared, and the counts below add up.
  LogCapture log;
  ASSERT_EQ(sim_->Command("fault GetTerminalSetting SDServerNotConnected"), "OK");
  auto client = std::make_shared<api::APIClient>(kHost, sim_->Port());
  ASSERT_TRUE(client->ConnectToServer("weighing interop"));
  const auto terminal = client->Terminal();
  ASSERT_TRUE(terminal && terminal->Scales());
  EXPECT_TRUE(terminal->Scales()->empty());
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "Terminal.GetTerminalSetting: the server is not connected to its SD server");
  EXPECT_EQ(records[1].message, "APIClient.ConnectToServer: the object model is incomplete");

  Arrivals<bool> setup;
  auto sub = terminal->SetupUIStatusChanged.Subscribe(
      [setup](api::Terminal&, const auto& e) { setup.Add(e->Status()); });
  // Only the start of the reply is compared, as more may follow the "OK".
  EXPECT_THAT(sim_->Command("push DoSetupUIStatusChanged true"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(setup.WaitFor([](bool open) { return open; }));
  EXPECT_TRUE(terminal->SetupUIIsOpen());

  // A refresh that meets a fault again says so; the next one succeeds.
  ASSERT_EQ(sim_->Command("fault GetScaleSetting ScaleNotExist"), "OK");
  EXPECT_FALSE(client->Refresh());
  records = log.Records();
  // Two records from the connect plus two from this refresh: the failing request first, then the
  // summary.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].message, "Scale.GetScaleSetting: the server knows no such scale");
  EXPECT_EQ(records[3].message, "APIClient.Refresh: the object model is incomplete");
  EXPECT_TRUE(client->Refresh());
  ASSERT_EQ(terminal->Scales()->size(), 3u);
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(1));
  // Still 4, so the successful refresh logged nothing.
  EXPECT_EQ(log.Count(), 4u);
  Arrivals<std::int32_t> switched;
  auto s2 = terminal->CurrentScaleSwitched.Subscribe(
      [switched](api::Terminal&, const auto& e) { switched.Add(e->NewScaleNo()); });
  EXPECT_EQ(terminal->SwitchCurrentScale(2), W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
  EXPECT_TRUE(switched.WaitFor([](auto no) { return no == 2; }));
  EXPECT_EQ(terminal->CurrentScale(), terminal->Scale(2));
  // Disconnected by hand, because the base fixture's TearDown knows nothing of this client.
  EXPECT_TRUE(client->DisconnectFromServer());
}

#else

// A plain TEST, since the fixture of this name is not compiled here; the suite then shows up as
// skipped instead of vanishing from the results.
TEST(WeighingPushInterop, NeedsTheClientConnection) {
  GTEST_SKIP() << "the push tests need APIClient for the registration";
}

#endif

}  // namespace
}  // namespace tessel::test
