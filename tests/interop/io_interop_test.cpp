// The discrete IO manager and its boards against the terminal simulator: the
// boards come from the server's IO setting, requests change and read the
// simulated ports, and, for a registered client, pushes reach the boards as
// port events.
//
// The simulator has a local board in slot 1 and a remote board in slot 3,
// each with ports 1 to 8 (a new board of the library caches ports 1 to 4,
// and outputs 1 to 6 of a remote board, until the server reports the whole
// board); every level Low, inputs valid, no edge flags, no automatic reset of
// edge events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service/ServiceAccess.hpp"
#include "support/Arrivals.hpp"
#include "support/MockServices.hpp"
#include "support/Simulator.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/io/IOBoard.hpp"
#include "unit/io/IOTestSupport.hpp"

#if __has_include("tessel/client/APIClient.hpp")
#include "tessel/client/APIClient.hpp"
#define TESSEL_IO_INTEROP_HAS_CLIENT 1
#endif

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "127.0.0.1";
const std::string kClientID = "io-interop-client";

// Port events of boards, as they arrive on the library's threads.
class PortEvents {
 public:
  struct Entry {
    bool input;
    std::uint8_t slot;
    std::uint8_t port;
    Level level;
    bool rising;
    bool falling;
  };

  // The handlers hold the entries: a handler removed while its event is being raised may still
  // run once more, after this object is gone (one push raises an event for each port it
  // changed, and a test may be done with the first).
  void Watch(api::IOBoard& board) {
    tokens_.push_back(
        board.InputPortStatusChanged.Subscribe([entries = entries_](api::IOBoard&, const auto& e) {
          entries.Add({true, e->SlotNo(), e->PortNo(), e->Status()->ElectricalLevel(),
                       e->Status()->HaveRisingEdgeEvent(), e->Status()->HaveFallingEdgeEvent()});
        }));
    tokens_.push_back(
        board.OutputPortStatusChanged.Subscribe([entries = entries_](api::IOBoard&, const auto& e) {
          entries.Add({false, e->SlotNo(), e->PortNo(), e->Status(), false, false});
        }));
  }

  // Waits until an event matching pred has arrived; returns it.
  std::optional<Entry> WaitFor(const std::function<bool(const Entry&)>& pred,
                               std::chrono::milliseconds timeout = 15s) {
    return entries_.WaitFor(pred, timeout);
  }

  void Clear() { entries_.Clear(); }

 private:
  Arrivals<Entry> entries_;
  std::vector<api::Events::Subscription> tokens_;
};

class IOInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<Simulator>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    // Creating a channel sends nothing; it fails only while the library has
    // no net.tcp channel to offer.
    try {
      service::ReleaseAbort(service::CreateIOChannel(kHost, sim_->Port()));
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no IO-service channel: " << e.what();
    }
    ASSERT_EQ(sim_->Command("reset"), "OK");
  }

  // A manager that reads the setting itself, without a registration.
  std::shared_ptr<api::DiscreteIOManager> ConfiguredManager() {
    auto manager =
        std::make_shared<api::DiscreteIOManager>(kHost, sim_->Port(), kClientID, nullptr);
    EXPECT_TRUE(manager->GetAllSettingFromServer());
    return manager;
  }

  static std::unique_ptr<Simulator> sim_;
};

std::unique_ptr<Simulator> IOInterop::sim_;

