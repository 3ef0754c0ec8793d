// The discrete IO manager: building the boards from the setting, lookups,
// push routing, the edge-reset setting, the catch ladder, Dispose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "io/IOTestSupport.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientNotify.hpp"

namespace tessel::test {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using Args = api::Events::IOStatusEventArgs;
using SettingPtr = std::shared_ptr<IO::IOSetting>;

// A setting listing the given slots per board type (a null list stays null).
SettingPtr Setting(
    std::vector<std::pair<BoardType, std::shared_ptr<api::List<std::uint8_t>>>> devices,
    bool rising = false, bool falling = false) {
  auto setting = std::make_shared<IO::IOSetting>();
  auto map =
      std::make_shared<api::Dictionary<BoardType, std::shared_ptr<api::List<std::uint8_t>>>>();
  // The pointers go into the map as they are, so a null list stays a listed board type without
  // slots. An empty `devices` gives an empty map, which is not the same as a setting without one.
  for (auto& [type, slots] : devices)
    map->Set(type, slots);
  setting->SetIODevices(map);
  setting->SetAutoResetRisingEdgeEvents(rising);
  setting->SetAutoResetFallingEdgeEvents(falling);
  return setting;
}

std::shared_ptr<api::List<std::uint8_t>> Slots(std::initializer_list<std::uint8_t> slots) {
  return std::make_shared<api::List<std::uint8_t>>(slots);
}

// A push of board statuses, in the order given.
std::shared_ptr<const Args> Push(
    std::vector<std::pair<BoardType, std::vector<std::pair<std::uint8_t, StatusPtr>>>> entries) {
  auto map = std::make_shared<IO::IOStatusMap>();
  for (auto& [type, slots] : entries) {
    auto slotMap = std::make_shared<IO::SlotStatusMap>();
    for (auto& [slot, status] : slots)
      slotMap->Set(slot, status);
    map->Set(type, slotMap);
  }
  // The argument is const because the boards' router and all subscribers of the push share this
  // one object.
  return std::make_shared<const Args>(map);
}

// Gives each test its own mock, dispatcher and manager. The manager talks to the mock for requests
// and listens to the dispatcher for pushes, so a test drives one side with Configure and the other
// with DeliverPush. The mock is strict: a request the test did not announce fails it.
class IOManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<api::DiscreteIOManager> MakeManager(
      std::shared_ptr<api::ClientNotify> dispatcher) {
    auto m =
        std::make_shared<api::DiscreteIOManager>("host", 19001, "client-1", std::move(dispatcher));
    // The flag and the mock together send requests to the mock instead of opening a channel to the
    // host. Both have to be set before the first request.
    m->SetUnitTestFlag(true);
    m->SetMockAPIService(mock);
    return m;
  }
  // Reads the setting (slots 1 and 2 local, 3 remote unless given otherwise).
  void Configure(SettingPtr setting = nullptr) {
    if (!setting)
      setting = Setting({{BoardType::LocalIO, Slots({1, 2})}, {BoardType::RemoteIO, Slots({3})}});
    // Each call adds an expectation for exactly one read with the client's identity, so a test may
    // configure the manager again to force a rebuild.
    EXPECT_CALL(*mock, GetIOSetting(OptionalString("client-1"))).WillOnce(Return(setting));
    ASSERT_EQ(manager->GetAllSettingFromServer(), setting);
  }
  // Raises the dispatcher's event on the calling thread. All handlers have run when this returns,
  // so a test can check the results at once, and an exception from a handler comes out here.
  void DeliverPush(const std::shared_ptr<const Args>& e) {
    notify->NewIOStatusReached.Raise(*notify, e);
  }

  // The order of these members matters: they are initialized from top to bottom, and building the
  // manager uses both the mock and the dispatcher.
  std::shared_ptr<StrictMock<MockAPIServiceIO>> mock =
      std::make_shared<StrictMock<MockAPIServiceIO>>();
  std::shared_ptr<api::ClientNotify> notify = std::make_shared<api::ClientNotify>();
  std::shared_ptr<api::DiscreteIOManager> manager = MakeManager(notify);
  EventRecorder events;
  LogCapture log;
};

