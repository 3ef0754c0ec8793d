// The PLC manager and card and the analog output card against the terminal simulator:
// settings fetched, application mode and cyclic blocks, calibration and output value, the
// server's refusals, and setting changes on the server arriving as SettingChanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/service/ServiceAccess.hpp"
#include "support/Arrivals.hpp"
#include "support/MockServices.hpp"
#include "support/Simulator.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"
#include "tessel/plc/PLCManager.hpp"

#if __has_include("tessel/client/APIClient.hpp")
#include "tessel/client/APIClient.hpp"
// Defined on both branches because it is tested by value with #if further down. With 0, the
// connect tests are replaced by one skipped test.
#define TESSEL_HAVE_API_CLIENT 1
#else
#define TESSEL_HAVE_API_CLIENT 0
#endif

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Result = IO::enumPLCOperationResult;
using Level = ::Qorin::Common::Toolkit::Log::LogLevel;

const std::string kHost = "127.0.0.1";
// Sent with the requests; the simulator repeats it as the first word after OK in its "last"
// replies, so the tests can check which client a call came from.
const std::string kClient = "5c0ffee0-1111-4222-8333-944445555666";

// An empty list gives a non-null pointer to an empty vector, so the empty-block case below tests
// emptiness and not a null pointer.
IO::ByteArray Bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

// One simulator for the suite, reset before every test.
class PlcInterop : public ::testing::Test {
 protected:
  // Runs once for the suite, so the simulator and its state outlive each test; only the reset in
  // SetUp separates one test from the next.
  static void SetUpTestSuite() { sim = new Simulator(); }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }

  // Creates a channel and drops it at once, only to learn whether the library can offer one. The
  // skip returns from SetUp, so neither the reset nor the test body runs; an exception of another
  // type fails the test instead.
  void SetUp() override {
    try {
      service::ReleaseAbort(service::CreateIOChannel(kHost, sim->Port()));
    } catch (const api::CommunicationException& e) {
      GTEST_SKIP() << "no net.tcp channel in this build: " << e.what();
    }
    // The tests rely on the starting settings (cyclic lengths 8 and 8, zero 4, span 20) and on
    // call counts that start at zero, whatever ran before.
    sim->Command("reset");
  }

  // The result of GetSetting is not checked here, so the same helper serves the tests where the
  // fetch is made to fail. A fault must therefore be set before this is called.
  std::shared_ptr<api::PLCManager> Manager() {
    auto manager = std::make_shared<api::PLCManager>(kHost, sim->Port(), kClient, nullptr);
    manager->GetSetting();
    return manager;
  }
  std::shared_ptr<api::AnalogOutputCard> AnalogCard() {
    auto card = std::make_shared<api::AnalogOutputCard>(kHost, sim->Port(), kClient, nullptr);
    card->GetSetting();
    return card;
  }

  static Simulator* sim;
  // GoogleTest builds a new fixture object for each test, so the record counts below cover a
  // single test.
  LogCapture log;
};

Simulator* PlcInterop::sim = nullptr;

TEST_F(PlcInterop, SettingsAreFetchedFromTheServer) {
  // The manager is a temporary that this test does not keep; the card is used on its own
  // afterwards.
  const auto card = Manager()->PLCCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::ProfiBusDP);
  EXPECT_TRUE(card->IsEnabled());
  EXPECT_FALSE(card->IsAppModeEnabled());
  EXPECT_EQ(card->InputCyclicLength(), 8);
  EXPECT_EQ(card->OutputCyclicLength(), 8);

  const auto analog = AnalogCard();
  EXPECT_TRUE(analog->IsEnabled());
  EXPECT_EQ(analog->OutputType(), IO::enumAnalogOutputType::Current);
  EXPECT_FALSE(analog->IsAppModeEnabled());
  EXPECT_EQ(analog->ZeroValue(), 4.0);
  EXPECT_EQ(analog->SpanValue(), 20.0);

  // The reply lists the arguments of the latest call. A fetch carries the client id and nothing
  // else.
  EXPECT_EQ(sim->Command("last GetPLCCardSettingFromServer"), "OK " + kClient);
  EXPECT_EQ(sim->Command("last GetAnalogOutputSetting"), "OK " + kClient);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(PlcInterop, AFailedFetchLeavesTheDefaults) {
  sim->Command("fault GetPLCCardSettingFromServer APIServiceIsUnavailable");
  sim->Command("fault GetAnalogOutputSetting ConnectIsIllegal");
  const auto card = Manager()->PLCCard();
  // The defaults differ from the simulator's settings (type ProfiBusDP, length 8, span 20), so
  // these checks would notice a setting that had been fetched after all.
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::UnknownType);
  EXPECT_EQ(card->InputCyclicLength(), 0);
  const auto analog = AnalogCard();
  EXPECT_FALSE(analog->IsEnabled());
  EXPECT_EQ(analog->SpanValue(), 100.0);
  const auto records = log.Records();
  // One record for each failed fetch, in the order of the fetches: the PLC card first, then the
  // analog card.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_THAT(records[0].message, HasSubstr("not available"));
  EXPECT_EQ(records[1].level, Level::Warning);
  EXPECT_THAT(records[1].message, HasSubstr("not legal"));
}

