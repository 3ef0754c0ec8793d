// How the library fails when the link to the terminal simulator breaks under it: through a
// fault-injecting proxy (a reset in the middle of a reply, silence, a half-close, a frame that
// stalls after its size, garbage, an oversized frame) and against a frozen server. Each case
// checks the failure kind, how long it took with short settings, and that a later call on a
// new channel works. Durations are checked against generous bounds only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/FaultProxy.hpp"
#include "support/Simulator.hpp"
#include "tessel/client/APIServiceIOClient.hpp"
#include "tessel/tessel.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace api = ::Korvax::Tessel::APIClient;
using Clock = std::chrono::steady_clock;
using Fault = FaultProxy::Fault;

const std::string kClient = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

// Short limits, set as an application sets them: a dead link shows within seconds.
api::NetTcpBinding ShortBinding() {
  api::NetTcpBinding b;
  b.OpenTimeout = 3s;
  b.SendTimeout = 6s;
  b.CloseTimeout = 2s;
  b.ReceiveTimeout = 2s;
  b.KeepAlive = {true, 1s, 1s, 2};
  return b;
}

// For the calls that show the link works again: a loaded machine may take its time.
api::NetTcpBinding RelaxedBinding() {
  api::NetTcpBinding b;
  b.OpenTimeout = b.SendTimeout = b.CloseTimeout = b.ReceiveTimeout = 30s;
  return b;
}

std::shared_ptr<api::APIServiceIOClient> IOClient(int port,
                                                  const api::NetTcpBinding& b = ShortBinding()) {
  return std::make_shared<api::APIServiceIOClient>(
      b, api::EndpointAddress("net.tcp://127.0.0.1:" + std::to_string(port) + "/APIServiceIO"));
}

// A first registration and IO request, so that the simulator has compiled its paths before a
// test runs with the short limits.
void WarmUp(int port) {
  auto client = std::make_shared<api::APIClient>("127.0.0.1", port);
  client->SetBinding(RelaxedBinding());
  EXPECT_TRUE(client->ConnectToServer("warm-up"));
  EXPECT_TRUE(client->DisconnectFromServer());
}

// What a call threw: "communication", "timeout" or "none".
std::string KindOf(const std::function<void()>& call, std::string& message) {
  try {
    call();
    return "none";
  } catch (const api::CommunicationException& e) {
    message = e.what();
    return "communication";
  } catch (const api::TimeoutException& e) {
    message = e.what();
    return "timeout";
  }
}

struct LinkFault {
  const char* name;
  Fault fault;
  const char* kind;
  std::chrono::milliseconds atLeast, atMost;
};

void PrintTo(const LinkFault& f, std::ostream* os) {
  *os << f.name;
}

class ChannelFaults : public ::testing::TestWithParam<LinkFault> {
 protected:
  static void SetUpTestSuite() {
    sim_ = std::make_unique<Simulator>();
    WarmUp(sim_->Port());
  }
  static void TearDownTestSuite() { sim_.reset(); }
  static std::unique_ptr<Simulator> sim_;
};
std::unique_ptr<Simulator> ChannelFaults::sim_;

