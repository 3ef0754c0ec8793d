// Re-registration after a fault of the registration channel, stale faults,
// races with disconnecting, and what a destroyed client leaves behind.
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "ClientTestSupport.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::test::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registration on the channels from index `from` on fails with the failure.
auto FailFrom(int from, std::function<void()> fail) {
  // The returned function is run on each new fake channel with its number, counted from 1.
  // FailFrom(2, ...) thus lets the first connection succeed and breaks every recovery attempt
  // after it.
  return [from, fail](FakeChannel& channel, int index) {
    if (index >= from)
      channel.onRegister = [fail](const auto&, const auto&, const auto&, const auto&) { fail(); };
  };
}

class Recovery : public ClientTest {
 protected:
  // Registers ch1, then empties the journal and the steps, so that the lines a test compares begin
  // with the fault it causes.
  void Connect() {
    ASSERT_TRUE(client->ConnectToServer("d"));
    ASSERT_TRUE(client->IsConnected());
    journal->Clear();
    steps->Clear();
  }
  // The records of one recovery between its first ("started") and its last
  // (how it ended, which must contain `end`).
  std::vector<LogCapture::Record> AttemptRecords(const std::string& end) {
    // The first and last records frame the recovery and are checked here for all tests; the caller
    // gets what lies between them. Five records give three, for example one for each of three
    // failed attempts.
    auto records = log.Records();
    // With fewer than two records the range returned below would run backwards, so this ends with
    // a failure and an empty list.
    if (records.size() < 2) {
      ADD_FAILURE() << "no recovery records";
      return {};
    }
    EXPECT_THAT(records.front().message, HasSubstr("re-registration"));
    EXPECT_THAT(records.front().message, HasSubstr("started"));
    EXPECT_THAT(records.back().message, HasSubstr("re-registration"));
    EXPECT_THAT(records.back().message, HasSubstr(end));
    EXPECT_EQ(records.front().level, Level::Warning);
    EXPECT_EQ(records.back().level, Level::Warning);
    return {records.begin() + 1, records.end() - 1};
  }
  int failed = 0;
  std::thread::id failedOn;
  // The initialiser uses client, so the base class must have created it in its constructor; doing
  // so in SetUp would be too late.
  api::Events::Subscription failedSub = client->ServerConnectionFailed.Subscribe(
      [this](api::APIClient&, const std::shared_ptr<const api::Events::EventArgs>&) {
        // A plain int, written on whichever thread recovers. Tests that fault a channel from
        // another thread join it before they read the count.
        ++failed;
        failedOn = std::this_thread::get_id();
      });
};

TEST_F(Recovery, ThreeFailedAttemptsOnTheFaultingThreadThenServerConnectionFailed) {
  UseFakeChannels(FailFrom(2, [] { throw CommunicationFailure(); }));
  Connect();
  const auto terminal = client->Terminal();

  std::thread::id faultThread;
  // A thread of its own for the fault, so that its id differs from the test's. The whole recovery
  // runs inside Fault(), so after the join everything has happened.
  std::thread([&] {
    faultThread = std::this_thread::get_id();
    Channel(1)->Fault();
  }).join();

  // Each attempt first gets rid of the channel before it and then registers on a new one. The last
  // one, ch4, has no successor and is therefore not aborted here.
  EXPECT_THAT(journal->Lines(),
              ElementsAre("Abort ch1", "RegisterClient ch2", "Abort ch2", "RegisterClient ch3",
                          "Abort ch3", "RegisterClient ch4"));
  EXPECT_EQ(failed, 1);
  // The event is raised directly on the thread that reported the fault, so a handler must not
  // count on the application's thread.
  EXPECT_EQ(failedOn, faultThread);
  EXPECT_FALSE(client->IsConnected());
  const auto records = AttemptRecords("failed after 3 attempts");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::Warning);
    EXPECT_THAT(r.message, HasSubstr("re-registration"));
  }
  EXPECT_THAT(log.Records().front().message, HasSubstr("up to 3 attempts"));
  // nothing built or disposed; every new channel carried the same dispatcher
  EXPECT_TRUE(steps->Lines().empty());
  // The components outlive the lost connection: the application may go on using the Terminal it
  // holds.
  EXPECT_EQ(client->Terminal(), terminal);
  // All channels share one dispatcher, so subscriptions made on it before the fault still get the
  // pushes of a later channel.
  EXPECT_EQ(Dispatcher(4), Dispatcher(1));

  // The last attempt's channel stays until a disconnection aborts it.
  journal->Clear();
  EXPECT_TRUE(client->DisconnectFromServer());
  // ch5 is a temporary channel made only to unregister; it is dropped before the registration
  // channel ch4.
  EXPECT_THAT(journal->Lines(), ElementsAre("UnRegisterClient ch5", "Abort ch5", "Abort ch4"));
}

