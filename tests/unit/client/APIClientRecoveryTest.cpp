// Re-registration after a fault of the registration channel, stale faults,
// races with disconnecting, and what a destroyed client leaves behind.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ClientTestSupport.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::test::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registration on the channels from index `from` on fails with the failure.
auto FailFrom(int from, std::function<void()> fail) {
  return [from, fail](FakeChannel& channel, int index) {
    if (index >= from)
      channel.onRegister = [fail](const auto&, const auto&, const auto&, const auto&) { fail(); };
  };
}

class Recovery : public ClientTest {
 protected:
  void Connect() {
    ASSERT_TRUE(client->ConnectToServer("d"));
    ASSERT_TRUE(client->IsConnected());
    journal->Clear();
    steps->Clear();
  }
  int failed = 0;
  std::thread::id failedOn;
  api::Events::Subscription failedSub = client->ServerConnectionFailed.Subscribe(
      [this](api::APIClient&, const std::shared_ptr<const api::Events::EventArgs>&) {
        ++failed;
        failedOn = std::this_thread::get_id();
      });
};

TEST_F(Recovery, ThreeFailedAttemptsOnTheFaultingThreadThenServerConnectionFailed) {
  UseFakeChannels(FailFrom(2, [] { throw CommunicationFailure(); }));
  Connect();
  const auto terminal = client->Terminal();

  std::thread::id faultThread;
  std::thread([&] {
    faultThread = std::this_thread::get_id();
    Channel(1)->Fault();
  }).join();

  EXPECT_THAT(journal->Lines(),
              ElementsAre("Abort ch1", "RegisterClient ch2", "Abort ch2", "RegisterClient ch3",
                          "Abort ch3", "RegisterClient ch4"));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(failedOn, faultThread);
  EXPECT_FALSE(client->IsConnected());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::Warning);
    EXPECT_THAT(r.message, HasSubstr("re-registration"));
  }
  // nothing built or disposed; every new channel carried the same dispatcher
  EXPECT_TRUE(steps->Lines().empty());
  EXPECT_EQ(client->Terminal(), terminal);
  EXPECT_EQ(Dispatcher(4), Dispatcher(1));

  // The last attempt's channel stays until a disconnection aborts it.
  journal->Clear();
  EXPECT_TRUE(client->DisconnectFromServer());
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch5", "Abort ch5", "Abort ch4"));
}

TEST_F(Recovery, ASuccessfulAttemptKeepsPushesFlowingAndIsWatchedInTurn) {
  UseFakeChannels([](FakeChannel& channel, int index) {
    if (index == 2)
      channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
        throw TimeoutFailure();
      };
  });
  Connect();

  Channel(1)->Fault();

  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
  EXPECT_EQ(Dispatcher(3), Dispatcher(1));

  // A push arriving over the new channel reaches the components.
  int plcChanges = 0;
  auto sub = client->PLCManager()->SettingChanged.Subscribe(
      [&](api::PLCManager&, const auto&) { ++plcChanges; });
  Channel(3)->Callback()->DoPLCSettingChanged(std::make_shared<W::PLCSetting>());
  EXPECT_EQ(plcChanges, 1);

  // The new channel is watched: its fault recovers again.
  journal->Clear();
  Channel(3)->Fault();
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch3", "RegisterClient ch4"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

TEST_F(Recovery, AnOpenEarlierChannelIsClosedGracefullyAndAFailingCloseIsLogged) {
  // ch2 answers with a fault (its connection stays open), ch3's close fails,
  // ch4 registers.
  UseFakeChannels([](FakeChannel& channel, int index) {
    if (index == 2 || index == 3)
      channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
        throw UntypedFault();
      };
    if (index == 3)
      channel.onClose = [] { throw CommunicationFailure(); };
  });
  Connect();

  Channel(1)->Fault();

  EXPECT_THAT(journal->Lines(),
              ElementsAre("Abort ch1", "RegisterClient ch2", "Close ch2", "RegisterClient ch3",
                          "Close ch3", "Abort ch3", "RegisterClient ch4"));
  EXPECT_TRUE(client->IsConnected());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Error);  // ch2's fault
  EXPECT_EQ(records[1].level, Level::Error);  // ch3's fault
  EXPECT_EQ(records[2].level, Level::Warning);
  EXPECT_THAT(records[2].message, HasSubstr("closing"));
}