TEST_F(PlcInterop, ApplicationModeAndCyclicBlocksRoundTrip) {
  const auto card = Manager()->PLCCard();
  ASSERT_TRUE(card->SetPlcAppIoSdkUsage(true, 4, 6));
  EXPECT_EQ(sim->Command("last SetPlcAppIoSDKUsage"), "OK " + kClient + " true 4 6");
  EXPECT_TRUE(card->IsAppModeEnabled());
  // The same card object shows the accepted values; the test makes no new fetch.
  EXPECT_EQ(card->InputCyclicLength(), 4);
  EXPECT_EQ(card->OutputCyclicLength(), 6);

  // Three bytes are fewer than the output length of 6. The short block is accepted and goes out as
  // it is, without padding: 010203.
  EXPECT_EQ(card->CyclicOutputData(Bytes({1, 2, 3})), Result::PLC_SUCCESSFULLY);
  EXPECT_EQ(sim->Command("last CyclicOutputData"), "OK " + kClient + " 010203");

  IO::ByteArray data;
  // Starts at a value no block can have, so the check below proves that the call wrote the length.
  std::int32_t length = -1;
  EXPECT_EQ(card->CyclicInputData(data, length), Result::PLC_SUCCESSFULLY);
  ASSERT_TRUE(data);
  // The simulator hands the output block back as input, cut or filled to the input length set
  // above: 3 bytes sent, 4 read.
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2, 3, 0}));  // the input length, zero-padded
  EXPECT_EQ(length, 4);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(PlcInterop, TheServersRefusalsBecomeResults) {
  const auto card = Manager()->PLCCard();

  // Longer than the output length: the server's argument fault, logged with its own message.
  EXPECT_EQ(card->CyclicOutputData(Bytes(std::vector<std::uint8_t>(9, 1))),
            Result::PLC_INPUT_PARAM_ERROR);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_THAT(records[0].message, HasSubstr("longer than the cyclic output length"));
  // Each later check expects exactly one record, so the log is emptied after every refusal.
  log.Clear();

  EXPECT_FALSE(card->SetPlcAppIoSdkUsage(true, 2000, 8));
  EXPECT_FALSE(card->IsAppModeEnabled());
  // A refused change leaves the cached setting as it was: still 8, not 2000.
  EXPECT_EQ(card->InputCyclicLength(), 8);
  EXPECT_EQ(log.OnlyLevel(), 2);
  log.Clear();

  sim->Command("fault CyclicInputData SDServerNotConnected");
  IO::ByteArray data;
  std::int32_t length = -1;
  EXPECT_EQ(card->CyclicInputData(data, length), Result::PLC_OFFLINE);
  ASSERT_TRUE(data);
  // On failure the data is not null but holds a single zero byte, while the length is 0. A caller
  // has to go by the length, not by the size of the array.
  EXPECT_EQ(*data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(length, 0);
  EXPECT_EQ(log.OnlyLevel(), 2);
  log.Clear();

  // Nothing is sent for an empty block.
  EXPECT_EQ(card->CyclicOutputData(Bytes({})), Result::PLC_INPUT_PARAM_ERROR);
  // The one call counted is the 9-byte block above, which did reach the server; the empty block
  // was turned down before sending.
  EXPECT_EQ(sim->Command("calls CyclicOutputData"), "OK 1");

  sim->Command("fault SetPlcAppIoSDKUsage Untyped");
  EXPECT_FALSE(card->SetPlcAppIoSdkUsage(true, 2, 2));
  // An untyped fault also gives false, but is logged at another level than the refusals above: 1
  // here, 2 there.
  EXPECT_EQ(log.OnlyLevel(), 1);
}

TEST_F(PlcInterop, CalibrationAndOutputValue) {
  const auto card = AnalogCard();
  ASSERT_TRUE(card->CalibrateAnalogOutput(true, 2.0, 10.0));
  EXPECT_EQ(sim->Command("last CalibrateAnalogOutput"), "OK " + kClient + " true 2 10");
  EXPECT_TRUE(card->IsAppModeEnabled());
  EXPECT_EQ(card->ZeroValue(), 2.0);
  EXPECT_EQ(card->SpanValue(), 10.0);
  // Calibration sends only the mode, zero and span, so the output type from the first fetch must
  // survive it.
  EXPECT_EQ(card->OutputType(), IO::enumAnalogOutputType::Current);

  // The value is judged on a scale of 0 to 100, not in the units of zero and span: 42.5 lies
  // outside 2 to 10 and is still accepted.
  EXPECT_TRUE(card->SetOutputValue(42.5));
  EXPECT_EQ(sim->Command("last SetAnalogOutputValue"), "OK " + kClient + " 42.5");
  EXPECT_EQ(log.Count(), 0u);

  // Out of range: the server's own message is logged.
  EXPECT_FALSE(card->SetOutputValue(150.0));
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_THAT(records[0].message, HasSubstr("between 0 and 100"));
  log.Clear();

  // Span below zero is sent unchanged; the server refuses it, the cache stays.
  EXPECT_FALSE(card->CalibrateAnalogOutput(true, 10.0, 2.0));
  EXPECT_THAT(log.Records().at(0).message, HasSubstr("span must be greater"));
  EXPECT_EQ(card->ZeroValue(), 2.0);
  log.Clear();

  ASSERT_TRUE(card->CalibrateAnalogOutput(false, 4.0, 20.0));
  // 10 is within 0 to 100, so only the mode can be the reason for this refusal.
  EXPECT_FALSE(card->SetOutputValue(10.0));  // outside the application mode
  EXPECT_THAT(log.Records().at(0).message, HasSubstr("not in the application mode"));
}

#if TESSEL_HAVE_API_CLIENT
TEST_F(PlcInterop, ConnectingFetchesTheSettingsAndServerChangesArriveAsSettingChanged) {
  auto client = std::make_shared<api::APIClient>(kHost, static_cast<std::int32_t>(sim->Port()));
  ASSERT_TRUE(client->ConnectToServer("plc interop"));
  auto manager = client->PLCManager();
  auto analog = client->AnalogOutputCard();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(analog);
  // Kept to compare with the card that the manager returns after the push.
  const auto first = manager->PLCCard();
  EXPECT_EQ(first->PLCType(), IO::enumPLCType::ProfiBusDP);
  EXPECT_EQ(analog->ZeroValue(), 4.0);

  // The handler captures a copy that shares its entries with this object. The subscription is made
  // before the simulator changes the setting, or the push could arrive unseen.
  Arrivals<std::shared_ptr<const api::Events::PLCSettingEventArgs>> plc;
  auto plcSub =
      manager->SettingChanged.Subscribe([plc](api::PLCManager&, const auto& e) { plc.Add(e); });
  Arrivals<std::shared_ptr<const api::Events::AnalogOutputSettingEventArgs>> ao;
  auto aoSub =
      analog->SettingChanged.Subscribe([ao](api::AnalogOutputCard&, const auto& e) { ao.Add(e); });

  EXPECT_EQ(sim->Command("set plc-setting true 16 32"), "OK 1");
  // A timeout becomes a null pointer, so the next assertion covers both a missing event and an
  // event without a setting.
  const auto e = plc.WaitForAny(10s).value_or(nullptr);
  ASSERT_TRUE(e && e->Setting());
  EXPECT_TRUE(e->Setting()->IsAppModeEnabled());
  EXPECT_EQ(e->Setting()->OutputCyclicLength(), 32);
  const auto card = manager->PLCCard();
  // A push gives the manager a new card object instead of changing the old one, so code that needs
  // current values must ask for PLCCard() again.
  EXPECT_NE(card, first);
  EXPECT_EQ(card->InputCyclicLength(), 16);
  EXPECT_EQ(first->InputCyclicLength(), 8);  // the earlier card keeps its values

  EXPECT_EQ(sim->Command("set ao-setting true 1 9"), "OK 1");
  const auto a = ao.WaitForAny(10s).value_or(nullptr);
  ASSERT_TRUE(a && a->Setting());
  EXPECT_EQ(a->Setting()->ZeroValue(), 1.0);
  // Unlike the PLC card, the analog card is updated in place: the object obtained before the push
  // shows the new values.
  EXPECT_EQ(analog->ZeroValue(), 1.0);
  EXPECT_EQ(analog->SpanValue(), 9.0);

  EXPECT_TRUE(client->DisconnectFromServer());
}

// One fault on each fetch at connect: the client is registered, the cards
// keep their defaults, one record says the object model is incomplete, and
// the next setting pushes bring the server's settings all the same.
TEST_F(PlcInterop, AFailedFetchAtConnectStillFollowsTheSettingPushes) {
  // The faults are set before connecting because ConnectToServer itself makes both fetches.
  sim->Command("fault GetPLCCardSettingFromServer APIServiceIsUnavailable");
  sim->Command("fault GetAnalogOutputSetting SDServerNotConnected");
  auto client = std::make_shared<api::APIClient>(kHost, static_cast<std::int32_t>(sim->Port()));
  ASSERT_TRUE(client->ConnectToServer("plc interop"));
  auto manager = client->PLCManager();
  auto analog = client->AnalogOutputCard();
  ASSERT_TRUE(manager && analog);
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::UnknownType);
  EXPECT_FALSE(analog->IsEnabled());
  const auto records = log.Records();
  // One record for each failed fetch, then the summary from the connect.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0].message, HasSubstr("PLCManager.GetSetting"));
  EXPECT_EQ(records[1].level, Level::Error);  // a fault the operation does not declare
  EXPECT_THAT(records[2].message, HasSubstr("object model is incomplete"));

  Arrivals<std::shared_ptr<const api::Events::PLCSettingEventArgs>> plc;
  auto plcSub =
      manager->SettingChanged.Subscribe([plc](api::PLCManager&, const auto& e) { plc.Add(e); });
  Arrivals<std::shared_ptr<const api::Events::AnalogOutputSettingEventArgs>> ao;
  auto aoSub =
      analog->SettingChanged.Subscribe([ao](api::AnalogOutputCard&, const auto& e) { ao.Add(e); });
  EXPECT_THAT(sim->Command("set plc-setting true 16 32"), ::testing::StartsWith("OK"));
  ASSERT_TRUE(plc.WaitForAny(10s));
  // The command names only the mode and the lengths, yet the type is now known too: the push
  // carries the whole setting, which makes up for the failed fetch.
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::ProfiBusDP);
  EXPECT_EQ(manager->PLCCard()->InputCyclicLength(), 16);
  EXPECT_THAT(sim->Command("set ao-setting true 1 9"), ::testing::StartsWith("OK"));
  ASSERT_TRUE(ao.WaitForAny(10s));
  EXPECT_TRUE(analog->IsEnabled());
  EXPECT_EQ(analog->ZeroValue(), 1.0);

  // The next calls work.
  EXPECT_EQ(manager->PLCCard()->CyclicOutputData(Bytes({1, 2})), Result::PLC_SUCCESSFULLY);
  EXPECT_TRUE(client->Refresh());
  // Still the three records from the connect: neither the pushes, the cyclic call nor Refresh
  // added one.
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_TRUE(client->DisconnectFromServer());
}
#else
// Bears the name of the first connect test, so a build without the client reports it as skipped
// instead of leaving it out.
TEST_F(PlcInterop, ConnectingFetchesTheSettingsAndServerChangesArriveAsSettingChanged) {
  GTEST_SKIP() << "needs APIClient, which is not in this build";
}
#endif

}  // namespace
}  // namespace tessel::test