// --- building the boards ---------------------------------------------------

TEST_F(IOManagerTest, TheConstructorSendsAndSubscribesNothing) {
  // The maps exist from the start, only without entries, so callers can go through them before any
  // read.
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());
  // The manager subscribes when it first reads the setting, not when it is built.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 0u);
}

TEST_F(IOManagerTest, BuildsOneBoardPerListedSlot) {
  Configure();
  EXPECT_EQ(Keys(*manager->LocalIOBoards()), (std::vector<int>{1, 2}));
  EXPECT_EQ(Keys(*manager->RemoteIOBoards()), (std::vector<int>{3}));
  // Slot 3 is listed for the remote type only. Lookups go by type and slot, so the local one finds
  // nothing and returns null.
  EXPECT_EQ(manager->LocalIOBoard(3), nullptr);
  ASSERT_NE(manager->RemoteIOBoard(3), nullptr);
  // The lookup and the map lead to the same board object, so state set through one is seen through
  // the other.
  EXPECT_EQ(manager->RemoteIOBoard(3), *manager->RemoteIOBoards()->Find(3));
  EXPECT_EQ(manager->RemoteIOBoard(3)->SlotNo(), 3);
  // The highest output port follows from the board type: 6 on a remote board, 4 on a local one.
  EXPECT_EQ(manager->RemoteIOBoard(3)->MaxOutputPort(), 6);
  EXPECT_EQ(manager->LocalIOBoard(2)->MaxOutputPort(), 4);
  for (const auto& [slot, board] : *manager->LocalIOBoards())
    EXPECT_FALSE(board->IsAvailable());
  // A new board has no status yet and counts as unavailable until one is set or pushed.
  EXPECT_FALSE(manager->RemoteIOBoard(3)->IsAvailable());
  // Three boards but one subscription: the manager listens for all of them and passes each status
  // on.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);

  // The boards carry the manager's override and the client's identity.
  EXPECT_CALL(*mock, GetOutputStatus(OptionalString("client-1"), BoardType::RemoteIO, 3, 6))
      .WillOnce(Return(Level::High));
  EXPECT_EQ(manager->RemoteIOBoard(3)->GetOutputIOStatusFromServer(6), Level::High);
}

TEST_F(IOManagerTest, BoardsFollowTheListOrder) {
  Configure(Setting({{BoardType::LocalIO, Slots({5, 1, 3})}}));
  // The boards keep the order of the slot list and are not sorted by number.
  EXPECT_EQ(Keys(*manager->LocalIOBoards()), (std::vector<int>{5, 1, 3}));
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());  // no RemoteIO entry
}

// A slot listed twice gets one board; a board type without a slot list, and a
// setting without IODevices, give no boards; the setting is cached as sent
// and pushes still reach the manager's subscribers.
TEST_F(IOManagerTest, IncompleteOrRepeatedDeviceListsAreHandled) {
  Configure(Setting({{BoardType::LocalIO, Slots({1, 2, 1})}, {BoardType::RemoteIO, nullptr}}));
  // The list 1, 2, 1 gives two boards, and the repeated slot stays at its first place.
  EXPECT_EQ(Keys(*manager->LocalIOBoards()), (std::vector<int>{1, 2}));
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());

  // The second read replaces the boards of the first, so this setting must leave both maps empty.
  auto bare = std::make_shared<IO::IOSetting>();  // IODevices absent
  bare->SetAutoResetRisingEdgeEvents(false);
  Configure(bare);
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());
  // Without a cached setting this would read true, so false shows that the incomplete setting was
  // stored all the same.
  EXPECT_FALSE(manager->AutoResetRisingEdgeEvents());
  events.Watch(*manager);
  DeliverPush(Push({}));
  EXPECT_EQ(events.Count(), 1u);
}