TEST_F(IOInterop, TheManagerBuildsItsBoardsFromTheServersSetting) {
  const auto manager = ConfiguredManager();
  EXPECT_EQ(Keys(*manager->LocalIOBoards()), (std::vector<int>{1}));
  EXPECT_EQ(Keys(*manager->RemoteIOBoards()), (std::vector<int>{3}));
  ASSERT_TRUE(manager->LocalIOBoard(1));
  ASSERT_TRUE(manager->RemoteIOBoard(3));
  EXPECT_EQ(manager->RemoteIOBoard(3)->MaxOutputPort(), 6);
  EXPECT_FALSE(manager->AutoResetRisingEdgeEvents());
  EXPECT_FALSE(manager->AutoResetFallingEdgeEvents());
  EXPECT_EQ(sim_->Command("calls GetIOSetting"), "OK 1");

  // A fresh board knows nothing until it asks.
  const auto board = manager->RemoteIOBoard(3);
  EXPECT_FALSE(board->IsAvailable());
  const auto status = board->GetIOBoardIOStatusFromServer();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->IsAvailable());
  EXPECT_TRUE(board->IsAvailable());
  EXPECT_EQ(board->OutputStatus(6), Level::Low);
  EXPECT_TRUE(board->InputStatus(4)->IsValid());
}

TEST_F(IOInterop, AnOutputSetByRequestIsReadBack) {
  const auto manager = ConfiguredManager();
  const auto board = manager->LocalIOBoard(1);
  PortEvents events;
  events.Watch(*board);
  ASSERT_TRUE(board->SetOutputStatusToServer(2, Level::High));
  EXPECT_TRUE(events.WaitFor([](const auto& e) { return !e.input && e.port == 2; }, 0s));
  EXPECT_EQ(board->GetOutputIOStatusFromServer(2), Level::High);
  EXPECT_EQ(board->OutputStatus(2), Level::High);
  // The server judges the ports: port 9 is outside the simulated board.
  EXPECT_FALSE(board->SetOutputStatusToServer(9, Level::High));
}

TEST_F(IOInterop, AnInputEdgeIsSeenResetAndAutoReset) {
  const auto manager = ConfiguredManager();
  const auto board = manager->LocalIOBoard(1);
  ASSERT_EQ(sim_->Command("set input LocalIO 1 2 High"), "OK 0");
  auto input = board->GetInputIOStatusFromServer(2);
  EXPECT_EQ(input->ElectricalLevel(), Level::High);
  EXPECT_TRUE(input->HaveRisingEdgeEvent());
  EXPECT_TRUE(board->InputStatus(2)->HaveRisingEdgeEvent());

  EXPECT_TRUE(board->ResetRisingEdgeEvent(2));
  EXPECT_FALSE(board->InputStatus(2)->HaveRisingEdgeEvent());
  EXPECT_FALSE(board->GetInputIOStatusFromServer(2)->HaveRisingEdgeEvent());

  // With the server's automatic reset, the falling edge is cleared once it
  // has been reported (here to nobody: this client asked for no pushes).
  ASSERT_TRUE(manager->SetAutoResetEdgeEventBehavior(true, true));
  EXPECT_TRUE(manager->AutoResetRisingEdgeEvents());
  EXPECT_TRUE(manager->AutoResetFallingEdgeEvents());
  ASSERT_EQ(sim_->Command("set input LocalIO 1 2 Low"), "OK 0");
  input = board->GetInputIOStatusFromServer(2);
  EXPECT_EQ(input->ElectricalLevel(), Level::Low);
  EXPECT_FALSE(input->HaveFallingEdgeEvent());
}