TEST_F(Recovery, ASuccessfulAttemptKeepsPushesFlowingAndIsWatchedInTurn) {
  // Only ch2 fails, with a time-out, so the second attempt, on ch3, succeeds.
  UseFakeChannels([](FakeChannel& channel, int index) {
    if (index == 2)
      channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
        throw TimeoutFailure();
      };
  });
  Connect();

  // Faulted from the test's own thread: the call returns when the recovery is over, and the checks
  // need no waiting.
  Channel(1)->Fault();

  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(failed, 0);
  const auto records = AttemptRecords("succeeded at attempt 2");
  // The one record in between is the failed attempt on ch2; a success leaves no record but the
  // closing one.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warning);
  EXPECT_EQ(Dispatcher(3), Dispatcher(1));

  // A push arriving over the new channel reaches the components.
  int plcChanges = 0;
  auto sub = client->PLCManager()->SettingChanged.Subscribe(
      [&](api::PLCManager&, const auto&) { ++plcChanges; });
  // Calls the callback as the service would. ch3 did not exist when the components were built, so
  // this shows that they are reached through the shared dispatcher.
  Channel(3)->Callback()->DoPLCSettingChanged(std::make_shared<W::PLCSetting>());
  EXPECT_EQ(plcChanges, 1);

  // The new channel is watched: its fault recovers again.
  journal->Clear();
  // A recovered channel gets the same watch as the first one; without it a second fault would go
  // unnoticed and the client would stay disconnected.
  Channel(3)->Fault();
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch3", "RegisterClient ch4"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

TEST_F(Recovery, AnOpenEarlierChannelIsClosedGracefullyAndAFailingCloseIsLogged) {
  // ch2 answers with a fault (its connection stays open), ch3's close fails,
  // ch4 registers.
  UseFakeChannels([](FakeChannel& channel, int index) {
    // A service fault is an answer, so the channel remains usable and is to be closed; the other
    // tests throw communication failures, after which it is aborted.
    if (index == 2 || index == 3)
      channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
        throw UntypedFault();
      };
    if (index == 3)
      channel.onClose = [] { throw CommunicationFailure(); };
  });
  Connect();

  Channel(1)->Fault();

  // All three ways of letting a channel go: ch1 is faulted and aborted at once, ch2 closes
  // properly, and ch3 is aborted only after its Close has thrown. None of them stops the next
  // attempt.
  EXPECT_THAT(journal->Lines(),
              ElementsAre("Abort ch1", "RegisterClient ch2", "Close ch2", "RegisterClient ch3",
                          "Close ch3", "Abort ch3", "RegisterClient ch4"));
  EXPECT_TRUE(client->IsConnected());
  const auto records = AttemptRecords("succeeded at attempt 3");
  // Two records for the faults and one for the failed close. An answer with a fault is logged as
  // an error, an unreachable server or a failed close only as a warning.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Error);  // ch2's fault
  EXPECT_EQ(records[1].level, Level::Error);  // ch3's fault
  EXPECT_EQ(records[2].level, Level::Warning);
  EXPECT_THAT(records[2].message, HasSubstr("closing"));
}