TEST_F(IOManagerTest, TheBoardsGetTheManagersBinding) {
  auto binding = std::make_shared<const api::NetTcpBinding>();
  // The binding is set before the read because the read builds the boards, which must then hold
  // this same object.
  manager->SetChannelBinding(binding);
  Configure();
  EXPECT_EQ(manager->LocalIOBoard(1)->ChannelBinding(), binding);
  EXPECT_EQ(manager->RemoteIOBoard(3)->ChannelBinding(), binding);
}

// A board handler that throws keeps the push from neither the other boards
// nor the manager's event; its exception then reaches the push's deliverer.
TEST_F(IOManagerTest, AThrowingBoardHandlerLosesNoEventOfThePush) {
  Configure();
  // Board 2 is the one served after the throwing board 1, so its event is the one that would get
  // lost.
  events.Watch(*manager->LocalIOBoard(2));
  auto thrower = manager->LocalIOBoard(1)->OutputPortStatusChanged.Subscribe(
      [](api::IOBoard&, const auto&) { throw std::runtime_error("handler failed"); });
  events.Watch(*manager);
  // Port 1 goes from Invalid to High on both boards, so each has an event to raise. The exception
  // of the first is held back until the second board and the manager's subscribers are served.
  EXPECT_THROW(DeliverPush(Push({{BoardType::LocalIO,
                                  {{1, Status(true, {}, {{1, Level::High}})},
                                   {2, Status(true, {}, {{1, Level::High}})}}}})),
               std::runtime_error);
  const auto seen = events.Events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].slot, 2);
  EXPECT_EQ(seen[1].what, "manager");
}

TEST_F(IOManagerTest, ARebuildDisposesTheOldLocalBoards) {
  Configure();
  // The old boards and the old map are kept here so that their state can still be looked at after
  // the manager has let go of them.
  const auto oldLocal = manager->LocalIOBoard(1);
  const auto oldRemote = manager->RemoteIOBoard(3);
  const auto oldMap = manager->LocalIOBoards();
  oldLocal->SetIOStatus(Status(true, {}, {{1, Level::High}}));
  oldRemote->SetIOStatus(Status(true, {}, {{1, Level::High}}));

  Configure();
  EXPECT_NE(manager->LocalIOBoard(1), oldLocal);
  EXPECT_NE(manager->RemoteIOBoard(3), oldRemote);
  // Disposing a local board drops its status: it reads as unavailable and its output as Invalid
  // again.
  EXPECT_FALSE(oldLocal->IsAvailable());
  EXPECT_EQ(oldLocal->OutputStatus(1), Level::Invalid);
  // The old remote board is replaced too, but not disposed, and keeps the last status it was
  // given.
  EXPECT_TRUE(oldRemote->IsAvailable());
  EXPECT_EQ(oldMap->size(), 2u);  // a map handed out earlier is a snapshot
  // The rebuild must not add a second subscription, or each push would be handled twice.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
}

TEST_F(IOManagerTest, WithoutADispatcherTheBoardsAreBuiltAllTheSame) {
  // Replaces the fixture's manager by one without a dispatcher. There is nothing to subscribe to,
  // and both the build and Dispose must cope with that.
  manager = MakeManager(nullptr);
  Configure();
  EXPECT_EQ(manager->LocalIOBoards()->size(), 2u);
  manager->Dispose();
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
}

// --- the catch ladder ------------------------------------------------------

struct ManagerOperation {
  const char* name;
  void (*expect)(StrictMock<MockAPIServiceIO>&, std::exception_ptr);
  void (*runAndCheck)(api::DiscreteIOManager&);
};