TEST_P(ChannelFaults, FailWithTheirKindWithinTheirBoundAndLaterCallsWork) {
  const LinkFault& c = GetParam();
  FaultProxy proxy(sim_->Port());
  const auto client = IOClient(proxy.Port());
  ASSERT_TRUE(client->GetIOSetting(kClient));  // the link works

  proxy.Arm(c.fault);
  for (int i = 0; i < 200 && c.fault == Fault::Silence && !proxy.Fired(); ++i)
    std::this_thread::sleep_for(5ms);
  std::string message;
  const auto start = Clock::now();
  const auto kind = KindOf([&] { client->GetIOSetting(kClient); }, message);
  const auto took = Clock::now() - start;
  EXPECT_EQ(kind, c.kind) << message;
  EXPECT_GE(took, c.atLeast) << message;
  EXPECT_LE(took, c.atMost) << message;
  EXPECT_EQ(client->State(), api::CommunicationState::Faulted);
  EXPECT_EQ(KindOf([&] { client->GetIOSetting(kClient); }, message), "communication");
  client->Abort();

  const auto later = IOClient(proxy.Port(), RelaxedBinding());
  EXPECT_TRUE(later->GetIOSetting(kClient));
  later->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ChannelFaults,
    ::testing::Values(
        // The connection breaks: at once.
        LinkFault{"ResetMidReply", Fault::ResetMidReply, "communication", 0ms, 1500ms},
        LinkFault{"HalfClose", Fault::HalfClose, "communication", 0ms, 1500ms},
        LinkFault{"Garbage", Fault::Garbage, "communication", 0ms, 1500ms},
        // Larger than the default 4 MiB limit: at once, nothing buffered.
        LinkFault{"OversizedFrame", Fault::OversizedFrame, "communication", 0ms, 1500ms},
        // Nothing arrives, or a frame stalls: the receive time-out (2 s) before the send
        // time-out (6 s).
        LinkFault{"Silence", Fault::Silence, "timeout", 1000ms, 4500ms},
        LinkFault{"StallAfterSizePrefix", Fault::StallAfterSizePrefix, "timeout", 1000ms, 4500ms}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(BindingLimits, ReachEveryChannelOfTheClient) {
  Simulator sim;
  const std::string address = "net.tcp://127.0.0.1:" + std::to_string(sim.Port()) + "/APIServiceIO";
  const std::function<void(api::NetTcpBinding&)> limits[] = {
      [](auto& b) { b.MaxReceivedMessageSize = 100; },  // the setting's reply is larger
      [](auto& b) { b.ReaderQuotas.MaxDepth = 2; },     // and deeper
  };
  for (const auto& limit : limits) {
    api::NetTcpBinding b = ShortBinding();
    limit(b);
    const auto client = std::make_shared<api::APIServiceIOClient>(b, api::EndpointAddress(address));
    std::string message;
    EXPECT_EQ(KindOf([&] { client->GetIOSetting(kClient); }, message), "communication");
  }
  const auto client = IOClient(sim.Port(), RelaxedBinding());
  EXPECT_TRUE(client->GetIOSetting(kClient));
}

TEST(StalledPush, TheRegistrationChannelFaultsAndTheClientRegistersAgain) {
  Simulator sim;
  WarmUp(sim.Port());
  FaultProxy proxy(sim.Port());
  auto client = std::make_shared<api::APIClient>("127.0.0.1", proxy.Port());
  client->SetBinding(ShortBinding());
  ASSERT_TRUE(client->ConnectToServer("stalled push"));
  // Held by the handlers too: one removed while its event is raised may still run once.
  const auto failed = std::make_shared<std::atomic<int>>(0);
  const auto zeroed = std::make_shared<std::atomic<int>>(0);
  auto failedSub = client->ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { ++*failed; });
  auto zeroSub = client->Terminal()->Scale(2)->ScaleZeroed.Subscribe(
      [zeroed](api::Scale&, const auto&) { ++*zeroed; });

  // Only the registration connection hears from the server now: the push stalls on it after
  // its size field.
  const std::string registeredAgain =
      "OK " + std::to_string(std::stoi(sim.Command("calls RegisterClient").substr(3)) + 1);
  proxy.Arm(Fault::StallAfterSizePrefix);
  ASSERT_EQ(sim.Command("push DoScaleZeroed 2"), "OK 1");
  const auto start = Clock::now();
  while (sim.Command("calls RegisterClient") != registeredAgain && Clock::now() - start < 30s)
    std::this_thread::sleep_for(20ms);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(proxy.Fired());
  EXPECT_GE(took, 1500ms);  // the receive time-out, 2 s
  EXPECT_LE(took, 10s);
  for (int i = 0; i < 250 && !client->IsConnected(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(zeroed->load(), 0) << "the stalled push never became one";

  // The new registration connection carries the pushes again.
  ASSERT_EQ(sim.Command("push DoScaleZeroed 2"), "OK 1");
  for (int i = 0; i < 250 && zeroed->load() == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zeroed->load(), 1);
  EXPECT_EQ(failed->load(), 0);
  EXPECT_TRUE(client->DisconnectFromServer());
}

TEST(FrozenServer, ACallFailsWithinTheReceiveTimeoutAndWorksAfterTheServerThaws) {
  Simulator sim;
  WarmUp(sim.Port());
  const auto client = IOClient(sim.Port());
  ASSERT_TRUE(client->GetIOSetting(kClient));
  sim.Freeze();
  std::string message;
  const auto start = Clock::now();
  EXPECT_EQ(KindOf([&] { client->GetIOSetting(kClient); }, message), "timeout") << message;
  const auto took = Clock::now() - start;
  EXPECT_LE(took, 15s);  // bounded by the receive (2 s) and send (6 s) time-outs, with slack for a loaded machine
  EXPECT_EQ(client->State(), api::CommunicationState::Faulted);
  client->Abort();
  sim.Thaw();
  const auto later = IOClient(sim.Port(), RelaxedBinding());
  EXPECT_TRUE(later->GetIOSetting(kClient));
}

TEST(FrozenServer, AnAbortFromAnotherThreadEndsACallThatReadsItsReply) {
  // The waiting call reads the socket on its own thread; only the abort can end it here.
  Simulator sim;
  api::NetTcpBinding binding = ShortBinding();
  binding.SendTimeout = 120s;
  binding.ReceiveTimeout = 120s;
  const auto client = std::make_shared<api::APIServiceIOClient>(
      binding,
      api::EndpointAddress("net.tcp://127.0.0.1:" + std::to_string(sim.Port()) + "/APIServiceIO"));
  ASSERT_TRUE(client->GetIOSetting(kClient));
  sim.Freeze();
  std::thread aborter([&] {
    std::this_thread::sleep_for(300ms);  // the call is under way
    client->Abort();
  });
  std::string message;
  const auto start = Clock::now();
  EXPECT_EQ(KindOf([&] { client->GetIOSetting(kClient); }, message), "communication") << message;
  const auto took = Clock::now() - start;
  aborter.join();
  EXPECT_LE(took, 60s);  // far below the time-outs: the abort ended the call
  sim.Thaw();
}

TEST(FrozenServer, TheRegistrationChannelFaultsAndTheClientReportsTheLostServer) {
  Simulator sim;
  WarmUp(sim.Port());
  auto client = std::make_shared<api::APIClient>("127.0.0.1", sim.Port());
  client->SetBinding(ShortBinding());
  ASSERT_TRUE(client->ConnectToServer("frozen server"));
  const auto failed = std::make_shared<std::atomic<int>>(0);
  auto sub = client->ServerConnectionFailed.Subscribe(
      [failed](api::APIClient&, const auto&) { ++*failed; });

  sim.Freeze();
  const auto start = Clock::now();
  // The registration channel hears nothing for the receive time-out (2 s); each attempt to
  // register again then waits for the open time-out (3 s).
  while (failed->load() == 0 && Clock::now() - start < 60s)
    std::this_thread::sleep_for(20ms);
  const auto took = Clock::now() - start;
  ASSERT_EQ(failed->load(), 1);
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 40s);
  EXPECT_FALSE(client->IsConnected());

  sim.Thaw();
  client->SetBinding(RelaxedBinding());
  EXPECT_TRUE(client->ConnectToServer("frozen server"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->DisconnectFromServer());
}

}  // namespace
}  // namespace tessel::test