TEST_F(Recovery, AFailureToCreateAChannelCountsAsAFailedAttempt) {
  UseFakeChannels();
  Connect();
  client->SetChannelFactory(
      [](const auto&, auto, auto) -> std::shared_ptr<api::IAPIServiceChannel> {
        throw std::invalid_argument("not an endpoint address");
      });

  Channel(1)->Fault();

  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(client->IsConnected());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records)
    EXPECT_THAT(r.message, HasSubstr("re-registration"));
}

TEST_F(Recovery, WithoutACredentialNoAttemptIsMade) {
  UseFakeChannels();
  Connect();
  api::OSEnvironment::SetHostAddress("");

  Channel(1)->Fault();

  EXPECT_EQ(ChannelCount(), 1u);
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(log.OnlyLevel(), static_cast<int>(Level::Warning));
}

TEST_F(Recovery, AFaultBeforeTheWatchWasSetIsRecoveredWhenConnectEnds) {
  UseFakeChannels([](FakeChannel& channel, int index) {
    if (index == 1)
      channel.onRegister = [&channel](const auto&, const auto&, const auto&, const auto&) {
        channel.SetState(api::CommunicationState::Faulted);  // broke right after answering
      };
  });
  EXPECT_TRUE(client->ConnectToServer("d"));
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "Abort ch1", "RegisterClient ch2"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->Terminal());
}

TEST_F(Recovery, FaultsOfAChannelNoLongerInUseChangeNothing) {
  UseFakeChannels();
  Connect();
  ASSERT_TRUE(client->ConnectToServer("again"));  // ch1 dropped, ch2 registered
  Channel(1)->Fault();
  EXPECT_EQ(ChannelCount(), 2u);

  ASSERT_TRUE(client->DisconnectFromServer());  // ch3 temporary
  Channel(2)->Fault();
  EXPECT_EQ(ChannelCount(), 3u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

// A fault reported while a disconnection is in progress waits for it, and is
// then no longer the client's concern.
TEST_F(Recovery, AFaultDuringADisconnectionWaitsAndIsThenIgnored) {
  std::thread faulter;
  UseFakeChannels([&](FakeChannel& channel, int index) {
    if (index == 2)
      channel.onUnregister = [&](const auto&) {
        faulter = std::thread([ch = Channel(1)] { ch->Fault(); });
        std::this_thread::sleep_for(50ms);
        return true;
      };
  });
  Connect();
  EXPECT_TRUE(client->DisconnectFromServer());
  faulter.join();
  EXPECT_EQ(ChannelCount(), 2u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

// Dispose from the application while the library thread recovers: one of them
// goes first, and the client ends disconnected either way.
TEST_F(Recovery, DisposeRacingARecoveryEndsDisconnected) {
  UseFakeChannels();
  for (int round = 0; round < 2; ++round) {
    Connect();
    const int registration = static_cast<int>(ChannelCount());
    std::thread fault([&] { Channel(registration)->Fault(); });
    std::thread dispose([&] { client->Dispose(); });
    fault.join();
    dispose.join();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->Terminal());
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(Recovery, ADestroyedClientAbortsItsChannelAndIgnoresLaterNotices) {
  UseFakeChannels();
  Connect();
  const auto channel = Channel(1);
  const auto dispatcher = Dispatcher();
  const std::weak_ptr<api::APIClient> weak = client;
  client.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1"));  // not unregistered

  channel->Fault();
  dispatcher->DoServerStopping("server");
  dispatcher->DoOperatorCancelShutDown("server", false);
  EXPECT_EQ(ChannelCount(), 1u);
  EXPECT_EQ(dispatcher->ServerStopping.SubscriberCount(), 0u);
  EXPECT_EQ(channel->Faulted.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace tessel::test::client