TEST_F(Recovery, AFailureToCreateAChannelCountsAsAFailedAttempt) {
  UseFakeChannels();
  Connect();
  // Replaced only after Connect, so ch1 exists and every later attempt fails before there is a
  // channel to register on.
  client->SetChannelFactory(
      [](const auto&, auto, auto) -> std::shared_ptr<api::IAPIServiceChannel> {
        throw std::invalid_argument("not an endpoint address");
      });

  Channel(1)->Fault();

  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(client->IsConnected());
  const auto records = AttemptRecords("failed after 3 attempts");
  // The exception from the factory stays inside the recovery and uses up an attempt like a refused
  // registration, which gives three records.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records)
    EXPECT_THAT(r.message, HasSubstr("re-registration"));
}

TEST_F(Recovery, WithoutACredentialNoAttemptIsMade) {
  UseFakeChannels();
  Connect();
  // Without a host address no credential can be made. Trying again would not change that, so the
  // recovery ends after one attempt although three are allowed.
  api::OSEnvironment::SetHostAddress("");

  Channel(1)->Fault();

  // Still only ch1: the credential is needed before a channel is created.
  EXPECT_EQ(ChannelCount(), 1u);
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(client->IsConnected());
  const auto records = AttemptRecords("failed after 1 attempt");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].message, HasSubstr("credential"));
}

TEST_F(Recovery, AFaultBeforeTheWatchWasSetIsRecoveredWhenConnectEnds) {
  UseFakeChannels([](FakeChannel& channel, int index) {
    if (index == 1)
      channel.onRegister = [&channel](const auto&, const auto&, const auto&, const auto&) {
        // The channel breaks while ConnectToServer is still running, too early for the client's
        // handler, so the client has to look at the state as well as listen for the event.
        channel.SetState(api::CommunicationState::Faulted);  // broke right after answering
      };
  });
  // The recovery is part of the call, so it still returns true, with ch2 as the registered
  // channel.
  EXPECT_TRUE(client->ConnectToServer("d"));
  // Connect() is not used here and the journal was not cleared, so the first registration is in
  // the list too.
  EXPECT_THAT(journal->Lines(),
              ElementsAre("RegisterClient ch1", "Abort ch1", "RegisterClient ch2"));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(client->Terminal());
}