const ManagerOperation kManagerOperations[] = {
    {"GetAllSettingFromServer",
     [](auto& m, auto f) { EXPECT_CALL(m, GetIOSetting(_)).WillOnce(Throw<SettingPtr>(f)); },
     [](api::DiscreteIOManager& mgr) { EXPECT_EQ(mgr.GetAllSettingFromServer(), nullptr); }},
    {"SetNeedIOStatus",
     [](auto& m, auto f) { EXPECT_CALL(m, SetNeedIOStatus(_, true)).WillOnce(Throw<bool>(f)); },
     [](api::DiscreteIOManager& mgr) { EXPECT_FALSE(mgr.SetNeedIOStatus(true)); }},
    {"SetAutoResetEdgeEventBehavior",
     [](auto& m, auto f) {
       EXPECT_CALL(m, SetAutoResetEdgeEventBehavior(_, false, false)).WillOnce(Throw<bool>(f));
     },
     [](api::DiscreteIOManager& mgr) {
       // The failed request returns false. No setting is cached in this test, so both flags go on
       // reading true.
       EXPECT_FALSE(mgr.SetAutoResetEdgeEventBehavior(false, false));
       EXPECT_TRUE(mgr.AutoResetRisingEdgeEvents());
       EXPECT_TRUE(mgr.AutoResetFallingEdgeEvents());
     }},
};

// The failures each request is run against. The typed fault in this list is not one the manager
// treats separately, so its row expects the general text about a fault.
const FailureCase kManagerFailures[] = {
    kConnectIsIllegal,
    kAPIServiceIsUnavailable,
    {"UndeclaredTypedFault",
     [] { return Make(TypedFault<IO::SDServerNotConnectedExceptionFault>()); }, 1,
     "answered with a fault"},
    kUntypedFault,
    kCommunication,
    kTimeout,
    kOtherError,
};

// The second parameter is a row number in the failure table, not the failure itself.
class IOManagerLadder : public ::testing::TestWithParam<std::tuple<ManagerOperation, int>> {};

TEST_P(IOManagerLadder, EachRungLogsOnceAndYieldsTheNeutralResult) {
  const auto& [op, row] = GetParam();
  const FailureCase& failure = kManagerFailures[row];
  auto mock = std::make_shared<StrictMock<MockAPIServiceIO>>();
  // This suite does not use the fixture above, so it sets up its own manager, here without a
  // dispatcher because no push is involved.
  auto manager = std::make_shared<api::DiscreteIOManager>("host", 19001, "client-1", nullptr);
  manager->SetUnitTestFlag(true);
  manager->SetMockAPIService(mock);
  LogCapture log;
  // The exception is made once and kept, so the log check gets the same object that the mock
  // throws.
  const auto thrown = failure.make();
  op.expect(*mock, thrown);

  op.runAndCheck(*manager);

  ExpectRungRecord(log, failure, thrown, op.name);
}

// Combines 3 requests with 7 failures into 21 tests, named after both, as in
// SetNeedIOStatus_UndeclaredTypedFault.
INSTANTIATE_TEST_SUITE_P(
    AllRungs, IOManagerLadder,
    ::testing::Combine(::testing::ValuesIn(kManagerOperations),
                       ::testing::Range(0, static_cast<int>(std::size(kManagerFailures)))),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + "_" +
             kManagerFailures[std::get<1>(p.param)].name;
    });

// A failed read leaves the manager cleared: no boards, no subscription, no
// event for a later push; the setting read before stays cached.
// No boards, the earlier setting, and the manager still follows the pushes.
TEST_F(IOManagerTest, AFailedReadLeavesTheManagerWithoutBoardsButSubscribed) {
  // The flags false and true differ from the pair true and true that is read without a setting.
  // The checks at the end can therefore tell that the earlier setting is still cached.
  Configure(Setting({{BoardType::LocalIO, Slots({1})}}, false, true));
  const auto oldBoard = manager->LocalIOBoard(1);
  events.Watch(*manager);
  // The boards are cleared although this read fails, so a failed read does not leave the old
  // boards in use.
  EXPECT_CALL(*mock, GetIOSetting(_)).WillOnce(Throw<SettingPtr>(Make(TimeoutFailure())));
  EXPECT_EQ(manager->GetAllSettingFromServer(), nullptr);
  EXPECT_EQ(log.OnlyLevel(), 2);
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());
  // The subscription survives the failure, and so the push below still reaches the manager's own
  // subscribers.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
  DeliverPush(Push({{BoardType::LocalIO, {{1, Status(true, {}, {{1, Level::High}})}}}}));
  EXPECT_EQ(events.Count(), 1u);          // the manager's own event only
  EXPECT_FALSE(oldBoard->IsAvailable());  // disposed by the clearing
  EXPECT_FALSE(manager->AutoResetRisingEdgeEvents());
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());
}

