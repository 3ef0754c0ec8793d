// How the service clients fail against the terminal simulator, and how they close: a refused
// connection, a framing fault for an unknown via, a server that does not answer, a server
// killed in the middle of a call, dropped and malformed replies, and the end-record handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/Simulator.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/APIServiceIOClient.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/Exceptions.hpp"
#include "transport/channel/Asio.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace api = ::Korvax::Tessel::APIClient;
using Clock = std::chrono::steady_clock;

const std::string kClient = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

// One limit serves opening, sending and closing; the receive time-out keeps the library's default.
// A test that needs the limits apart changes the returned copy, as ShortSend does.
api::NetTcpBinding Binding(std::chrono::milliseconds limit) {
  api::NetTcpBinding b;
  b.OpenTimeout = b.SendTimeout = b.CloseTimeout = limit;
  return b;
}

// The path has to bring its own leading slash, since it is appended straight after the port.
std::string Address(int port, const std::string& path) {
  return "net.tcp://127.0.0.1:" + std::to_string(port) + path;
}

// Counts a channel's notifications. The handlers hold the counts: one removed
// while its event is raised may still run once, after this object is gone.
struct Notifications {
  struct Counts {
    std::atomic<int> faulted{0}, closed{0};
  };
  // Must stay declared before the two references below: members are initialised in declaration
  // order, and both bind into this object.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::atomic<int>& faulted = counts->faulted;
  std::atomic<int>& closed = counts->closed;
  api::Events::Subscription f, c;
  explicit Notifications(api::ICommunicationObject& channel) {
    // The init-capture copies the shared pointer instead of capturing this, so the handler owns
    // the counts it increments.
    f = channel.Faulted.Subscribe([counts = counts](auto&, const auto&) { ++counts->faulted; });
    c = channel.Closed.Subscribe([counts = counts](auto&, const auto&) { ++counts->closed; });
  }
  // True only for exactly one notification. It polls up to 400 times at 5 ms, about 2 s, for the
  // first one, then waits 50 ms more: a count still at 0 or already at 2 gives false.
  bool WaitFaulted() const {
    for (int i = 0; i < 400 && faulted.load() == 0; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // a second notification would come now
    return faulted.load() == 1;
  }
};

// What a call threw: "communication", "timeout", "fault" or "none".
template <class Call>
std::string KindOf(Call&& call, std::string* message = nullptr) {
  // The fault handler stands first so that a fault keeps its own kind even where its type is also
  // a communication exception. Other exception types pass through and fail the test. The message
  // is written only when something was caught, so after "none" it holds its earlier text.
  try {
    call();
    return "none";
  } catch (const api::FaultException<>& e) {
    if (message)
      *message = e.what();
    return "fault";
  } catch (const api::CommunicationException& e) {
    if (message)
      *message = e.what();
    return "communication";
  } catch (const api::TimeoutException& e) {
    if (message)
      *message = e.what();
    return "timeout";
  }
}

TEST(ChannelFailures, ARefusedConnectionIsACommunicationFailure) {
  int port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, so nothing listens there when the client connects.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  auto c = std::make_shared<api::APIServiceIOClient>(
      Binding(5s), api::EndpointAddress(Address(port, "/APIServiceIO")));
  Notifications n(*c);
  std::string message;
  // No Open comes first: the call itself has to open the channel, and the failed connection
  // surfaces through it.
  EXPECT_EQ(KindOf([&] { c->GetIOSetting(kClient); }, &message), "communication");
  EXPECT_NE(message.find("refused"), std::string::npos) << message;
  EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
  EXPECT_TRUE(n.WaitFaulted());
  c->Abort();
  // Read without waiting, so Abort must have raised Closed by the time it returns.
  EXPECT_EQ(n.closed.load(), 1);
}

TEST(ChannelFailures, AServerThatAcceptsAndClosesIsACommunicationFailure) {
  Simulator sim;
  sim.Command("refuse on");
  auto c = std::make_shared<api::APIServiceIOClient>(
      Binding(5s), api::EndpointAddress(Address(sim.Port(), "/APIServiceIO")));
  EXPECT_EQ(KindOf([&] { c->GetIOSetting(kClient); }), "communication");
}

TEST(ChannelFailures, AnUnknownViaIsAFramingFaultNamedInTheFailure) {
  Simulator sim;
  // Port and host are right and only the path is unknown, so the connection succeeds and the
  // refusal comes from the framing handshake.
  auto c = std::make_shared<api::APIServiceClient>(
      std::make_shared<api::ClientNotify>(), Binding(5s),
      api::EndpointAddress(Address(sim.Port(), "/NoSuchService")));
  std::string message;
  EXPECT_EQ(KindOf([&] { c->IsAtZero(kClient, 1); }, &message), "communication");
  EXPECT_NE(message.find("http://schemas.microsoft.com/ws/2006/05/framing/faults/EndpointNotFound"),
            std::string::npos)
      << message;
  EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
}

// Only sending is limited shortly: opening and the simulator's first answers may be slow.
api::NetTcpBinding ShortSend() {
  api::NetTcpBinding b = Binding(10s);
  b.SendTimeout = 300ms;
  return b;
}

TEST(ChannelFailures, AServerThatDoesNotAnswerTimesOutWithinTheShortenedLimit) {
  Simulator sim;
  sim.Command("pause on");
  auto c = std::make_shared<api::APIServiceIOClient>(
      ShortSend(), api::EndpointAddress(Address(sim.Port(), "/APIServiceIO")));
  Notifications n(*c);
  // Opened ahead of the clock, so that the time measured below is the call's alone and opening has
  // its own 10 s limit.
  c->Open();
  const auto start = Clock::now();
  std::string message;
  EXPECT_EQ(KindOf([&] { c->GetIOSetting(kClient); }, &message), "timeout");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  // Well under the 10 s open and close limits, so only the 300 ms send limit can explain the
  // time-out.
  EXPECT_LT(took, 3s);
  EXPECT_NE(message.find("GetIOSetting"), std::string::npos) << message;
  // The session is out of step now: the channel has faulted and says so.
  EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
  EXPECT_TRUE(n.WaitFaulted());
  // A faulted channel rejects the next call as a communication failure; it does not wait for a
  // second time-out.
  EXPECT_EQ(KindOf([&] { c->GetIOSetting(kClient); }), "communication");
}

TEST(ChannelFailures, ADelayedReplyPastTheLimitTimesOut) {
  Simulator sim;
  // The reply is held for 2000 ms against a send limit of 300 ms.
  sim.Command("delay GetTerminalSetting 2000");
  auto c = std::make_shared<api::APIServiceClient>(
      std::make_shared<api::ClientNotify>(), ShortSend(),
      api::EndpointAddress(Address(sim.Port(), "/APIService")));
  EXPECT_EQ(KindOf([&] { c->GetTerminalSetting(kClient); }), "timeout");
}

TEST(ChannelFailures, AServerKilledDuringACallFailsItAndFaultsOnce) {
  Simulator sim;
  sim.Command("delay ShowSetupUI 10000");
  auto c = std::make_shared<api::APIServiceClient>(
      std::make_shared<api::ClientNotify>(), Binding(20s),
      api::EndpointAddress(Address(sim.Port(), "/APIService")));
  Notifications n(*c);
  // The call blocks, so it runs on its own thread; KindOf runs there too and turns the exception
  // into a string for the future.
  auto call =
      std::async(std::launch::async, [&] { return KindOf([&] { c->ShowSetupUI(kClient); }); });
  // Killing the server before it has counted the call would test opening or sending instead. The
  // wait is bounded by 200 rounds of 10 ms plus the time the commands take.
  for (int i = 0; i < 200 && sim.Command("calls ShowSetupUI") != "OK 1"; ++i)
    std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  sim.Kill();
  EXPECT_EQ(call.get(), "communication");
  // Below both the 10 s reply delay and the 20 s limit, so the broken connection ended the call.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
  EXPECT_TRUE(n.WaitFaulted());
  c->Abort();
  EXPECT_EQ(n.closed.load(), 1);
  EXPECT_EQ(n.faulted.load(), 1);
}

TEST(ChannelFailures, ADroppedOrMalformedReplyFailsTheCallWithoutACrash) {
  Simulator sim;
  for (const std::string command : {"drop GetIOSetting", "malformed GetIOSetting"}) {
    SCOPED_TRACE(command);
    sim.Command(command);
    // Each round needs a new client, because the previous one ends faulted and aborted; the
    // simulator is shared.
    auto c = std::make_shared<api::APIServiceIOClient>(
        Binding(5s), api::EndpointAddress(Address(sim.Port(), "/APIServiceIO")));
    Notifications n(*c);
    EXPECT_EQ(KindOf([&] { c->GetIOSetting(kClient); }), "communication");
    EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
    EXPECT_TRUE(n.WaitFaulted());
    c->Abort();
  }
  // The simulator serves the next client as before.
  auto fresh = std::make_shared<api::APIServiceIOClient>(
      Binding(5s), api::EndpointAddress(Address(sim.Port(), "/APIServiceIO")));
  // Gives "none" only if neither command still affects this operation.
  EXPECT_EQ(KindOf([&] { fresh->GetIOSetting(kClient); }), "none");
}

TEST(ChannelFailures, CloseExchangesEndRecordsWithTheServer) {
  Simulator sim;
  auto c = std::make_shared<api::APIServiceClient>(
      std::make_shared<api::ClientNotify>(), Binding(10s),
      api::EndpointAddress(Address(sim.Port(), "/APIService")));
  Notifications n(*c);
  c->Open();
  EXPECT_EQ(c->State(), api::CommunicationState::Opened);
  const auto start = Clock::now();
  c->Close();  // the simulator answers the end record: no waiting for the close limit
  // The close limit is 10 s, so a close that waited it out would miss this bound.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(c->State(), api::CommunicationState::Closed);
  EXPECT_EQ(n.closed.load(), 1);
  c->Abort();  // nothing more to do
  EXPECT_EQ(n.closed.load(), 1);
  EXPECT_EQ(KindOf([&] { c->IsAtZero(kClient, 1); }), "communication");
  // Checked last, so it covers the close, the abort and the rejected call: a call on a closed
  // channel fails without raising Faulted.
  EXPECT_EQ(n.faulted.load(), 0);
}

}  // namespace
}  // namespace tessel::test