TEST_F(Recovery, FaultsOfAChannelNoLongerInUseChangeNothing) {
  UseFakeChannels();
  Connect();
  ASSERT_TRUE(client->ConnectToServer("again"));  // ch1 dropped, ch2 registered
  // ch1 was replaced by the second connection. Its late fault must not tear down the healthy ch2,
  // and the unchanged count of 2 shows that no recovery started.
  Channel(1)->Fault();
  EXPECT_EQ(ChannelCount(), 2u);

  ASSERT_TRUE(client->DisconnectFromServer());  // ch3 temporary
  // After the disconnection nothing is registered, so this fault must not bring the client back
  // either.
  Channel(2)->Fault();
  EXPECT_EQ(ChannelCount(), 3u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

// A fault reported while a disconnection is in progress waits for it, and is
// then no longer the client's concern.
TEST_F(Recovery, AFaultDuringADisconnectionWaitsAndIsThenIgnored) {
  // Declared outside the channel hook that starts it, so that the test can join it at the end.
  std::thread faulter;
  UseFakeChannels([&](FakeChannel& channel, int index) {
    // ch2 is the temporary channel of the disconnection, so the hook runs in the middle of
    // DisconnectFromServer.
    if (index == 2)
      channel.onUnregister = [&](const auto&) {
        // The fault needs a thread of its own: it waits for the disconnection, which in turn waits
        // for this hook to return.
        faulter = std::thread([ch = Channel(1)] { ch->Fault(); });
        // Gives the other thread time to reach the client while the disconnection is still going
        // on.
        std::this_thread::sleep_for(50ms);
        return true;
      };
  });
  Connect();
  EXPECT_TRUE(client->DisconnectFromServer());
  // Joined before the checks, so that the late fault has been dealt with in full when the channels
  // are counted.
  faulter.join();
  EXPECT_EQ(ChannelCount(), 2u);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(failed, 0);
}

// Dispose from the application while the library thread recovers: one of them
// goes first, and the client ends disconnected either way.
TEST_F(Recovery, DisposeRacingARecoveryEndsDisconnected) {
  UseFakeChannels();
  // The second round connects the same client again, which also shows that Dispose does not make
  // it unusable.
  for (int round = 0; round < 2; ++round) {
    Connect();
    // The number of channels made so far is also the number of the one just registered. It differs
    // in the second round, as the first may have used further channels.
    const int registration = static_cast<int>(ChannelCount());
    std::thread fault([&] { Channel(registration)->Fault(); });
    std::thread dispose([&] { client->Dispose(); });
    fault.join();
    dispose.join();
    // If Dispose goes first, the fault concerns nobody any more; if the recovery goes first,
    // Dispose cancels it or disconnects what it restored.
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->Terminal());
  }
  EXPECT_EQ(failed, 0);
  // Only a recovery's own records, if one ran: no failure was logged.
  for (const auto& r : log.Records())
    EXPECT_THAT(r.message,
                ::testing::MatchesRegex(".*re-registration.*: (started|succeeded|cancelled).*"));
}

// ---------------------------------------------------------------- recovery policy

TEST_F(Recovery, MoreAttemptsWithGrowingPausesUpToTheLongest) {
  UseFakeChannels(FailFrom(2, [] { throw CommunicationFailure(); }));
  // The delay doubles each time and is then cut to the longest one: 20, 40, then 80 cut to 50.
  client->SetRecoveryPolicy(
      {.MaxAttempts = 5, .InitialDelay = 20ms, .Backoff = 2.0, .MaxDelay = 50ms});
  Connect();

  Channel(1)->Fault();

  EXPECT_EQ(failed, 1);
  // ch1 and one channel for each of the five attempts.
  EXPECT_EQ(ChannelCount(), 6u);
  // pauses of 20, 40, 50 and 50 ms before attempts 2 to 5
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 50ms, 50ms};
  for (int i = 0; i < 4; ++i) {
    // Attempt n uses channel n + 1, so for i = 0 this takes the time from ch2 (attempt 1) to ch3
    // (attempt 2).
    const auto before = journal->TimeOf("RegisterClient ch" + std::to_string(i + 2));
    const auto after = journal->TimeOf("RegisterClient ch" + std::to_string(i + 3));
    // Only a lower bound, since a busy machine may make a pause longer but never shorter.
    EXPECT_GE(after - before, pauses[i]) << "before attempt " << i + 2;
  }
  EXPECT_EQ(AttemptRecords("failed after 5 attempts").size(), 5u);
}

TEST_F(Recovery, AfterReRegisteringTheLastPushRequestsAreSentAgain) {
  using ::testing::_;
  using ::testing::Return;
  UseFakeChannels();
  Connect();
  // nothing asked yet: nothing sent again
  EXPECT_CALL(*weighing, SetNeedWeightData(_, _)).Times(0);
  EXPECT_CALL(*io, SetNeedIOStatus(_, _)).Times(0);
  Channel(1)->Fault();
  ASSERT_TRUE(client->IsConnected());
  ::testing::Mock::VerifyAndClearExpectations(weighing.get());
  ::testing::Mock::VerifyAndClearExpectations(io.get());

  {
    ::testing::InSequence order;
    // Three calls for two requests: the third is the recovery's, and it repeats only the last
    // value, false, not the whole history.
    EXPECT_CALL(*weighing, SetNeedWeightData(_, true));
    EXPECT_CALL(*weighing, SetNeedWeightData(_, false));
    EXPECT_CALL(*weighing, SetNeedWeightData(_, false));  // again after the fault
  }
  {
    ::testing::InSequence order;
    // The service refused the later false, so the true it had accepted is still what applies, and
    // that is what the recovery repeats.
    EXPECT_CALL(*io, SetNeedIOStatus(_, true)).WillOnce(Return(true));
    EXPECT_CALL(*io, SetNeedIOStatus(_, false)).WillOnce(Return(false));  // refused: not kept
    EXPECT_CALL(*io, SetNeedIOStatus(_, true)).WillOnce(Return(true));    // again after the fault
  }
  ASSERT_TRUE(client->Terminal()->SetNeedWeightData(true));
  ASSERT_TRUE(client->Terminal()->SetNeedWeightData(false));
  ASSERT_TRUE(client->IOManager()->SetNeedIOStatus(true));
  ASSERT_FALSE(client->IOManager()->SetNeedIOStatus(false));
  // The second recovery, on ch3. The expected repeats happen inside this call.
  Channel(2)->Fault();
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(ChannelCount(), 3u);
}