TEST_F(IOManagerTest, AnAbsentSettingLeavesTheManagerWithoutBoardsButSubscribed) {
  // A null answer is a regular reply and not a failure: the caller gets null and nothing is
  // logged.
  EXPECT_CALL(*mock, GetIOSetting(_)).WillOnce(Return(nullptr));
  EXPECT_EQ(manager->GetAllSettingFromServer(), nullptr);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
  // A later fill builds the boards; the subscription stays single.
  EXPECT_CALL(*mock, GetIOSetting(_)).WillOnce(Return(Setting({{BoardType::LocalIO, Slots({1})}})));
  ASSERT_TRUE(manager->GetAllSettingFromServer());
  EXPECT_NE(manager->LocalIOBoard(1), nullptr);
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
}

// Without the flag and the mock, the manager needs a real channel, which this host name cannot
// give. That failure lies outside the handling tested above: it is thrown to the caller and not
// logged.
TEST_F(IOManagerTest, AFailureToObtainTheChannelReachesTheCaller) {
  auto real =
      std::make_shared<api::DiscreteIOManager>("not a host name", 19001, "client-1", notify);
  EXPECT_ANY_THROW((void)real->SetNeedIOStatus(true));
  EXPECT_EQ(log.Count(), 0u);
}

// --- settings requests -----------------------------------------------------

TEST_F(IOManagerTest, SetNeedIOStatusPassesFlagAndAnswer) {
  // The service's answer is returned as it is. A false can therefore mean a refusal here, while a
  // failed request gives false as well.
  EXPECT_CALL(*mock, SetNeedIOStatus(OptionalString("client-1"), true)).WillOnce(Return(true));
  EXPECT_CALL(*mock, SetNeedIOStatus(OptionalString("client-1"), false)).WillOnce(Return(false));
  EXPECT_TRUE(manager->SetNeedIOStatus(true));
  EXPECT_FALSE(manager->SetNeedIOStatus(false));
}

TEST_F(IOManagerTest, AutoResetFollowsTheCachedSetting) {
  // No setting cached: both read true; an accepted change is not stored.
  EXPECT_TRUE(manager->AutoResetRisingEdgeEvents());
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());
  // The service accepts the change, but there is no cached setting to note it in, so the flags
  // keep reading true.
  EXPECT_CALL(*mock, SetAutoResetEdgeEventBehavior(OptionalString("client-1"), false, false))
      .WillOnce(Return(true));
  EXPECT_TRUE(manager->SetAutoResetEdgeEventBehavior(false, false));
  EXPECT_TRUE(manager->AutoResetRisingEdgeEvents());

  const auto setting = Setting({{BoardType::LocalIO, Slots({1})}}, true, false);
  Configure(setting);
  EXPECT_TRUE(manager->AutoResetRisingEdgeEvents());
  EXPECT_FALSE(manager->AutoResetFallingEdgeEvents());

  // Two answers are prepared for the same request: the first is used by the next call, the second
  // by the one after Dispose.
  EXPECT_CALL(*mock, SetAutoResetEdgeEventBehavior(_, false, true))
      .WillOnce(Return(true))
      .WillOnce(Return(true));
  EXPECT_TRUE(manager->SetAutoResetEdgeEventBehavior(false, true));
  // An accepted change shows in the cached flags at once, without reading the setting again.
  EXPECT_FALSE(manager->AutoResetRisingEdgeEvents());
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());
  // The setting handed out by the read is not changed behind its holder's back.
  EXPECT_TRUE(setting->AutoResetRisingEdgeEvents());

  // A refused change must leave the flags alone: they stay false and true although true and false
  // were requested.
  EXPECT_CALL(*mock, SetAutoResetEdgeEventBehavior(_, true, false)).WillOnce(Return(false));
  EXPECT_FALSE(manager->SetAutoResetEdgeEventBehavior(true, false));
  EXPECT_FALSE(manager->AutoResetRisingEdgeEvents());
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());

  // Dispose keeps the setting; the cached devices are those read.
  manager->Dispose();
  // Dispose has removed the boards, yet the request still goes out, because it needs the service
  // and not the boards.
  EXPECT_TRUE(manager->SetAutoResetEdgeEventBehavior(false, true));
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());
}

