// The whole library end to end against the terminal simulator: an APIClient
// connects and fills its four components from the server, the server's
// weight and IO pushes come back through the object model, a dropped
// registration connection is registered again, a server that is gone ends in
// ServerConnectionFailed, the server's stop notice disconnects the client, and
// a second client sees the first one's tare as a push.
//
// The simulator has scales 1 to 3 (scale 1 current), a local IO board in slot
// 1 and a remote one in slot 3, a ProfiBusDP PLC card and an analog output
// card with zero 4.0 and span 20.0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/service/ServiceAccess.hpp"
#include "support/Arrivals.hpp"
#include "support/MockServices.hpp"
#include "support/Simulator.hpp"
#include "tessel/tessel.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Level = ::Qorin::Common::Toolkit::Log::LogLevel;

const std::string kHost = "127.0.0.1";

// Counts what arrives on the library's threads, for a test to wait for. Copies share one
// count, as Arrivals' copies share their values: a handler captures its own copy, by value.
class Counter {
 public:
  void Add() const { arrivals_.Add(true); }
  // Whether at least n arrived within the time-out.
  bool WaitFor(int n, std::chrono::milliseconds timeout = 15s) const {
    return arrivals_.WaitCount(static_cast<std::size_t>(n), timeout);
  }
  int Count() const { return static_cast<int>(arrivals_.All().size()); }

 private:
  Arrivals<bool> arrivals_;
};

// Whether the condition holds within the time-out, tested every 20 ms.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One simulator for the suite, reset before every test; every client a test
// makes is disposed after it.
class ClientInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim = std::make_unique<Simulator>(); }
  static void TearDownTestSuite() { sim.reset(); }

  void SetUp() override {
    // Creating a channel sends nothing; it fails only while the library has
    // no net.tcp channel to offer.
    try {
      service::ReleaseAbort(service::CreateWeighingChannel(kHost, sim->Port(), nullptr));
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no weighing-service channel in this build: " << e.what();
    }
    ASSERT_EQ(sim->Command("reset"), "OK");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& r : log.Records())
        std::cerr << "logged: " << r.message << ": " << r.failureType << ": " << r.failureText
                  << "\n";
    }
    for (const auto& client : clients)
      client->Dispose();
    if (sim)
      sim->Command("refuse off");
  }

  std::shared_ptr<api::APIClient> NewClient(Simulator& server) {
    auto client = std::make_shared<api::APIClient>(kHost, server.Port());
    clients.push_back(client);
    return client;
  }
  // A connected client, or null (after a failure naming what was logged).
  std::shared_ptr<api::APIClient> Connected(const std::string& description) {
    auto client = NewClient(*sim);
    if (client->ConnectToServer(description) && client->Terminal())
      return client;
    std::string logged;
    for (const auto& r : log.Records())
      logged += "\n  " + r.message + ": " + r.failureText;
    ADD_FAILURE() << "ConnectToServer(\"" << description << "\") failed" << logged;
    return nullptr;
  }
  static std::string Registered() { return sim->Command("clients"); }

  static std::unique_ptr<Simulator> sim;
  LogCapture log;
  std::vector<std::shared_ptr<api::APIClient>> clients;
};

std::unique_ptr<Simulator> ClientInterop::sim;