TEST_F(Recovery, InvalidPoliciesAreRefused) {
  // Each policy spoils one field. Infinity and NaN stand apart from 0.5 because neither is less
  // than 1, so a plain lower limit would let them through.
  const api::RecoveryPolicy invalid[] = {
      {.MaxAttempts = -1},
      {.InitialDelay = -1ms},
      {.MaxDelay = -1ms},
      {.Backoff = 0.5},
      {.Backoff = std::numeric_limits<double>::infinity()},
      {.Backoff = std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& policy : invalid)
    EXPECT_THROW(client->SetRecoveryPolicy(policy), std::invalid_argument);
  // A refused policy changes nothing: the default of three attempts is still in force.
  EXPECT_EQ(client->Recovery().MaxAttempts, 3);
  // Zero is valid, unlike -1, and means no limit, which the endless recoveries below rely on.
  client->SetRecoveryPolicy({.MaxAttempts = 0, .InitialDelay = 1s});
  EXPECT_EQ(client->Recovery().MaxAttempts, 0);
  EXPECT_EQ(client->Recovery().InitialDelay, 1s);
}

// ---------------------------------------------------------------- cancelling a recovery

// A recovery on a library thread that retries until it is cancelled; each
// case ends it from the application's thread in another way.
class CancelledRecovery : public Recovery {
 protected:
  void StartEndlessRecovery(std::chrono::milliseconds pause,
                            std::function<void(FakeChannel&)> registration) {
    UseFakeChannels([registration](FakeChannel& channel, int index) {
      // ch1 is left alone, as Connect has to succeed before there is anything to recover.
      if (index >= 2 && registration)
        registration(channel);
    });
    // First and longest delay are equal, so the pause stays the same however often the attempt is
    // repeated.
    client->SetRecoveryPolicy({.MaxAttempts = 0, .InitialDelay = pause, .MaxDelay = pause});
    Connect();
    // Fault() does not return until the recovery ends, so it would block the test if it were
    // called directly.
    recovering = std::thread([ch = Channel(1)] { ch->Fault(); });
  }
  // Waits (30 s at most) for the journal to show the line.
  bool Seen(const std::string& line) {
    // A steady clock, so that a change of the system time cannot stretch or cut the wait.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : journal->Lines())
        if (l == line)
          return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Ends the recovery with the operation and returns how long that took.
  template <class Operation>
  std::chrono::steady_clock::duration Cancel(Operation&& operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    // Taken before the join, so it measures how long the application's own call was held up.
    const auto took = std::chrono::steady_clock::now() - start;
    recovering.join();
    return took;
  }
  ~CancelledRecovery() override {
    // For a test that stopped at a failed ASSERT before Cancel: destroying a thread that was not
    // joined would end the whole process.
    if (recovering.joinable())
      recovering.join();
  }
  std::thread recovering;
};

auto Refused() {
  return [](FakeChannel& channel) {
    channel.onRegister = [](const auto&, const auto&, const auto&, const auto&) {
      throw CommunicationFailure();
    };
  };
}

TEST_F(CancelledRecovery, DisposeEndsAPauseAndDisconnects) {
  // The pause is far longer than the 10 s allowed below, so finishing in time is only possible if
  // Dispose interrupts it.
  StartEndlessRecovery(60s, Refused());
  // Makes sure the first attempt has begun; otherwise Dispose might come before the recovery and
  // the count of one attempt below would not hold.
  ASSERT_TRUE(Seen("RegisterClient ch2"));

  EXPECT_LT(Cancel([&] { client->Dispose(); }), 10s);

  // A cancelled recovery is no failed one, so the application that ended it is not told that the
  // connection failed.
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal()) << "disconnected, as the application asked";
  EXPECT_THAT(log.Records().back().message, HasSubstr("cancelled after 1 attempt"));
  // ch2 was kept after its failed attempt. The disconnection unregisters over the temporary ch3
  // and aborts ch2 last.
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1", "RegisterClient ch2",
                                            "UnRegisterClient ch3", "Abort ch3", "Abort ch2"));
}