// --- push routing ----------------------------------------------------------

TEST_F(IOManagerTest, APushReachesTheBoardThenTheManagersSubscribers) {
  Configure();
  const auto board1 = manager->LocalIOBoard(1);
  // Gives the board a known state before anyone watches, so this first change is not recorded and
  // the push below differs from it in port 2 only.
  board1->SetIOStatus(Status(true, {{1, Input(Level::Low)}, {2, Input(Level::Low)}}, {}));
  events.Watch(*board1);
  events.Watch(*manager);

  // Kept in a variable to check that the event carries this very status object.
  auto changed = Input(Level::High);
  const auto push =
      Push({{BoardType::LocalIO, {{1, Status(true, {{1, Input(Level::Low)}, {2, changed}}, {})}}}});
  DeliverPush(push);

  const auto e = events.Events();
  // Port 1 is in the push too but has not changed, so it causes no event: one for port 2, then the
  // manager's.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].what, "input");
  EXPECT_EQ(e[0].sender, board1.get());
  EXPECT_EQ(e[0].slot, 1);
  EXPECT_EQ(e[0].port, 2);
  EXPECT_EQ(e[0].input, changed);
  EXPECT_EQ(e[1].what, "manager");
  EXPECT_EQ(e[1].sender, manager.get());
  EXPECT_EQ(e[1].managerArgs, push);  // the very argument object

  // The board now holds this status already, so delivering it again changes nothing there. The
  // manager's event reports pushes, not changes, and comes again.
  events.Clear();
  DeliverPush(push);  // the cached state again: only the manager's event
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].what, "manager");
}

TEST_F(IOManagerTest, LocalBoardsAreServedBeforeRemoteOnes) {
  Configure();
  events.Watch(*manager->LocalIOBoard(2));
  events.Watch(*manager->RemoteIOBoard(3));
  events.Watch(*manager);
  // The remote entry comes first in the push's map.
  DeliverPush(Push({{BoardType::RemoteIO, {{3, Status(true, {}, {{5, Level::High}})}}},
                    {BoardType::LocalIO, {{2, Status(true, {}, {{1, Level::Low}})}}}}));
  // The local slot 2 comes first although the push lists the remote board ahead of it. The
  // manager's own event follows when the boards are done.
  const auto e = events.Events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].slot, 2);
  EXPECT_EQ(e[1].slot, 3);
  EXPECT_EQ(e[1].port, 5);
  EXPECT_EQ(e[2].what, "manager");
}