TEST_F(ClientInterop, ConnectFillsTheFourComponentsAndDisconnectReleasesThem) {
  const auto client = Connected("client interop");
  ASSERT_TRUE(client);
  // the server checked the credential and knows the client under its GUID
  EXPECT_THAT(Registered(),
              MatchesRegex("OK 1 [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                           "[0-9a-f]{12}"));
  EXPECT_EQ(sim->Command("last RegisterClient").rfind("OK ", 0), 0u);

  const auto terminal = client->Terminal();
  ASSERT_TRUE(terminal && terminal->Scales());
  EXPECT_EQ(terminal->Scales()->size(), 3u);
  ASSERT_TRUE(terminal->CurrentScale());
  EXPECT_EQ(terminal->CurrentScale()->ScaleNumber(), 1);
  ASSERT_TRUE(terminal->Scale(2) && terminal->Scale(2)->Setting());
  ASSERT_TRUE(terminal->WeightWindow());
  EXPECT_EQ(terminal->WeightWindow()->Width(), 1280);
  ASSERT_TRUE(client->IOManager());
  EXPECT_TRUE(client->IOManager()->LocalIOBoard(1));
  EXPECT_TRUE(client->IOManager()->RemoteIOBoard(3));
  ASSERT_TRUE(client->PLCManager() && client->PLCManager()->PLCCard());
  EXPECT_EQ(client->PLCManager()->PLCCard()->PLCType(), IO::enumPLCType::ProfiBusDP);
  ASSERT_TRUE(client->AnalogOutputCard());
  EXPECT_EQ(client->AnalogOutputCard()->ZeroValue(), 4.0);
  EXPECT_EQ(client->AnalogOutputCard()->SpanValue(), 20.0);
  EXPECT_EQ(log.Count(), 0u);

  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal() || client->IOManager() || client->PLCManager() ||
               client->AnalogOutputCard());
  EXPECT_EQ(sim->Command("calls UnRegisterClient"), "OK 1");
  EXPECT_EQ(Registered(), "OK 0");
  EXPECT_EQ(log.Count(), 0u);
}

// Each client keeps to one description: its client ID is chosen so that the
// credential of its first description can travel in an XML message, which the
// simulator's reader insists on.
TEST_F(ClientInterop, RefusedRegistrationsAreLoggedAndBuildNothing) {
  const auto client = NewClient(*sim);
  ASSERT_EQ(sim->Command("fault RegisterClient ConnectIsIllegal"), "OK");
  EXPECT_FALSE(client->ConnectToServer("refused once"));
  // the server's own limit on the description
  const auto verbose = NewClient(*sim);
  EXPECT_FALSE(verbose->ConnectToServer(std::string(65, 'd')));
  EXPECT_FALSE(client->IsConnected() || verbose->IsConnected());
  EXPECT_FALSE(client->Terminal() || verbose->Terminal());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_THAT(records[0].message, HasSubstr("not legal"));
  EXPECT_EQ(records[1].level, Level::Warning);
  EXPECT_THAT(records[1].message, HasSubstr("argument"));

  EXPECT_TRUE(client->ConnectToServer("refused once"));
  EXPECT_TRUE(client->Terminal());
}

TEST_F(ClientInterop, WeightAndIOPushesReachTheObjectModel) {
  const auto client = Connected("pushes");
  ASSERT_TRUE(client);
  const auto scale = client->Terminal()->Scale(1);
  ASSERT_TRUE(scale);
  Counter weights;
  auto weightSub = scale->ScaleWeightReceived.Subscribe([weights](api::Scale&, const auto& e) {
    if (e && e->Data())
      weights.Add();
  });
  EXPECT_TRUE(client->Terminal()->SetNeedWeightData(true));
  EXPECT_TRUE(weights.WaitFor(2));

  const auto board = client->IOManager()->LocalIOBoard(1);
  ASSERT_TRUE(board);
  Counter raised;
  auto ioSub = board->InputPortStatusChanged.Subscribe([raised](api::IOBoard&, const auto& e) {
    if (e->PortNo() == 2 && e->Status() &&
        e->Status()->ElectricalLevel() == IO::enumElectricalLevel::High)
      raised.Add();
  });
  EXPECT_TRUE(client->IOManager()->SetNeedIOStatus(true));
  EXPECT_EQ(sim->Command("set input LocalIO 1 2 High"), "OK 1");
  EXPECT_TRUE(raised.WaitFor(1));

  Counter cancelled;
  auto cancelSub = client->OperatorCancelShutDown.Subscribe(
      [cancelled](api::APIClient&, const auto&) { cancelled.Add(); });
  EXPECT_EQ(sim->Command("push DoOperatorCancelShutDown true"), "OK 1");
  EXPECT_TRUE(cancelled.WaitFor(1));
}

TEST_F(ClientInterop, ADroppedRegistrationConnectionIsRegisteredAgain) {
  const auto client = Connected("recovery");
  ASSERT_TRUE(client);
  const std::string registered = Registered();
  Counter failed;
  auto failedSub = client->ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { failed.Add(); });
  const auto scale = client->Terminal()->Scale(2);
  Counter zeroed;
  auto zeroSub = scale->ScaleZeroed.Subscribe([zeroed](api::Scale&, const auto&) { zeroed.Add(); });

  // twice: the channel of the re-registration is watched in turn
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(sim->Command("close-registrations"), "OK");
    EXPECT_TRUE(Eventually([&] { return Registered() == registered && client->IsConnected(); }))
        << "round " << round;
    EXPECT_EQ(sim->Command("calls RegisterClient"), "OK " + std::to_string(round + 1));
    // the new registration carries the same dispatcher to the same components
    EXPECT_EQ(sim->Command("push DoScaleZeroed 2"), "OK 1");
    EXPECT_TRUE(zeroed.WaitFor(round));
  }
  EXPECT_EQ(failed.Count(), 0);
  EXPECT_TRUE(client->DisconnectFromServer());
}