TEST_F(CancelledRecovery, DisconnectAbortsTheAttemptInFlight) {
  // Each attempt hangs until its channel is aborted, as against a frozen server.
  StartEndlessRecovery(0ms, [](FakeChannel& channel) {
    channel.onRegister = [&channel](const auto&, const auto&, const auto&, const auto&) {
      const auto end = std::chrono::steady_clock::now() + 60s;
      // Aborting the channel is what ends this wait; the 60 s only keep a broken cancellation from
      // hanging the test for ever.
      while (channel.State() != api::CommunicationState::Closed &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      throw CommunicationFailure();
    };
  });
  ASSERT_TRUE(Seen("RegisterClient ch2"));

  bool disconnected = false;
  // Well below those 60 s, so the call must have aborted the attempt and not waited for it.
  EXPECT_LT(Cancel([&] { disconnected = client->DisconnectFromServer(); }), 10s);

  EXPECT_TRUE(disconnected);
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->Terminal());
  // ch2 appears twice: the first abort breaks the hanging registration, and the second comes when
  // the disconnection drops the channel still kept.
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1", "RegisterClient ch2", "Abort ch2",
                                            "UnRegisterClient ch3", "Abort ch3", "Abort ch2"));
}

TEST_F(CancelledRecovery, ConnectTakesOverFromARecoveryThatRetriesForEver) {
  StartEndlessRecovery(5ms, Refused());
  // ch4 is the third attempt, so the recovery is known to be repeating when the application steps
  // in.
  ASSERT_TRUE(Seen("RegisterClient ch4"));

  // the application connects again; the next channel answers
  client->SetChannelFactory(
      [this](const std::string&, std::int32_t, std::shared_ptr<W::IAPIServiceCallback> callback) {
        auto channel = std::make_shared<FakeChannel>("new", journal, std::move(callback));
        // The factory can be called from the recovering thread too, so the shared list is changed
        // only under its lock.
        std::lock_guard lock(channelsMutex);
        channels.push_back(channel);
        return channel;
      });
  bool connected = false;
  // The new connection does not have to wait for a recovery that would never end by itself; it
  // cancels it and registers.
  EXPECT_LT(Cancel([&] { connected = client->ConnectToServer("d"); }), 10s);

  EXPECT_TRUE(connected);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(failed, 0);
  // Only the last line is compared, as the number of refused attempts before it depends on timing.
  // It shows that the old recovery registered nothing afterwards.
  EXPECT_EQ(journal->Lines().back(), "RegisterClient new");
}

TEST_F(Recovery, ADestroyedClientAbortsItsChannelAndIgnoresLaterNotices) {
  UseFakeChannels();
  Connect();
  // The test keeps the channel and the dispatcher alive beyond the client, as a library thread
  // might, to send them notices afterwards.
  const auto channel = Channel(1);
  const auto dispatcher = Dispatcher();
  const std::weak_ptr<api::APIClient> weak = client;
  client.reset();
  // If the channel or the dispatcher held the client strongly, it would still exist here.
  ASSERT_TRUE(weak.expired());
  EXPECT_THAT(journal->Lines(), ElementsAre("Abort ch1"));  // not unregistered

  // These notices come from objects whose former listener is gone; a subscription left behind
  // would call into freed memory.
  channel->Fault();
  dispatcher->DoServerStopping("server");
  dispatcher->DoOperatorCancelShutDown("server", false);
  EXPECT_EQ(ChannelCount(), 1u);
  // Both counts are zero because the client removed its handlers itself, not because the notices
  // happened to have no effect.
  EXPECT_EQ(dispatcher->ServerStopping.SubscriberCount(), 0u);
  EXPECT_EQ(channel->Faulted.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace tessel::test::client