// The server judges the ports: a reset of port 5, which a new board does not
// cache, is confirmed and reported as done; the whole-board status then
// brings the board's ranges to the server's ports 1 to 8.
TEST_F(IOInterop, TheBoardsFollowTheServersPortsAndAConfirmedResetIsTrue) {
  const auto manager = ConfiguredManager();
  const auto board = manager->LocalIOBoard(1);
  LogCapture log;
  EXPECT_THAT(sim_->Command("set input LocalIO 1 5 High"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(board->ResetRisingEdgeEvent(5));
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_FALSE(board->GetInputIOStatusFromServer(5)->HaveRisingEdgeEvent());

  ASSERT_TRUE(board->GetIOBoardIOStatusFromServer()->IsAvailable());
  EXPECT_EQ((std::vector<int>{board->MinInputPort(), board->MaxInputPort(), board->MinOutputPort(),
                              board->MaxOutputPort()}),
            (std::vector<int>{1, 8, 1, 8}));
  EXPECT_EQ(board->InputStatus(5)->ElectricalLevel(), Level::High);
  const auto remote = manager->RemoteIOBoard(3);
  ASSERT_TRUE(remote->GetIOBoardIOStatusFromServer()->IsAvailable());
  EXPECT_EQ(remote->MaxOutputPort(), 8);
  EXPECT_EQ(remote->OutputStatus(8), Level::Low);

  // The next call works on a port beyond the first ranges.
  EXPECT_TRUE(board->SetOutputStatusToServer(7, Level::High));
  EXPECT_EQ(board->OutputStatus(7), Level::High);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(IOInterop, ADeviceTheServerLacksIsANeutralResult) {
  api::LocalIOBoard board(kHost, sim_->Port(), kClientID, 9, nullptr);
  EXPECT_EQ(board.GetOutputIOStatusFromServer(1), Level::Invalid);
  EXPECT_FALSE(board.SetOutputStatusToServer(1, Level::High));
  EXPECT_FALSE(board.GetIOBoardIOStatusFromServer()->IsAvailable());
}

#ifdef TESSEL_IO_INTEROP_HAS_CLIENT

// A registered client whose manager asked for IO status pushes.
class IOPushInterop : public IOInterop {
 protected:
  void SetUp() override {
    IOInterop::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    client = std::make_shared<api::APIClient>(kHost, sim_->Port());
    ASSERT_TRUE(client->ConnectToServer("io interop"));
    manager = client->IOManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->SetNeedIOStatus(true));
  }
  void TearDown() override {
    if (client)
      client->DisconnectFromServer();
  }

  std::shared_ptr<api::APIClient> client;
  std::shared_ptr<api::DiscreteIOManager> manager;
};

// The output is set by another board object (not routed by this manager), so
// that the manager's board learns of it only from the server's push.
TEST_F(IOPushInterop, SettingAnOutputComesBackAsAPortEventFromThePush) {
  const auto board = manager->LocalIOBoard(1);
  ASSERT_TRUE(board);
  PortEvents events;
  events.Watch(*board);
  api::LocalIOBoard other(kHost, sim_->Port(), "another-client", 1, nullptr);
  ASSERT_TRUE(other.SetOutputStatusToServer(3, Level::High));
  const auto e = events.WaitFor([](const auto& x) { return !x.input && x.port == 3; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slot, 1);
  EXPECT_EQ(e->level, Level::High);
  EXPECT_EQ(board->OutputStatus(3), Level::High);
  EXPECT_TRUE(board->IsAvailable());
}

TEST_F(IOPushInterop, AnInputEdgeIsPushedResetAndAutoReset) {
  const auto board = manager->LocalIOBoard(1);
  ASSERT_TRUE(board);
  PortEvents events;
  events.Watch(*board);
  ASSERT_EQ(sim_->Command("set input LocalIO 1 2 High"), "OK 1");
  ASSERT_TRUE(events.WaitFor([](const auto& x) { return x.input && x.port == 2 && x.rising; }));
  EXPECT_TRUE(board->InputStatus(2)->HaveRisingEdgeEvent());
  EXPECT_TRUE(board->ResetRisingEdgeEvent(2));
  EXPECT_FALSE(board->InputStatus(2)->HaveRisingEdgeEvent());

  // Automatic reset: the push reports the falling edge once, the server then
  // clears it by itself, and the next read clears the cached flag.
  ASSERT_TRUE(manager->SetAutoResetEdgeEventBehavior(true, true));
  events.Clear();
  ASSERT_EQ(sim_->Command("set input LocalIO 1 2 Low"), "OK 1");
  ASSERT_TRUE(events.WaitFor([](const auto& x) { return x.input && x.port == 2 && x.falling; }));
  EXPECT_TRUE(board->InputStatus(2)->HaveFallingEdgeEvent());
  EXPECT_FALSE(board->GetInputIOStatusFromServer(2)->HaveFallingEdgeEvent());
  EXPECT_FALSE(board->InputStatus(2)->HaveFallingEdgeEvent());
}

// One fault on the IO setting at connect: the client is registered, the
// manager has no boards but still follows the pushes, one record says the
// object model is incomplete, and Refresh builds the boards.
TEST_F(IOInterop, AFailedFillAtConnectKeepsTheManagerFollowingAndRefreshRebuildsIt) {
  LogCapture log;
  ASSERT_EQ(sim_->Command("fault GetIOSetting APIServiceIsUnavailable"), "OK");
  auto client = std::make_shared<api::APIClient>(kHost, sim_->Port());
  ASSERT_TRUE(client->ConnectToServer("io interop"));
  const auto manager = client->IOManager();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->LocalIOBoards()->empty());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "DiscreteIOManager.GetAllSettingFromServer: the API service is not available");
  EXPECT_EQ(records[1].message, "APIClient.ConnectToServer: the object model is incomplete");

  Arrivals<int> pushes;
  auto sub = manager->NewIOStatusReached.Subscribe(
      [pushes](api::DiscreteIOManager&, const auto&) { pushes.Add(1); });
  ASSERT_TRUE(manager->SetNeedIOStatus(true));
  EXPECT_THAT(sim_->Command("set input LocalIO 1 2 High"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(pushes.WaitForAny(15s));

  EXPECT_TRUE(client->Refresh());
  const auto board = manager->LocalIOBoard(1);
  ASSERT_TRUE(board);
  PortEvents events;
  events.Watch(*board);
  EXPECT_THAT(sim_->Command("set input LocalIO 1 3 High"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(events.WaitFor([](const auto& e) { return e.input && e.port == 3 && e.rising; }));
  EXPECT_EQ(log.Count(), 2u);
  client->DisconnectFromServer();
}

// A push in which two inputs changed, with a handler that throws on the first
// of them: the second port's event comes all the same, and the next push is
// handled as usual.
TEST_F(IOInterop, APortEventHandlerThatThrowsLosesNoEventOfThePush) {
  auto client = std::make_shared<api::APIClient>(kHost, sim_->Port());
  ASSERT_TRUE(client->ConnectToServer("io interop"));
  const auto board = client->IOManager()->LocalIOBoard(1);
  ASSERT_TRUE(board);
  // Port 2 changes while no push is asked for, port 3 with the push: the
  // push carries both changes.
  EXPECT_THAT(sim_->Command("set input LocalIO 1 2 High"), ::testing::StartsWith("OK"));
  PortEvents events;
  events.Watch(*board);
  auto thrower = board->InputPortStatusChanged.Subscribe([](api::IOBoard&, const auto& e) {
    if (e->PortNo() == 2)
      throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(client->IOManager()->SetNeedIOStatus(true));
  EXPECT_THAT(sim_->Command("set input LocalIO 1 3 High"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(events.WaitFor([](const auto& e) { return e.input && e.port == 3; }));
  EXPECT_TRUE(events.WaitFor([](const auto& e) { return e.input && e.port == 2; }, 0s));
  EXPECT_EQ(board->InputStatus(3)->ElectricalLevel(), Level::High);

  EXPECT_THAT(sim_->Command("set input LocalIO 1 4 High"), ::testing::StartsWith("OK"));
  EXPECT_TRUE(events.WaitFor([](const auto& e) { return e.input && e.port == 4; }));
  client->DisconnectFromServer();
}

#else

TEST(IOPushInterop, NeedsTheClientConnection) {
  GTEST_SKIP() << "the push tests need APIClient for the registration";
}

#endif

}  // namespace
}  // namespace tessel::test
