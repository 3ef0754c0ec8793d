// The service clients without a server: the one mapping of channel errors to failure kinds,
// binding and address checks, notifications of an unused and of a refused channel, and the
// channel factory of the components.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/service/ChannelErrors.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/APIServiceIOClient.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/Exceptions.hpp"
#include "transport/Error.hpp"
#include "transport/channel/Asio.hpp"
#include "transport/channel/Timeouts.hpp"

namespace tessel::service {
namespace {

using namespace std::chrono_literals;
using transport::WireErrc;

// The rows cover three families of codes: the transport's own WireErrc, asio's and the standard
// generic ones. A time-out of any of them must become TimeoutException, and every other row a
// CommunicationException that is neither a time-out nor a service fault.
TEST(ThrowFor, MapsEveryChannelErrorToItsFailureKind) {
  struct Row {
    std::error_code code;
    // True where TimeoutException is expected, false where the plain communication failure is.
    bool timeout;
  };
  const Row rows[] = {
      {WireErrc::TimedOut, true},
      {asio::error::timed_out, true},  // a connect the operating system gave up
      {std::make_error_code(std::errc::timed_out), true},
      {WireErrc::ConnectionRefused, false},
      {WireErrc::ConnectionFailed, false},
      {WireErrc::ConnectionClosed, false},
      {WireErrc::ChannelFaulted, false},
      {WireErrc::ChannelClosed, false},
      {WireErrc::ChannelAborted, false},
      {WireErrc::InvalidAddress, false},
      {WireErrc::FramingFault, false},
      {WireErrc::MalformedXml, false},
      {WireErrc::UnknownRecord, false},
      {WireErrc::EnvelopeTooLarge, false},
      {WireErrc::DepthExceeded, false},
      {WireErrc::SessionTableLimitExceeded, false},
      {asio::error::connection_reset, false},
      {asio::error::host_not_found, false},
  };
  for (const auto& row : rows) {
    // The same fixed detail goes with every code, so the what() checks below show that a detail
    // wins over the code's own message.
    const transport::channel::ChannelError error{row.code, "what happened"};
    try {
      ThrowFor(error);
    } catch (const api::TimeoutException& e) {
      // Handlers are tried from the top, so a code mapped to the wrong kind ends in the wrong
      // handler and fails on its flag: connection_reset thrown as a time-out would arrive here
      // with timeout false.
      EXPECT_TRUE(row.timeout) << row.code.message();
      EXPECT_STREQ(e.what(), "what happened");
      continue;
    } catch (const api::FaultException<>&) {
      // This handler stands before the CommunicationException one so that a fault exception cannot
      // pass there as an ordinary connection failure.
      ADD_FAILURE() << "a channel error is no service fault: " << row.code.message();
      continue;
    } catch (const api::CommunicationException& e) {
      EXPECT_FALSE(row.timeout) << row.code.message();
      EXPECT_STREQ(e.what(), "what happened");
      continue;
    }
  }
  // Without a detail, the code's message.
  try {
    // The empty second member is the missing detail; what() then has to come from the error code,
    // so a caller never gets an empty text.
    ThrowFor({WireErrc::ConnectionClosed, {}});
  } catch (const api::CommunicationException& e) {
    EXPECT_STREQ(e.what(), "connection closed by the server");
  }
}

TEST(EndpointAddress, ParsesNetTcpAndRefusesTheRest) {
  // The address is taken apart in the constructor: the host ends at the colon, 19001 becomes a
  // number, and the path keeps its leading slash. Uri() gives the text back as it was passed.
  const api::EndpointAddress a("net.tcp://10.0.0.7:19001/APIServiceIO");
  EXPECT_EQ(a.Host(), "10.0.0.7");
  EXPECT_EQ(a.Port(), 19001);
  EXPECT_EQ(a.Path(), "/APIServiceIO");
  EXPECT_EQ(a.Uri(), "net.tcp://10.0.0.7:19001/APIServiceIO");
  // A constructor has no error code to return, so a bad address is reported by an exception: here
  // for the space in the host, below for the wrong scheme.
  EXPECT_THROW(api::EndpointAddress("net.tcp://bad host:19001/APIService"), std::invalid_argument);
  EXPECT_THROW(api::EndpointAddress("http://host:19001/APIService"), std::invalid_argument);
}

TEST(NetTcpBinding, HasTheLibraryValuesAndTheProcessTimeLimits) {
  // Built before the process-wide limits are changed, so its one-minute values are the ones that
  // hold when nobody sets any.
  const api::NetTcpBinding platform;
  EXPECT_EQ(platform.Security, api::SecurityMode::None);
  EXPECT_EQ(platform.MaxReceivedMessageSize, 4 * 1024 * 1024);
  EXPECT_EQ(platform.MaxBufferSize, 4 * 1024 * 1024);
  // The largest signed 32-bit value, 2^31 - 1.
  EXPECT_EQ(platform.MaxBufferPoolSize, 2147483647);
  EXPECT_EQ(platform.OpenTimeout, 1min);
  EXPECT_EQ(platform.SendTimeout, 1min);
  EXPECT_EQ(platform.CloseTimeout, 1min);
  EXPECT_EQ(platform.ReceiveTimeout, 10min);
  EXPECT_TRUE(platform.KeepAlive.Enabled);
  // Only the sum is fixed: the idle time before the first probe plus all probe intervals, that is
  // how long a silent peer can go unnoticed. Another split of the 30 s would pass as well.
  EXPECT_EQ(platform.KeepAlive.Idle + platform.KeepAlive.Count * platform.KeepAlive.Interval, 30s);
  // The three values are the open, send and close limits, in that order; they differ so that a
  // mix-up would show in the checks below.
  transport::channel::SetDefaultTimeouts({100ms, 200ms, 300ms});
  const api::NetTcpBinding shortened;
  // The limits belong to the process, so they are put back before anything is checked and do not
  // shorten later tests. The checks then also prove that a binding takes its limits when it is
  // built and keeps them afterwards.
  transport::channel::SetDefaultTimeouts({});
  EXPECT_EQ(shortened.OpenTimeout, 100ms);
  EXPECT_EQ(shortened.SendTimeout, 200ms);
  EXPECT_EQ(shortened.CloseTimeout, 300ms);
}

TEST(APIServiceClient, RefusesWhatItCannotKeep) {
  const api::EndpointAddress address("net.tcp://127.0.0.1:19001/APIService");
  // All refusals in this test come from the constructor, so no client with unusable settings ever
  // exists and no server is needed to find out.
  EXPECT_THROW(api::APIServiceClient(nullptr, api::NetTcpBinding(), address),
               api::ArgumentNullError);
  auto notify = std::make_shared<api::ClientNotify>();
  api::NetTcpBinding secure;
  // The cast makes a mode other than None, which is the only one the binding checks above show as
  // the default; a client must not silently run without the security it was asked for.
  secure.Security = static_cast<api::SecurityMode>(1);
  EXPECT_THROW(api::APIServiceClient(notify, secure, address), std::invalid_argument);
  api::NetTcpBinding huge;
  // One more than 2^31 - 1. The binding itself accepts the value, and only the client built from
  // it refuses it.
  huge.MaxReceivedMessageSize = 2147483648;
  EXPECT_THROW(api::APIServiceIOClient(huge, address), std::invalid_argument);
  // Each entry spoils a single field, so every limit is shown to be checked by itself.
  const std::function<void(api::NetTcpBinding&)> invalid[] = {
      [](auto& b) { b.SendTimeout = -1ms; },
      [](auto& b) { b.ReceiveTimeout = -1ms; },
      [](auto& b) { b.MaxBufferSize = 0; },
      [](auto& b) { b.KeepAlive.Idle = 0s; },
      [](auto& b) { b.KeepAlive.Interval = 40000s; },
      [](auto& b) { b.KeepAlive.Count = 0; },
      [](auto& b) { b.ReaderQuotas.MaxDepth = 0; },
      [](auto& b) { b.ReaderQuotas.MaxStringContentLength = -5; },
  };
  for (const auto& change : invalid) {
    // A fresh binding for each change; with a shared one the first bad field would make all later
    // constructions throw and hide a missing check.
    api::NetTcpBinding b;
    change(b);
    EXPECT_THROW(api::APIServiceIOClient(b, address), std::invalid_argument);
  }
  api::NetTcpBinding noKeepAlive;  // the intervals of a disabled keep-alive do not matter
  // The same zero Idle and Count are refused in the list above while keep-alive is enabled; with
  // the flag false they are not looked at.
  noKeepAlive.KeepAlive = {false, 0s, 0s, 0};
  EXPECT_NO_THROW(api::APIServiceIOClient(noKeepAlive, address));
}

// Counts how often a channel reports each end. The handlers capture this, so the object has to
// stay where it was built; its atomic members already rule out copying and moving it.
struct Notifications {
  // Atomic because a notification may come on another thread than the one that reads the count.
  std::atomic<int> faulted{0}, closed{0};
  api::Events::Subscription f, c;
  explicit Notifications(api::ICommunicationObject& channel) {
    f = channel.Faulted.Subscribe([this](auto&, const auto&) { ++faulted; });
    c = channel.Closed.Subscribe([this](auto&, const auto&) { ++closed; });
  }
};

TEST(APIServiceClient, AnUnusedClientClosesOnceWithoutConnecting) {
  // Without a binding and an address the client takes its defaults, among them the local endpoint
  // checked next.
  auto client = std::make_shared<api::APIServiceClient>(std::make_shared<api::ClientNotify>());
  EXPECT_EQ(client->Endpoint().Uri(), "net.tcp://localhost:19001/APIService");
  Notifications n(*client);
  EXPECT_EQ(client->State(), api::CommunicationState::Created);
  // The first Abort takes the client from Created to Closed. The second one and the Close find it
  // closed already: they neither throw nor raise Closed again, hence the count of 1 below.
  client->Abort();
  client->Abort();
  client->Close();
  EXPECT_EQ(client->State(), api::CommunicationState::Closed);
  EXPECT_EQ(n.closed.load(), 1);
  // Closed is final: neither an explicit Open nor a service call brings the client back, and both
  // fail as communication errors.
  EXPECT_THROW(client->Open(), api::CommunicationException);
  EXPECT_THROW(client->UnRegisterClient(std::string("id")), api::CommunicationException);
}

// A port on loopback that nothing listens on.
int ClosedPort() {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and binding to it here is what makes the number
  // known.
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The number is read before the acceptor is destroyed; its destruction then closes the port, so
  // a later connect is refused.
  return acceptor.local_endpoint().port();
}

TEST(APIServiceIOClient, ARefusedConnectionIsACommunicationFailureAndFaultsOnce) {
  const auto address = "net.tcp://127.0.0.1:" + std::to_string(ClosedPort()) + "/APIServiceIO";
  auto client = std::make_shared<api::APIServiceIOClient>(api::NetTcpBinding(),
                                                          api::EndpointAddress(address));
  // Subscribed before Open, because the fault happens during it and would otherwise be missed.
  Notifications n(*client);
  try {
    client->Open();
    FAIL() << "opened a channel to a closed port";
  } catch (const api::TimeoutException&) {
    FAIL() << "a refused connection is no time-out";
  } catch (const api::CommunicationException& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  // The state is already Faulted when Open has thrown, while the notification may still be on its
  // way; only the latter is waited for.
  EXPECT_EQ(client->State(), api::CommunicationState::Faulted);
  // Up to 200 pauses of 5 ms, about one second, ending early once the notification has come.
  for (int i = 0; i < 200 && n.faulted.load() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(n.faulted.load(), 1);
  // Close throws on a faulted channel, so callers that only want to be rid of it use the helper
  // below, which does not let that failure out.
  EXPECT_THROW(client->Close(), api::CommunicationException);  // a faulted channel is aborted
  ReleaseCloseThenAbortIfFaulted(client);                      // as the terminal releases
  EXPECT_EQ(client->State(), api::CommunicationState::Closed);
  // Both the failed Close and the release have ended the channel by now, yet Closed was raised
  // once, and the release added no second Faulted.
  EXPECT_EQ(n.closed.load(), 1);
  EXPECT_EQ(n.faulted.load(), 1);
}

TEST(APIServiceClient, AClientDroppedFromItsOwnFaultedHandlerGoesAway) {
  // As a scale replaces its kept channel when it faults.
  const auto address = "net.tcp://127.0.0.1:" + std::to_string(ClosedPort()) + "/APIService";
  // A shared pointer to a shared pointer: the handler can own the outer one and empty the inner
  // one, which is what a component does when it drops its channel.
  auto holder = std::make_shared<std::shared_ptr<api::APIServiceClient>>(
      std::make_shared<api::APIServiceClient>(std::make_shared<api::ClientNotify>(),
                                              api::NetTcpBinding(), api::EndpointAddress(address)));
  // Watches the client without keeping it alive, to tell whether it was really destroyed.
  std::weak_ptr<api::APIServiceClient> weak = *holder;
  std::atomic<bool> dropped{false};
  // The handler owns the holder, which owns the client it is subscribed to. Resetting the inner
  // pointer also breaks that circle.
  auto sub = (*holder)->Faulted.Subscribe([holder, &dropped](auto&, const auto&) {
    holder->reset();
    dropped = true;
  });
  // A reference of the test's own, since the handler may empty the holder while Open is still
  // running on the object.
  auto client = *holder;
  EXPECT_THROW(client->Open(), api::CommunicationException);
  // From here on neither the test nor, once the handler has run, the holder keeps the client
  // alive.
  client.reset();
  for (int i = 0; i < 400 && !dropped.load(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dropped.load());
  // A second wait of up to two seconds: the thread that ran the handler may hold its own reference
  // a little longer than the handler runs.
  for (int i = 0; i < 400 && !weak.expired(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

TEST(ChannelFactory, BuildsUnopenedClientsOfTheComponentsEndpoints) {
  // The address is from a range reserved for documentation. That does no harm, as building a
  // channel does not connect it: the state below is still Created.
  auto weighing = CreateWeighingChannel("192.0.2.1", 19001, nullptr);
  // A cast to a reference throws if the factory returned another type, which fails the test at
  // this point.
  auto& w = dynamic_cast<api::APIServiceClient&>(*weighing);
  EXPECT_EQ(w.Endpoint().Uri(), "net.tcp://192.0.2.1:19001/APIService");
  // The factory was given no callback, and the client still has one: a ClientNotify of its own,
  // since the client refuses null.
  EXPECT_NE(std::dynamic_pointer_cast<api::ClientNotify>(w.Callback()), nullptr);
  EXPECT_EQ(weighing->State(), api::CommunicationState::Created);
  auto io = CreateIOChannel("192.0.2.1", 19001);
  EXPECT_EQ(dynamic_cast<api::APIServiceIOClient&>(*io).Endpoint().Uri(),
            "net.tcp://192.0.2.1:19001/APIServiceIO");
  EXPECT_THROW(CreateIOChannel("no such host", 19001), std::invalid_argument);
  // 70000 is above 65535, the highest TCP port, and must be refused instead of being cut to 16
  // bits (70000 - 65536 = 4464).
  EXPECT_THROW(CreateWeighingChannel("host", 70000, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tessel::service