TEST_F(ClientInterop, AServerThatRefusesConnectionsEndsInServerConnectionFailed) {
  const auto client = Connected("refused recovery");
  ASSERT_TRUE(client);
  const auto terminal = client->Terminal();
  Counter failed;
  auto failedSub = client->ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { failed.Add(); });
  ASSERT_EQ(sim->Command("refuse on"), "OK");
  ASSERT_EQ(sim->Command("close-registrations"), "OK");

  ASSERT_TRUE(failed.WaitFor(1));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->Terminal(), terminal) << "the components stay";
  // started, three failed attempts, failed
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records)
    EXPECT_EQ(r.level, Level::Warning);
  EXPECT_THAT(records.front().message, HasSubstr("started"));
  EXPECT_THAT(records.back().message, HasSubstr("failed after 3 attempts"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(failed.Count(), 1);

  // The application decides to connect again once the server is back.
  ASSERT_EQ(sim->Command("refuse off"), "OK");
  EXPECT_TRUE(client->ConnectToServer("refused recovery"));
  EXPECT_EQ(Registered().rfind("OK 1 ", 0), 0u);
}

TEST_F(ClientInterop, AKilledServerEndsInServerConnectionFailed) {
  Simulator own;
  const auto client = NewClient(own);
  ASSERT_TRUE(client->ConnectToServer("killed"));
  Counter failed;
  auto failedSub = client->ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { failed.Add(); });

  own.Kill();

  ASSERT_TRUE(failed.WaitFor(1));
  EXPECT_FALSE(client->IsConnected());
  log.Clear();
  EXPECT_FALSE(client->DisconnectFromServer()) << "nobody answers the unregistration";
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
}

TEST_F(ClientInterop, TheStopNoticeDisconnectsThenRaisesServerStopping) {
  const auto client = Connected("stop notice");
  ASSERT_TRUE(client);
  struct Seen {
    std::mutex mutex;
    bool connected = true;
    bool components = true;
  };
  const auto seen = std::make_shared<Seen>();
  Counter stopping;
  auto sub = client->ServerStopping.Subscribe([seen, stopping](api::APIClient& c, const auto&) {
    {
      std::lock_guard lock(seen->mutex);
      seen->connected = c.IsConnected();
      seen->components = c.Terminal() != nullptr;
    }
    stopping.Add();
  });

  EXPECT_EQ(sim->Command("stop-notice"), "OK 1");

  ASSERT_TRUE(stopping.WaitFor(1));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(seen->connected);
    EXPECT_FALSE(seen->components);
  }
  EXPECT_EQ(sim->Command("calls UnRegisterClient"), "OK 1");
  EXPECT_EQ(Registered(), "OK 0");
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(ClientInterop, ASecondClientSeesTheFirstClientsTareAsAPush) {
  const auto first = Connected("first");
  const auto second = Connected("second");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Registered().rfind("OK 2 ", 0), 0u);
  Counter net;
  auto sub = second->Terminal()->Scale(1)->ScaleWeighingModeChanged.Subscribe(
      [net](api::Scale&, const auto& e) {
        if (e->WeighingMode() == W::enumScaleWeighingMode::NET_MODE)
          net.Add();
      });
  ASSERT_EQ(sim->Command("set weight 1 5.0"), "OK");

  EXPECT_NE(first->Terminal()->Scale(1)->TareScale(), W::enumTareResult::TARE_FAILED);

  EXPECT_TRUE(net.WaitFor(1));
}

// ---------------------------------------------------------------- time limits and recovery

