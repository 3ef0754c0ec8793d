/*
 * Puts a PLC manager between a mocked IO service and a real callback dispatcher and checks which
 * card it hands out after each step. GetSetting fetches a setting from the mock and also
 * subscribes the manager to the dispatcher, so a push has an effect only after that call. A push
 * with a setting makes the manager swap in a new card and raise SettingChanged, which the fixture
 * records. Cards are compared by address, because an earlier card has to stay usable with its own
 * values after a swap. The parameterized suite at the end repeats the fetch with failing answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlcTestSupport.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/plc/PLCManager.hpp"

namespace tessel::test::plc {
namespace {

using ::testing::_;
using ::testing::Return;

// Input 8 and output 16 differ from each other and from the default 0, so lengths that were
// swapped or not taken over show in the assertions.
std::shared_ptr<IO::PLCSetting> EthernetIPSetting() {
  auto s = std::make_shared<IO::PLCSetting>();
  s->SetPLCType(IO::enumPLCType::EthernetIP);
  s->SetIsEnabled(true);
  s->SetIsAppModeEnabled(true);
  s->SetInputCyclicLength(8);
  s->SetOutputCyclicLength(16);
  return s;
}

// Takes a reference, so the caller must already know that the manager has a card; after Dispose it
// has none.
void ExpectDefault(const api::CommonPLCCard& card) {
  EXPECT_EQ(card.PLCType(), IO::enumPLCType::UnknownType);
  EXPECT_FALSE(card.IsEnabled());
  EXPECT_FALSE(card.IsAppModeEnabled());
  EXPECT_EQ(card.InputCyclicLength(), 0);
  EXPECT_EQ(card.OutputCyclicLength(), 0);
}

class PLCManagerTest : public ::testing::Test {
 protected:
  // The override and the mock are set before any test body runs, so the manager's requests go to
  // the mock from the first one on.
  PLCManagerTest() {
    manager->SetUnitTestFlag(true);
    manager->SetMockAPIService(mock);
    events = manager->SettingChanged.Subscribe([this](api::PLCManager& sender, const auto& e) {
      EXPECT_EQ(&sender, manager.get());
      // Handlers run on the thread that pushes, and several can run at once in the threaded test,
      // so appending to the vector needs the lock.
      std::lock_guard lock(receivedMutex);
      received.push_back(e);
    });
  }

  // Returns a copy taken under the lock, so the caller can look through it without holding the
  // mutex. Tests that push from their own thread alone may read the vector directly.
  std::vector<std::shared_ptr<const api::Events::PLCSettingEventArgs>> Received() {
    std::lock_guard lock(receivedMutex);
    return received;
  }

  // A successful GetSetting answered with the EtherNet/IP setting.
  void Configure() {
    // The ID has to match the one given to the manager's constructor. One call is allowed for each
    // Configure, so a repeated fetch needs an expectation of its own.
    EXPECT_CALL(*mock, GetPLCCardSettingFromServer(OptionalString("client-7")))
        .WillOnce(Return(EthernetIPSetting()));
    manager->GetSetting();
  }

  // With StrictMock a call nobody expected fails the test, so the tests also show that a push
  // triggers no fetch of its own.
  std::shared_ptr<MockAPIServiceIO> mock =
      std::make_shared<::testing::StrictMock<MockAPIServiceIO>>();
  std::shared_ptr<api::ClientNotify> notify = std::make_shared<api::ClientNotify>();
  // Must stay below notify: members are initialized in declaration order, and the constructor
  // takes the dispatcher.
  std::shared_ptr<api::PLCManager> manager =
      std::make_shared<api::PLCManager>("10.0.0.5", 19001, "client-7", notify);
  std::mutex receivedMutex;
  std::vector<std::shared_ptr<const api::Events::PLCSettingEventArgs>> received;
  // Declared after the mutex, the vector and the manager, so the token is destroyed before the
  // objects its handler uses.
  api::Events::Subscription events;
  LogCapture log;
};

TEST_F(PLCManagerTest, BeforeGetSettingTheCardHoldsTheDefaultSetting) {
  ASSERT_TRUE(manager->PLCCard());
  ExpectDefault(*manager->PLCCard());
  // Zero subscribers here and one after a fetch show that GetSetting makes the subscription, not
  // the constructor.
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 0u);
}

TEST_F(PLCManagerTest, GetSettingBuildsACardOnTheServersSettingWithoutOverride) {
  const auto before = manager->PLCCard();
  Configure();
  const auto card = manager->PLCCard();
  ASSERT_TRUE(card);
  EXPECT_NE(card, before);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::EthernetIP);
  EXPECT_TRUE(card->IsEnabled());
  EXPECT_TRUE(card->IsAppModeEnabled());
  EXPECT_EQ(card->InputCyclicLength(), 8);
  EXPECT_EQ(card->OutputCyclicLength(), 16);
  // The card comes without the override, so a test that sends requests through a card must give it
  // the flag and the mock itself.
  EXPECT_FALSE(card->UnitTestFlag());
  EXPECT_FALSE(card->MockAPIService());
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 1u);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(PLCManagerTest, APushReplacesTheCardAndTheOldOneKeepsItsValues) {
  Configure();
  const auto old = manager->PLCCard();
  // The push carries the weighing service's types, while the card below answers with the IO
  // service's enum, so the setting is converted on its way.
  PushPLCSetting(*notify, false, false, W::enumPLCType::DeviceNet, 2, 3);

  const auto card = manager->PLCCard();
  ASSERT_NE(card, old);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::DeviceNet);
  EXPECT_FALSE(card->IsEnabled());
  EXPECT_EQ(card->InputCyclicLength(), 2);
  EXPECT_EQ(card->OutputCyclicLength(), 3);
  EXPECT_EQ(old->PLCType(), IO::enumPLCType::EthernetIP);
  EXPECT_EQ(old->OutputCyclicLength(), 16);

  ASSERT_EQ(received.size(), 1u);
  const auto& setting = received.front()->Setting();
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->PLCType(), IO::enumPLCType::DeviceNet);
  // The length goes from 2 to 40 through the event's object and the card reports 40. A handler
  // that changes the setting therefore changes the manager's current card.
  setting->SetInputCyclicLength(40);  // the very object the new card reads
  EXPECT_EQ(card->InputCyclicLength(), 40);

  // Second push: a card obtained before it still works and reads its own values.
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 5, 6);
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::ControlNet);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::DeviceNet);
  EXPECT_EQ(received.size(), 2u);
}

// Configure comes first so that the manager is subscribed; otherwise the null setting would not
// reach it and the test would prove nothing.
TEST_F(PLCManagerTest, APushWithoutASettingChangesNothing) {
  Configure();
  const auto card = manager->PLCCard();
  notify->DoPLCSettingChanged(nullptr);
  EXPECT_EQ(manager->PLCCard(), card);
  EXPECT_TRUE(received.empty());
}

// The exchange succeeded: nothing to log, the default card stays, and the
// next push brings the setting.
TEST_F(PLCManagerTest, AnAnswerWithoutASettingKeepsTheDefaultCardAndFollowsPushes) {
  const auto before = manager->PLCCard();
  EXPECT_CALL(*mock, GetPLCCardSettingFromServer(_)).WillOnce(Return(nullptr));
  EXPECT_TRUE(manager->GetSetting());
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(manager->PLCCard(), before);
  ExpectDefault(*manager->PLCCard());
  // The manager subscribes even though no setting came back, and this lets the push below replace
  // the default card.
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 1u);
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::ControlNet);
  EXPECT_EQ(Received().size(), 1u);
}

// The cards do not get the manager's service override, but its binding.
TEST_F(PLCManagerTest, TheCardsGetTheManagersBinding) {
  // The same pointer must turn up in the card built by the fetch and in the one built by the push,
  // so the binding is shared, not copied.
  auto binding = std::make_shared<const api::NetTcpBinding>();
  manager->SetChannelBinding(binding);
  Configure();
  EXPECT_EQ(manager->PLCCard()->ChannelBinding(), binding);
  EXPECT_FALSE(manager->PLCCard()->UnitTestFlag());
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  EXPECT_EQ(manager->PLCCard()->ChannelBinding(), binding);
}

TEST_F(PLCManagerTest, DisposeDropsCardAndSubscriptionAndKeepsSettingChangedSubscribers) {
  Configure();
  const auto card = manager->PLCCard();
  manager->Dispose();
  EXPECT_FALSE(manager->PLCCard());
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 0u);
  // The one subscriber left is the fixture's own handler, so an empty list after the push means
  // that no event was raised, not that nobody listened.
  EXPECT_EQ(manager->SettingChanged.SubscriberCount(), 1u);
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  EXPECT_FALSE(manager->PLCCard());
  EXPECT_TRUE(received.empty());
  manager->Dispose();  // a second time changes nothing
  EXPECT_FALSE(manager->PLCCard());
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::EthernetIP);  // still readable
}

TEST_F(PLCManagerTest, DestroyingTheManagerUnsubscribesFromTheDispatcher) {
  Configure();
  const auto card = manager->PLCCard();
  // The token belongs to an event inside the manager, so it is given up while the manager still
  // exists.
  events.Reset();
  manager.reset();
  // The count drops although the test still holds a card, so neither the card nor the subscription
  // keeps the manager alive.
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 0u);
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::EthernetIP);
}

TEST_F(PLCManagerTest, WithoutDispatcherGetSettingStillBuildsTheCard) {
  // The fixture prepared only its own manager, so this one needs the flag and the mock set again.
  auto alone = std::make_shared<api::PLCManager>("10.0.0.5", 19001, "client-7", nullptr);
  alone->SetUnitTestFlag(true);
  alone->SetMockAPIService(mock);
  EXPECT_CALL(*mock, GetPLCCardSettingFromServer(_)).WillOnce(Return(EthernetIPSetting()));
  alone->GetSetting();
  EXPECT_EQ(alone->PLCCard()->PLCType(), IO::enumPLCType::EthernetIP);
}

TEST_F(PLCManagerTest, GettingTheSettingTwiceKeepsOneSubscription) {
  Configure();
  Configure();
  EXPECT_EQ(notify->PLCSettingChanged.SubscriberCount(), 1u);
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  // A second subscription would turn the single push into two events.
  EXPECT_EQ(received.size(), 1u);
}

// Pushes on several threads while application threads use the cards; run
// under ThreadSanitizer this shows the card swap is free of data races.
TEST_F(PLCManagerTest, PushesAndApplicationCallsAtOnce) {
  Configure();
  EXPECT_CALL(*mock, CyclicOutputData(_, _))
      .WillRepeatedly(Return(IO::enumPLCOperationResult::PLC_SUCCESSFULLY));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Three threads with 200 pushes each give the 600 events expected at the end.
      for (std::int32_t i = 0; i < 200; ++i)
        PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, t, i);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // The local pointer keeps this card alive while the pushing threads replace it in the
        // manager.
        if (auto card = manager->PLCCard()) {
          card->SetUnitTestFlag(true);
          card->SetMockAPIService(mock);
          EXPECT_EQ(card->CyclicOutputData(std::make_shared<std::vector<std::uint8_t>>(1, 1)),
                    IO::enumPLCOperationResult::PLC_SUCCESSFULLY);
          EXPECT_GE(card->OutputCyclicLength(), 0);
        }
      }
    });
  }
  // The pushing threads, at indexes 0 to 2, are joined first. The other two loop until stop is
  // set, so joining them before that would hang.
  for (int t = 0; t < 3; ++t)
    threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t)
    threads[t].join();
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::ControlNet);
  EXPECT_EQ(Received().size(), 600u);
}

struct FetchRung {
  Failure failure;
  Level level;
  friend void PrintTo(const FetchRung& row, std::ostream* os) { PrintTo(row.failure, os); }
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
class ManagerLadderTest : public PLCManagerTest, public ::testing::WithParamInterface<FetchRung> {};

// After every rung the manager keeps its default card, and still follows the
// pushes: the next one replaces the card.
TEST_P(ManagerLadderTest, AFailedFetchLogsOnceAndKeepsTheDefaultCard) {
  const FetchRung& rung = GetParam();
  const auto before = manager->PLCCard();
  EXPECT_CALL(*mock, GetPLCCardSettingFromServer(_))
      .WillOnce([&](const auto&) -> std::shared_ptr<IO::PLCSetting> {
        // This throws in each row. If it returned, the fetch would succeed and the check for false
        // below would fail.
        rung.failure.raise();
        return EthernetIPSetting();
      });
  EXPECT_FALSE(manager->GetSetting());
  ExpectOneRecord(log, rung.level, rung.failure.messagePart);
  EXPECT_EQ(manager->PLCCard(), before);
  ExpectDefault(*manager->PLCCard());
  PushPLCSetting(*notify, true, true, W::enumPLCType::ControlNet, 1, 1);
  EXPECT_NE(manager->PLCCard(), before);
  EXPECT_EQ(manager->PLCCard()->PLCType(), IO::enumPLCType::ControlNet);
  EXPECT_EQ(Received().size(), 1u);
}

// Undeclared replaces the expected text with the one for any other fault, so those rows share both
// text and level with Untyped. The failure names become test names, so they must be unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Rungs, ManagerLadderTest,
                         ::testing::Values(FetchRung{ConnectIsIllegal(), Level::Warning},
                                           FetchRung{ServiceUnavailable(), Level::Warning},
                                           FetchRung{Undeclared(SDServerNotConnected()),
                                                     Level::Error},
                                           FetchRung{Undeclared(Argument()), Level::Error},
                                           FetchRung{Untyped(), Level::Error},
                                           FetchRung{Communication(), Level::Warning},
                                           FetchRung{Timeout(), Level::Warning},
                                           FetchRung{OtherError(), Level::Warning}),
                         [](const auto& row) { return row.param.failure.name; });

}  // namespace
}  // namespace tessel::test::plc