TEST_F(IOManagerTest, SlotsWithoutABoardAndIncompletePushesAreSkipped) {
  Configure();
  const auto board1 = manager->LocalIOBoard(1);
  events.Watch(*board1);
  events.Watch(*manager);

  // Neither slot has a board of its type: local boards are 1 and 2, the only remote one is 3.
  // Remote slot 1 must not be taken for local slot 1.
  DeliverPush(Push({{BoardType::LocalIO, {{7, Status(true, {}, {{1, Level::High}})}}},
                    {BoardType::RemoteIO, {{1, Status(true, {}, {{1, Level::High}})}}}}));
  DeliverPush(std::make_shared<const Args>(std::shared_ptr<IO::IOStatusMap>()));  // no map
  auto absentSlots = std::make_shared<IO::IOStatusMap>();
  absentSlots->Set(BoardType::LocalIO, nullptr);  // a board type without its slot map
  DeliverPush(std::make_shared<const Args>(absentSlots));
  DeliverPush(Push({{BoardType::LocalIO, {{1, nullptr}}}}));  // a slot without a status
  auto bare = std::make_shared<IO::IOBoardIOStatus>();        // a status without its maps
  bare->SetIsAvailable(true);
  DeliverPush(Push({{BoardType::LocalIO, {{1, bare}}}}));

  const auto e = events.Events();
  // Five pushes give five events, all from the manager. An incomplete push is skipped for the
  // boards but still passed on to its subscribers.
  ASSERT_EQ(e.size(), 5u);
  for (const auto& event : e)
    EXPECT_EQ(event.what, "manager");
  // The status without maps still sets the availability. The output stays Invalid, so nothing from
  // the push for remote slot 1 ended up on the local board.
  EXPECT_TRUE(board1->IsAvailable());
  EXPECT_EQ(board1->OutputStatus(1), Level::Invalid);
}

// The dispatcher's own conversion of the server's callback reaches the boards.
TEST_F(IOManagerTest, TheDispatchersCallbackIsRouted) {
  Configure();
  events.Watch(*manager->RemoteIOBoard(3));
  // The status is built from the types the server's callback uses, which the dispatcher has to
  // convert before the manager can route it.
  auto wStatus = std::make_shared<W::IOBoardIOStatus>();
  auto wOutputs = std::make_shared<api::Dictionary<std::uint8_t, W::enumElectricalLevel>>();
  wOutputs->Set(6, W::enumElectricalLevel::High);
  wStatus->SetOutputStatuses(wOutputs);
  auto wSlots =
      std::make_shared<api::Dictionary<std::uint8_t, std::shared_ptr<W::IOBoardIOStatus>>>();
  wSlots->Set(3, wStatus);
  auto wMap = std::make_shared<W::IOStatusMap>();
  wMap->Set(W::enumIOBoardType::RemoteIO, wSlots);
  // The identity given here is not the manager's "client-1", and the push is routed all the same.
  notify->DoNewIOStatusReached(OptionalString("someone"), wMap);
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].port, 6);
  EXPECT_EQ(manager->RemoteIOBoard(3)->OutputStatus(6), Level::High);
}

// --- Dispose ---------------------------------------------------------------

TEST_F(IOManagerTest, DisposeClearsTheBoardsAndKeepsTheSubscribers) {
  Configure();
  const auto local = manager->LocalIOBoard(1);
  const auto remote = manager->RemoteIOBoard(3);
  const auto pushed = Push({{BoardType::LocalIO, {{1, Status(true, {}, {{1, Level::High}})}}},
                            {BoardType::RemoteIO, {{3, Status(true, {}, {{1, Level::High}})}}}});
  // Delivered before watching starts, so the boards have a status to lose and the recorder starts
  // empty.
  DeliverPush(pushed);
  events.Watch(*manager);

  manager->Dispose();
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
  EXPECT_TRUE(manager->RemoteIOBoards()->empty());
  // Dispose ends the manager's subscription at the dispatcher, so the push below does not even
  // raise the manager's event.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 0u);
  EXPECT_FALSE(local->IsAvailable());
  EXPECT_EQ(local->OutputStatus(1), Level::Invalid);
  EXPECT_TRUE(remote->IsAvailable());  // remote boards are dropped, not disposed
  EXPECT_EQ(remote->OutputStatus(1), Level::High);
  DeliverPush(pushed);
  EXPECT_EQ(events.Count(), 0u);

  // Reading the setting again brings the manager back into use: it builds new boards and
  // subscribes once more.
  Configure();  // configured again; the manager's subscriber is still there
  DeliverPush(pushed);
  EXPECT_EQ(events.Count(), 1u);
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
}