// A binding with the given open, send and close limits.
api::NetTcpBinding Limits(std::chrono::milliseconds open, std::chrono::milliseconds send,
                          std::chrono::milliseconds close) {
  api::NetTcpBinding binding;
  binding.OpenTimeout = open;
  binding.SendTimeout = send;
  binding.CloseTimeout = close;
  return binding;
}

// Counts the client's ServerConnectionFailed events while the token lives.
api::Events::Subscription CountFailures(api::APIClient& client, const Counter& failed) {
  return client.ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { failed.Add(); });
}

// The server drops every registration connection and from then on accepts
// connections but answers no request.
void DropRegistrationsAndStopAnswering(Simulator& server) {
  ASSERT_EQ(server.Command("pause on"), "OK");
  ASSERT_EQ(server.Command("close-registrations"), "OK");
}

// A frozen and paused server answers again, and the client connects again
// (with its first description, which its client ID was made for).
void AnswerAgainAndReconnect(Simulator& server, api::APIClient& client,
                             const std::string& description) {
  server.Thaw();
  ASSERT_EQ(server.Command("pause off"), "OK");
  EXPECT_TRUE(client.ConnectToServer(description)) << "later calls work";
}

template <class Operation>
std::chrono::steady_clock::duration TimeOf(Operation&& operation) {
  const auto start = std::chrono::steady_clock::now();
  operation();
  return std::chrono::steady_clock::now() - start;
}

// Each call of ConnectToServer is bounded by the client's limits: a server
// that answers nothing refuses the registration after the send limit, and
// fills that do not answer leave their components with their defaults.
TEST_F(ClientInterop, TheClientsTimeLimitsBoundConnectAndDisconnect) {
  const auto client = NewClient(*sim);
  client->SetBinding(Limits(2s, 1s, 1s));
  ASSERT_EQ(sim->Command("pause on"), "OK");
  bool connected = true;
  EXPECT_LT(TimeOf([&] { connected = client->ConnectToServer("limits"); }), 10s);
  EXPECT_FALSE(connected);
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_THAT(log.Records()[0].message, HasSubstr("in time"));

  // Registered, then the fills of the IO service answer only after 30 s each.
  ASSERT_EQ(sim->Command("pause off"), "OK");
  for (const char* fill : {"GetIOSetting", "GetPLCCardSettingFromServer", "GetAnalogOutputSetting"})
    ASSERT_EQ(sim->Command(std::string("delay ") + fill + " 30000"), "OK");
  log.Clear();
  EXPECT_LT(TimeOf([&] { connected = client->ConnectToServer("limits"); }), 20s);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(client->Terminal() && client->Terminal()->Scales());
  EXPECT_TRUE(client->IOManager() && client->PLCManager() && client->AnalogOutputCard());
  ASSERT_EQ(log.Count(), 4u) << "one time-out for each fill that did not answer, then one "
                                 "record for the incomplete object model";
  EXPECT_THAT(log.Records()[3].message, HasSubstr("incomplete"));

  // The unregistration is part of closing: the close limit bounds it also
  // when the send limit is long.
  const auto patient = NewClient(*sim);
  patient->SetBinding(Limits(30s, 30s, 1s));
  ASSERT_TRUE(patient->ConnectToServer("patient"));
  ASSERT_EQ(sim->Command("pause on"), "OK");
  log.Clear();
  bool disconnected = true;
  EXPECT_LT(TimeOf([&] { disconnected = patient->DisconnectFromServer(); }), 10s);
  EXPECT_FALSE(disconnected);
  EXPECT_TRUE(patient->IsConnected());
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
  ASSERT_EQ(sim->Command("pause off"), "OK");
  EXPECT_TRUE(patient->DisconnectFromServer());
}

// The registration connection drops and the server then accepts connections
// but answers nothing (it is paused, then frozen): each re-registration
// attempt ends at the client's limits, and ServerConnectionFailed follows.
TEST_F(ClientInterop, AServerThatStopsAnsweringEndsInReRegistrationThenServerConnectionFailed) {
  Simulator own;
  const auto client = NewClient(own);
  client->SetBinding(Limits(1s, 1s, 1s));
  ASSERT_TRUE(client->ConnectToServer("frozen"));
  Counter failed;
  const auto failedSub = CountFailures(*client, failed);
  log.Clear();

  DropRegistrationsAndStopAnswering(own);
  own.Freeze();

  EXPECT_TRUE(failed.WaitFor(1, 30s));
  EXPECT_FALSE(client->IsConnected());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 5u);  // started, three attempts, failed
  EXPECT_THAT(records.front().message, HasSubstr("started"));
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_THAT(records[i].message,
                ::testing::AnyOf(HasSubstr("in time"), HasSubstr("communication")));
  EXPECT_THAT(records.back().message, HasSubstr("failed after 3 attempts"));

  AnswerAgainAndReconnect(own, *client, "frozen");
}