// The push handler holds the manager weakly: a manager dropped by its owner
// is not kept alive by the dispatcher, and a later push does nothing.
TEST_F(IOManagerTest, ADroppedManagerIsNotKeptAliveByTheDispatcher) {
  Configure();
  // A weak pointer does not keep the manager alive, so after the reset it shows whether anyone
  // else still holds it.
  std::weak_ptr<api::DiscreteIOManager> weak = manager;
  manager.reset();
  EXPECT_TRUE(weak.expired());
  DeliverPush(Push({{BoardType::LocalIO, {{1, Status(true, {}, {})}}}}));
  // The subscription goes away with the manager, so the dispatcher is not left calling a handler
  // without a target.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 0u);
}

// --- concurrency -------------------------------------------------------------

// Pushes on several threads while another rebuilds, disposes and reads the
// maps (run under ThreadSanitizer by the test command's tsan stage).
TEST(IOManagerConcurrency, PushesDuringRebuilds) {
  // The number of reads is not checked here, so a default action on a nice mock takes the place of
  // counted expectations. It builds a new setting for each call, so no two rebuilds share one.
  auto mock = std::make_shared<NiceMock<MockAPIServiceIO>>();
  ON_CALL(*mock, GetIOSetting(_)).WillByDefault([](const OptionalString&) {
    return Setting({{BoardType::LocalIO, Slots({1, 2})}, {BoardType::RemoteIO, Slots({3})}});
  });
  auto notify = std::make_shared<api::ClientNotify>();
  auto manager = std::make_shared<api::DiscreteIOManager>("host", 19001, "client-1", notify);
  manager->SetUnitTestFlag(true);
  manager->SetMockAPIService(mock);
  ASSERT_TRUE(manager->GetAllSettingFromServer());
  std::atomic<int> managerEvents{0};
  // The handler calls back into the manager in the middle of a push. If the manager raised its
  // event while holding a non-recursive lock that the lookup needs, this would deadlock.
  auto token = manager->NewIOStatusReached.Subscribe([&](api::DiscreteIOManager& m, const auto&) {
    (void)m.LocalIOBoard(1);
    managerEvents.fetch_add(1);
  });

  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The level flips with each round, and neighbouring threads start on opposite levels, so
        // the pushes keep changing the boards' state.
        const Level level = (i + t) % 2 ? Level::High : Level::Low;
        notify->NewIOStatusReached.Raise(
            *notify,
            Push({{BoardType::LocalIO, {{1, Status(true, {{1, Input(level)}}, {{2, level}})}}},
                  {BoardType::RemoteIO, {{3, Status(true, {}, {{6, level}})}}}}));
      }
    });
  }
  threads.emplace_back([&] {
    // Makes 30 rebuilds and disposes after rounds 0, 7, 14, 21 and 28. The read after the loop
    // makes sure that the thread ends with a configured and subscribed manager.
    for (int i = 0; i < kRounds / 10; ++i) {
      (void)manager->GetAllSettingFromServer();
      for (const auto& [slot, board] : *manager->LocalIOBoards())
        (void)board->OutputStatus(2);
      if (auto remote = manager->RemoteIOBoard(3))
        (void)remote->OutputStatus(6);
      if (i % 7 == 0)
        manager->Dispose();
    }
    (void)manager->GetAllSettingFromServer();
  });
  for (auto& t : threads)
    t.join();
  // All of the pushes above may have landed while the manager was cleared
  // between rebuilds; this one comes after the last rebuild has subscribed.
  notify->NewIOStatusReached.Raise(*notify, Push({}));
  // How many pushes met a subscribed manager depends on timing, so the count has only a lower
  // bound, which the raise above guarantees.
  EXPECT_GT(managerEvents.load(), 0);
  // After all the rebuilds and disposals exactly one subscription is left: none was leaked and
  // none is missing.
  EXPECT_EQ(notify->NewIOStatusReached.SubscriberCount(), 1u);
}

}  // namespace
}  // namespace tessel::test