// A recovery that would wait a minute for each attempt against a frozen
// server: Dispose cancels it and returns within the close limit.
TEST_F(ClientInterop, DisposeCancelsARecoveryAgainstAFrozenServer) {
  Simulator own;
  const auto client = NewClient(own);
  client->SetBinding(Limits(60s, 60s, 2s));
  client->SetRecoveryPolicy({.MaxAttempts = 0, .InitialDelay = 100ms});
  ASSERT_TRUE(client->ConnectToServer("dispose"));
  Counter failed;
  const auto failedSub = CountFailures(*client, failed);

  DropRegistrationsAndStopAnswering(own);
  // the first re-registration waits for its answer
  ASSERT_TRUE(Eventually([&] { return own.Command("calls RegisterClient") == "OK 2"; }));
  own.Freeze();

  EXPECT_LT(TimeOf([&] { client->Dispose(); }), 10s);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(failed.Count(), 0);
  bool cancelled = false;
  for (const auto& r : log.Records())
    cancelled = cancelled || r.message.find("cancelled after 1 attempt") != std::string::npos;
  EXPECT_TRUE(cancelled);

  AnswerAgainAndReconnect(own, *client, "dispose");
}

// With a retry policy the client rides out a terminal restart: it registers
// again once the server is back, asks again for weights and IO pushes, and
// they flow again.
TEST_F(ClientInterop, ATerminalRestartIsRiddenOutAndPushesFlowAgain) {
  Simulator own;
  const auto client = NewClient(own);
  client->SetRecoveryPolicy(
      {.MaxAttempts = 100, .InitialDelay = 100ms, .Backoff = 1.5, .MaxDelay = 1s});
  ASSERT_TRUE(client->ConnectToServer("restart"));
  Counter failed;
  const auto failedSub = CountFailures(*client, failed);
  const auto scale = client->Terminal()->Scale(1);
  ASSERT_TRUE(scale);
  Counter weights;
  auto weightSub = scale->ScaleWeightReceived.Subscribe([weights](api::Scale&, const auto& e) {
    if (e && e->Data())
      weights.Add();
  });
  const auto board = client->IOManager()->LocalIOBoard(1);
  ASSERT_TRUE(board);
  Counter raised;
  auto ioSub = board->InputPortStatusChanged.Subscribe([raised](api::IOBoard&, const auto& e) {
    if (e->PortNo() == 2 && e->Status() &&
        e->Status()->ElectricalLevel() == IO::enumElectricalLevel::High)
      raised.Add();
  });
  ASSERT_TRUE(client->Terminal()->SetNeedWeightData(true));
  ASSERT_TRUE(client->IOManager()->SetNeedIOStatus(true));
  ASSERT_TRUE(weights.WaitFor(2));
  log.Clear();

  own.Restart();

  // the new server instance hears the registration and both requests again
  EXPECT_TRUE(Eventually(
      [&] {
        return client->IsConnected() && own.Command("calls SetNeedWeightData") == "OK 1" &&
               own.Command("calls SetNeedIOStatus") == "OK 1";
      },
      60s));
  EXPECT_EQ(own.Command("calls RegisterClient"), "OK 1");
  const int before = weights.Count();
  EXPECT_TRUE(weights.WaitFor(before + 2));
  EXPECT_EQ(own.Command("set input LocalIO 1 2 High"), "OK 1");
  EXPECT_TRUE(raised.WaitFor(1));
  EXPECT_EQ(failed.Count(), 0);
  const auto records = log.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_THAT(records.front().message, HasSubstr("started (up to 100 attempts)"));
  EXPECT_THAT(records.back().message, MatchesRegex(".*succeeded at attempt [0-9]+"));
}

}  // namespace
}  // namespace tessel::test
