// IO boards: the status cache and its reads, the merges and their events, the
// six requests with their processing and their catch ladder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "io/IOTestSupport.hpp"
#include "tessel/io/DiscreteIOExceptions.hpp"

namespace tessel::test {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using Direction = IO::enumIODirection;
using PortError = api::Exceptions::DiscreteIOPortOutOfRangeException;

// Slot of the boards built here, and the slot the request expectations demand. The text "no IO
// board in slot 2" in kBoardFailures contains the same number, so the two have to change together.
constexpr std::uint8_t kSlot = 2;

// A board with ranges of the test's choosing.
class TestBoard : public api::IOBoard {
 public:
  // The base constructor gets fixed connection data and the range is set afterwards, so an
  // inverted range would throw out of this constructor. The using declaration below makes
  // SetBoardIOPorts callable by the tests, which change the range of a live board.
  TestBoard(std::uint8_t minIn, std::uint8_t maxIn, std::uint8_t minOut, std::uint8_t maxOut)
      : IOBoard("host", 19001, "client-1", BoardType::RemoteIO, kSlot, nullptr) {
    SetBoardIOPorts(minIn, maxIn, minOut, maxOut);
  }
  using IOBoard::SetBoardIOPorts;
};

// Builds a board whose requests go to the mock instead of a channel. The cache tests pass no mock,
// which is enough as long as they send no request: with a null mock a request fails inside the
// board and gives its neutral result.
template <class Board>
std::shared_ptr<Board> MakeBoard(const std::shared_ptr<IO::IAPIServiceIO>& mock = nullptr) {
  auto board = std::make_shared<Board>("host", 19001, "client-1", kSlot, nullptr);
  // The flag and the mock are separate settings. The flag alone already keeps the board from
  // opening a real channel, even when the mock is null.
  board->SetUnitTestFlag(true);
  board->SetMockAPIService(mock);
  return board;
}

// The default input has level Invalid, no edge flags and is not valid. The ASSERT guards the
// dereferences below it; on a null pointer it leaves only this helper, and the calling test goes
// on.
void ExpectDefaultInput(const InputPtr& s) {
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ElectricalLevel(), Level::Invalid);
  EXPECT_FALSE(s->HaveRisingEdgeEvent());
  EXPECT_FALSE(s->HaveFallingEdgeEvent());
  EXPECT_FALSE(s->IsValid());
}

// Every port of the board's ranges reads its default; IsAvailable is false.
void ExpectDefaultCache(api::IOBoard& board) {
  EXPECT_FALSE(board.IsAvailable());
  // The counter is unsigned rather than std::uint8_t: with a maximum of 255 an 8-bit counter would
  // wrap to 0 after 255 and the loop would not end.
  for (unsigned p = board.MinOutputPort(); p <= board.MaxOutputPort(); ++p)
    EXPECT_EQ(board.OutputStatus(static_cast<std::uint8_t>(p)), Level::Invalid) << "output " << p;
  for (unsigned p = board.MinInputPort(); p <= board.MaxInputPort(); ++p)
    ExpectDefaultInput(board.InputStatus(static_cast<std::uint8_t>(p)));
}

// --- cache reads -----------------------------------------------------------

TEST(IOBoardCache, NewBoardsHaveTheirRangesAndDefaultCaches) {
  auto local = MakeBoard<api::LocalIOBoard>();
  auto remote = MakeBoard<api::RemoteIOBoard>();
  EXPECT_EQ(local->SlotNo(), kSlot);
  // Comparing the four limits as one vector of int shows them together on a failure, and as
  // numbers; std::uint8_t values would be printed as characters.
  EXPECT_EQ((std::vector<int>{local->MinInputPort(), local->MaxInputPort(), local->MinOutputPort(),
                              local->MaxOutputPort()}),
            (std::vector<int>{1, 4, 1, 4}));
  EXPECT_EQ((std::vector<int>{remote->MinInputPort(), remote->MaxInputPort(),
                              remote->MinOutputPort(), remote->MaxOutputPort()}),
            (std::vector<int>{1, 4, 1, 6}));
  ExpectDefaultCache(*local);
  ExpectDefaultCache(*remote);
}

// One read outside the range. The min and max are those of the direction that is read, since a
// remote board has inputs 1 to 4 but outputs 1 to 6.
struct OutOfRangeCase {
  bool remote;
  Direction direction;
  std::uint8_t port;
  std::uint8_t min;
  std::uint8_t max;
};

class IOBoardOutOfRange : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(IOBoardOutOfRange, CacheReadThrowsThePortError) {
  const auto& c = GetParam();
  std::shared_ptr<api::IOBoard> board;
  if (c.remote) {
    board = MakeBoard<api::RemoteIOBoard>();
  } else {
    board = MakeBoard<api::LocalIOBoard>();
  }
  // A try block rather than EXPECT_THROW, because the members of the caught error are checked too.
  // FAIL returns from the test, so a missing error also skips the cache check at the end.
  try {
    if (c.direction == Direction::IO_Input) {
      (void)board->InputStatus(c.port);
    } else {
      (void)board->OutputStatus(c.port);
    }
    FAIL() << "no error";
  } catch (const PortError& e) {
    EXPECT_EQ(e.PortNo(), c.port);
    EXPECT_EQ(e.BoardType(), c.remote ? BoardType::RemoteIO : BoardType::LocalIO);
    EXPECT_EQ(e.Direction(), c.direction);
    EXPECT_EQ(e.MinPortNo(), c.min);
    EXPECT_EQ(e.MaxPortNo(), c.max);
  }
  ExpectDefaultCache(*board);  // nothing else changed
}

// The ports 0 and 5 lie directly outside 1 to 4, and 7 directly outside 1 to 6; 255 is the largest
// value the port type can hold. Input 5 of the remote board must fail although its output 5
// exists, which shows that the two ranges are checked separately.
INSTANTIATE_TEST_SUITE_P(Ports, IOBoardOutOfRange,
                         ::testing::Values(OutOfRangeCase{false, Direction::IO_Output, 5, 1, 4},
                                           OutOfRangeCase{false, Direction::IO_Input, 0, 1, 4},
                                           OutOfRangeCase{false, Direction::IO_Output, 0, 1, 4},
                                           OutOfRangeCase{false, Direction::IO_Input, 5, 1, 4},
                                           OutOfRangeCase{true, Direction::IO_Output, 7, 1, 6},
                                           OutOfRangeCase{true, Direction::IO_Input, 5, 1, 4},
                                           OutOfRangeCase{true, Direction::IO_Output, 255, 1, 6}));

TEST(IOBoardCache, InputStatusHandsOutACopy) {
  auto board = MakeBoard<api::LocalIOBoard>();
  // First direction of the copy: what a caller does to the object it was given must not reach the
  // cache, or a reader could alter the board's state without a merge or an event.
  auto copy = board->InputStatus(1);
  copy->SetElectricalLevel(Level::High);
  copy->SetHaveRisingEdgeEvent(true);
  ExpectDefaultInput(board->InputStatus(1));

  auto before = board->InputStatus(2);
  // Status takes the availability, then the inputs, then the outputs. Input takes the level, then
  // the rising flag, the falling flag and the validity; the last three may be left out, giving no
  // flags and valid.
  board->SetIOStatus(Status(true, {{2, Input(Level::High, true)}}, {}));
  ExpectDefaultInput(before);  // a later merge does not show through
  EXPECT_EQ(board->InputStatus(2)->ElectricalLevel(), Level::High);
}

// Pins down the state after a rejected range: the new limits are visible, yet the cache still has
// the entries of the old ones. A caller that catches the error therefore holds a board whose
// limits and cache disagree until a valid range is set.
TEST(IOBoardCache, SetBoardIOPortsRejectsAnInvertedRangeAfterStoringIt) {
  TestBoard board(1, 4, 1, 4);
  board.SetIOStatus(Status(true, {}, {{1, Level::High}}));
  // The inputs 5 to 3 are inverted while the outputs 1 to 4 are fine, so the output read below
  // still finds port 1 with the High merged above.
  EXPECT_THROW(board.SetBoardIOPorts(5, 3, 1, 4), std::invalid_argument);
  EXPECT_EQ(board.MinInputPort(), 5);
  EXPECT_EQ(board.MaxInputPort(), 3);
  EXPECT_EQ(board.OutputStatus(1), Level::High);  // the cache is not rebuilt
  // Now the inputs are in order and only the outputs, 2 to 1, are inverted: each direction is
  // checked, and here too the limits are stored before the throw.
  EXPECT_THROW(board.SetBoardIOPorts(1, 4, 2, 1), std::invalid_argument);
  EXPECT_EQ(board.MinOutputPort(), 2);

  board.SetBoardIOPorts(3, 3, 2, 3);  // a range of one port; the cache starts afresh
  // The merge at the start had set this to true, so false shows that the cache was rebuilt and not
  // just resized. Likewise input 2 and output 1, both present before, are now outside the ranges 3
  // to 3 and 2 to 3.
  EXPECT_FALSE(board.IsAvailable());
  ExpectDefaultInput(board.InputStatus(3));
  EXPECT_THROW((void)board.InputStatus(2), PortError);
  EXPECT_EQ(board.OutputStatus(2), Level::Invalid);
  EXPECT_THROW((void)board.OutputStatus(1), PortError);
}

// A range up to port 255 ends (the ports are not counted in 8 bits) and holds
// every port up to 255.
TEST(IOBoardCache, RangesUpToPort255AreSupported) {
  // Inputs cover all 256 values of the port type, outputs only the top six. Port 0 is an ordinary
  // port here, as it lies within the range; 249 is the first output below it.
  TestBoard board(0, 255, 250, 255);
  EXPECT_EQ(board.OutputStatus(255), Level::Invalid);
  EXPECT_EQ(board.OutputStatus(250), Level::Invalid);
  EXPECT_THROW((void)board.OutputStatus(249), PortError);
  ExpectDefaultInput(board.InputStatus(0));
  ExpectDefaultInput(board.InputStatus(255));
  board.SetIOStatus(Status(true, {{255, Input(Level::High)}}, {{255, Level::Low}}));
  EXPECT_EQ(board.InputStatus(255)->ElectricalLevel(), Level::High);
  EXPECT_EQ(board.OutputStatus(255), Level::Low);
}

// Dispose is not the end of a board: it can be read, merged into and watched afterwards, starting
// from default entries.
TEST(IOBoardCache, DisposeResetsTheCacheAndKeepsTheSubscribers) {
  auto board = MakeBoard<api::LocalIOBoard>();
  board->SetIOStatus(Status(true, {{1, Input(Level::High)}}, {{1, Level::High}}));
  EventRecorder events;
  events.Watch(*board);
  board->Dispose();
  ExpectDefaultCache(*board);
  // Input 1 and output 1 went from High to Invalid, which a merge would have reported; Dispose
  // does it without events.
  EXPECT_EQ(events.Count(), 0u);
  // Output 3 is Invalid in the fresh cache, so Low is a change, and the subscription made before
  // Dispose receives it.
  board->SetIOStatus(Status(true, {}, {{3, Level::Low}}));
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].port, 3);
}

// --- merges ----------------------------------------------------------------

TEST(IOBoardMerge, RaisesOneEventPerChangedPortInputsFirst) {
  auto board = MakeBoard<api::LocalIOBoard>();
  // The starting state is merged before the recorder is attached, so its own four changes are not
  // counted.
  board->SetIOStatus(Status(true, {{1, Input(Level::Low)}, {2, Input(Level::Low)}},
                            {{1, Level::Low}, {2, Level::Low}}));
  EventRecorder events;
  events.Watch(*board);

  auto in2 = Input(Level::High);
  auto in1 = Input(Level::Low);  // unchanged
  auto in9 = Input(Level::High);
  // Outputs come first in the status, inputs in descending port order.
  auto status = Status(false, {{9, in9}, {2, in2}, {1, in1}},
                       {{4, Level::High}, {2, Level::Low}, {7, Level::High}, {1, Level::High}});
  // Input 9 and output 7 are outside 1 to 4 and are skipped without an error. Input 1 and output 2
  // keep their level. What remains is input 2 from Low to High, output 4 from Invalid to High and
  // output 1 from Low to High: three events.
  board->SetIOStatus(status);

  const auto e = events.Events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].what, "input");
  EXPECT_EQ(e[0].sender, board.get());
  EXPECT_EQ(e[0].slot, kSlot);
  EXPECT_EQ(e[0].port, 2);
  EXPECT_EQ(e[0].input, in2);  // the incoming object, not the cache entry
  // Among the outputs the events follow the order of the incoming status, 4 before 1, not the port
  // numbers.
  EXPECT_EQ(e[1].what, "output");
  EXPECT_EQ(e[1].port, 4);
  EXPECT_EQ(e[1].level, Level::High);
  EXPECT_EQ(e[2].what, "output");
  EXPECT_EQ(e[2].port, 1);
  EXPECT_FALSE(board->IsAvailable());                 // set, without an event
  EXPECT_EQ(board->OutputStatus(3), Level::Invalid);  // not mentioned: kept
  EXPECT_EQ(board->OutputStatus(2), Level::Low);

  // The cache copied the values: changing the pushed object changes nothing.
  in2->SetElectricalLevel(Level::Low);
  EXPECT_EQ(board->InputStatus(2)->ElectricalLevel(), Level::High);

  events.Clear();
  // The status still holds in2, which is Low by now while the cache has High, so input 2 differs
  // again. Outputs 4 and 1 were taken over by the first merge and are equal this time.
  board->SetIOStatus(status);     // the same state again
  EXPECT_EQ(events.Count(), 1u);  // only port 2, whose pushed object was changed above
}

// An incoming input that differs from the cached one in exactly one member, so that a comparison
// that forgot this member would raise no event and fail the case. The name becomes part of the
// test's name and has to be unique and free of spaces.
struct InputChangeCase {
  const char* name;
  InputPtr incoming;  // against a cached High, no flags, valid
};

class IOBoardInputChange : public ::testing::TestWithParam<InputChangeCase> {};

// The cached input is put in place before the recorder is attached. After the second merge all
// four members are compared, because a change found in one member must carry the whole object into
// the cache.
TEST_P(IOBoardInputChange, EachMemberCounts) {
  auto board = MakeBoard<api::LocalIOBoard>();
  board->SetIOStatus(Status(true, {{3, Input(Level::High)}}, {}));
  EventRecorder events;
  events.Watch(*board);
  board->SetIOStatus(Status(true, {{3, GetParam().incoming}}, {}));
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].port, 3);
  const auto cached = board->InputStatus(3);
  EXPECT_EQ(cached->ElectricalLevel(), GetParam().incoming->ElectricalLevel());
  EXPECT_EQ(cached->HaveRisingEdgeEvent(), GetParam().incoming->HaveRisingEdgeEvent());
  EXPECT_EQ(cached->HaveFallingEdgeEvent(), GetParam().incoming->HaveFallingEdgeEvent());
  EXPECT_EQ(cached->IsValid(), GetParam().incoming->IsValid());
}

INSTANTIATE_TEST_SUITE_P(
    Members, IOBoardInputChange,
    ::testing::Values(InputChangeCase{"Level", Input(Level::Low)},
                      InputChangeCase{"LevelInvalid", Input(Level::Invalid)},
                      InputChangeCase{"Rising", Input(Level::High, true, false)},
                      InputChangeCase{"Falling", Input(Level::High, false, true)},
                      InputChangeCase{"Valid", Input(Level::High, false, false, false)}),
    [](const auto& p) { return std::string(p.param.name); });

// A pair of levels merged one after the other, and whether the second merge has to raise an event.
struct OutputChangeCase {
  Level cached;
  Level incoming;
  bool reported;
};

class IOBoardOutputChange : public ::testing::TestWithParam<OutputChangeCase> {};

// Invalid compares like any other level.
TEST_P(IOBoardOutputChange, ReportsADifferentLevel) {
  const auto& c = GetParam();
  auto board = MakeBoard<api::LocalIOBoard>();
  // Merged before the recorder is attached: a High or Low here already differs from the Invalid of
  // a new board and would otherwise add an event.
  board->SetIOStatus(Status(true, {}, {{1, c.cached}}));
  EventRecorder events;
  events.Watch(*board);
  board->SetIOStatus(Status(true, {}, {{1, c.incoming}}));
  EXPECT_EQ(events.Count(), c.reported ? 1u : 0u);
  // A merge stores Invalid as well. This is unlike GetOutputIOStatusFromServer, which returns an
  // Invalid answer but keeps it out of the cache.
  EXPECT_EQ(board->OutputStatus(1), c.incoming);
}

INSTANTIATE_TEST_SUITE_P(Levels, IOBoardOutputChange,
                         ::testing::Values(OutputChangeCase{Level::High, Level::Invalid, true},
                                           OutputChangeCase{Level::Invalid, Level::High, true},
                                           OutputChangeCase{Level::Low, Level::High, true},
                                           OutputChangeCase{Level::Invalid, Level::Invalid, false},
                                           OutputChangeCase{Level::Low, Level::Low, false}));

TEST(IOBoardMerge, AbsentPartsOfAStatusChangeNothingElse) {
  auto board = MakeBoard<api::LocalIOBoard>();
  EventRecorder events;
  events.Watch(*board);
  // A null status is accepted as nothing to merge. The board was unavailable before, so only the
  // absence of a failure and of a change is seen here.
  board->SetIOStatus(nullptr);
  EXPECT_FALSE(board->IsAvailable());

  // Without maps there are no ports to merge, yet the availability is still taken over.
  auto bare = std::make_shared<IO::IOBoardIOStatus>();  // no maps
  bare->SetIsAvailable(true);
  board->SetIOStatus(bare);
  EXPECT_TRUE(board->IsAvailable());

  // The null entry for port 1 is skipped without ending the merge: port 2 behind it is stored and
  // raises the only event.
  auto withNull = Status(true, {{1, nullptr}, {2, Input(Level::High)}}, {});
  board->SetIOStatus(withNull);
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].port, 2);
  ExpectDefaultInput(board->InputStatus(1));
}

// The cache is updated even if nobody listens. Output 6 exists only on the remote board, whose
// outputs go up to 6.
TEST(IOBoardMerge, WithoutSubscribersNothingIsRaised) {
  auto board = MakeBoard<api::RemoteIOBoard>();
  board->SetIOStatus(Status(true, {{1, Input(Level::High)}}, {{6, Level::High}}));
  EXPECT_EQ(board->OutputStatus(6), Level::High);
}

// --- requests: processing of the answers -----------------------------------

class IOBoardRequest : public ::testing::Test {
 protected:
  // The recorder is attached before the test body runs, so a test that first merges a starting
  // state has to call events.Clear() before it counts.
  void SetUp() override { events.Watch(*board); }

  // Members are initialized in the order of their declaration, and the board's initializer uses
  // the mock, so the mock must stay above it. StrictMock turns a request that no test expected
  // into a failure.
  std::shared_ptr<StrictMock<MockAPIServiceIO>> mock =
      std::make_shared<StrictMock<MockAPIServiceIO>>();
  std::shared_ptr<api::LocalIOBoard> board = MakeBoard<api::LocalIOBoard>(mock);
  EventRecorder events;
  LogCapture log;
};

TEST_F(IOBoardRequest, GetIOBoardIOStatusMergesAnAvailableBoard) {
  auto answer = Status(true, {{1, Input(Level::High)}}, {{2, Level::High}});
  // The client id, board type and slot are spelled out to check that the board identifies itself
  // in the request; later tests replace them with wildcards where that is not their subject.
  EXPECT_CALL(*mock, GetIOBoardIOStatus(OptionalString("client-1"), BoardType::LocalIO, kSlot))
      .WillOnce(Return(answer));
  EXPECT_EQ(board->GetIOBoardIOStatusFromServer(), answer);
  EXPECT_TRUE(board->IsAvailable());
  // Input 1 and output 2 both leave the default of a new board, one event each.
  EXPECT_EQ(events.Count(), 2u);
  EXPECT_EQ(log.Count(), 0u);
}

// The server knows how many ports the board has: a whole-board status with
// ports 1 to 8 widens a local board's ranges; ports already cached keep their
// state, and only ports whose state changed raise events.
TEST_F(IOBoardRequest, TheRangesFollowTheWholeBoardStatusOfTheServer) {
  board->SetIOStatus(Status(true, {{1, Input(Level::High, true)}}, {{1, Level::High}}));
  events.Clear();
  std::vector<std::pair<std::uint8_t, InputPtr>> inputs;
  std::vector<std::pair<std::uint8_t, Level>> outputs;
  for (std::uint8_t port = 1; port <= 8; ++port) {
    // Port 1 repeats the state merged above, rising flag included, and so must stay silent. Ports
    // 2 to 4 were at their default, and ports 5 to 8 are new and count as changed from the default
    // too: 7 inputs and 7 outputs make 14 events.
    inputs.emplace_back(port, port == 1 ? Input(Level::High, true) : Input(Level::Low));
    outputs.emplace_back(port, port == 1 ? Level::High : Level::Low);
  }
  EXPECT_CALL(*mock, GetIOBoardIOStatus(_, _, _)).WillOnce(Return(Status(true, inputs, outputs)));
  board->GetIOBoardIOStatusFromServer();
  EXPECT_EQ((std::vector<int>{board->MinInputPort(), board->MaxInputPort(), board->MinOutputPort(),
                              board->MaxOutputPort()}),
            (std::vector<int>{1, 8, 1, 8}));
  EXPECT_TRUE(board->InputStatus(1)->HaveRisingEdgeEvent());
  EXPECT_EQ(board->InputStatus(8)->ElectricalLevel(), Level::Low);
  EXPECT_EQ(board->OutputStatus(8), Level::Low);
  EXPECT_EQ(events.Count(), 14u);  // ports 2 to 8 in both directions
  // The widened range still has an end: 9 is the first port past the new maximum of 8.
  EXPECT_THROW((void)board->OutputStatus(9), PortError);
  // A push now reaches the new ports.
  board->SetIOStatus(Status(true, {}, {{7, Level::High}}));
  EXPECT_EQ(board->OutputStatus(7), Level::High);
}

// Every changed port of a merge gets its event although a handler throws;
// the handler's exception then reaches the caller.
TEST_F(IOBoardRequest, APortEventHandlerThatThrowsDoesNotLoseTheOtherPortsEvents) {
  // Throws for input 1 only, the first change of the merge, so that input 2 and output 1 still
  // have to be raised after the failure.
  auto thrower = board->InputPortStatusChanged.Subscribe([](api::IOBoard&, const auto& e) {
    if (e->PortNo() == 1)
      throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(board->SetIOStatus(Status(true, {{1, Input(Level::High)}, {2, Input(Level::High)}},
                                         {{1, Level::High}})),
               std::runtime_error);
  const auto seen = events.Events();
  // Inputs 1 and 2, then output 1. Input 1 is recorded as well, although another handler of the
  // same event threw.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].port, 2);
  EXPECT_EQ(seen[2].what, "output");
  // The next push is merged and raised as usual.
  board->SetIOStatus(Status(true, {{2, Input(Level::Low)}}, {}));
  // Input 2 goes from High to Low, the fourth event; the throwing handler ignores port 2.
  EXPECT_EQ(events.Count(), 4u);
}

TEST_F(IOBoardRequest, GetIOBoardIOStatusLeavesTheCacheForAnUnavailableBoard) {
  board->SetIOStatus(Status(true, {}, {{1, Level::Low}}));
  events.Clear();
  // The answer differs from the cache in both availability and output 1, so a merge of either part
  // would show. A pushed status is treated differently: SetIOStatus merges it even when it says
  // unavailable.
  auto answer = Status(false, {}, {{1, Level::High}});
  EXPECT_CALL(*mock, GetIOBoardIOStatus(_, _, _)).WillOnce(Return(answer));
  EXPECT_EQ(board->GetIOBoardIOStatusFromServer(), answer);
  EXPECT_TRUE(board->IsAvailable());
  EXPECT_EQ(board->OutputStatus(1), Level::Low);
  EXPECT_EQ(events.Count(), 0u);
}

TEST_F(IOBoardRequest, AbsentAnswersGiveNewDefaults) {
  // Makes the board available, so that the cache can be told from the unavailable default status
  // returned below.
  board->SetIOStatus(Status(true, {}, {}));
  EXPECT_CALL(*mock, GetIOBoardIOStatus(_, _, _)).WillOnce(Return(nullptr));
  const auto status = board->GetIOBoardIOStatusFromServer();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->IsAvailable());
  ASSERT_TRUE(status->OutputStatuses() && status->InputStatuses());
  // The replacement status is not empty: it has an entry for each output of the range 1 to 4, so
  // callers can look up ports without a case for a missing answer.
  EXPECT_EQ(status->OutputStatuses()->size(), 4u);
  EXPECT_EQ(*status->OutputStatuses()->Find(4), Level::Invalid);
  ExpectDefaultInput(*status->InputStatuses()->Find(1));
  EXPECT_TRUE(board->IsAvailable());  // the cache is left alone

  EXPECT_CALL(*mock, GetInputStatus(_, _, _, 3)).WillOnce(Return(nullptr));
  ExpectDefaultInput(board->GetInputIOStatusFromServer(3));
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(IOBoardRequest, GetOutputStatusMergesAnythingButInvalid) {
  // The answers are used in turn: the first request gets High, the second Invalid.
  EXPECT_CALL(*mock, GetOutputStatus(OptionalString("client-1"), BoardType::LocalIO, kSlot, 3))
      .WillOnce(Return(Level::High))
      .WillOnce(Return(Level::Invalid));
  EXPECT_EQ(board->GetOutputIOStatusFromServer(3), Level::High);
  EXPECT_EQ(board->OutputStatus(3), Level::High);
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].level, Level::High);

  // The caller sees Invalid while the cache keeps the last known High, so the returned value and
  // OutputStatus can differ after a request.
  EXPECT_EQ(board->GetOutputIOStatusFromServer(3), Level::Invalid);
  EXPECT_EQ(board->OutputStatus(3), Level::High);
  EXPECT_EQ(events.Count(), 1u);
}

TEST_F(IOBoardRequest, GetInputStatusMergesOnlyAValidAnswer) {
  auto valid = Input(Level::High, true);
  // Differs from the cached input in level and flags as well as validity, so even a partial merge
  // of it would be noticed.
  auto invalid = Input(Level::Low, false, true, false);
  EXPECT_CALL(*mock, GetInputStatus(OptionalString("client-1"), BoardType::LocalIO, kSlot, 2))
      .WillOnce(Return(valid))
      .WillOnce(Return(invalid));
  EXPECT_EQ(board->GetInputIOStatusFromServer(2), valid);
  ASSERT_EQ(events.Count(), 1u);
  // The event carries the very object the server's answer consisted of, which is also what the
  // caller got.
  EXPECT_EQ(events.Events()[0].input, valid);
  EXPECT_TRUE(board->InputStatus(2)->HaveRisingEdgeEvent());

  // The invalid answer is handed through as it came, with its level Low, and not replaced by a
  // default as a null answer is.
  const auto answer = board->GetInputIOStatusFromServer(2);
  EXPECT_EQ(answer, invalid);
  EXPECT_FALSE(answer->IsValid());
  EXPECT_EQ(answer->ElectricalLevel(), Level::Low);
  EXPECT_EQ(board->InputStatus(2)->ElectricalLevel(), Level::High);
  EXPECT_EQ(events.Count(), 1u);
}

// Port 8 is outside 1 to 4. Reading it from the cache would throw, but the request returns the
// server's High, leaves the cache alone and logs nothing.
TEST_F(IOBoardRequest, GetOutputStatusForAPortTheBoardLacksMergesNothing) {
  EXPECT_CALL(*mock, GetOutputStatus(_, _, _, 8)).WillOnce(Return(Level::High));
  EXPECT_EQ(board->GetOutputIOStatusFromServer(8), Level::High);
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(IOBoardRequest, SetOutputStatusMergesWhatTheServerAccepted) {
  board->SetIOStatus(Status(true, {}, {{2, Level::High}}));
  events.Clear();
  // Starting from High, the first answer confirms the same level and changes nothing, the second
  // turns the cache to Low with one event, and the third is a refusal, so the cache stays Low.
  EXPECT_CALL(*mock, SetOutputStatus(OptionalString("client-1"), BoardType::LocalIO, kSlot, 2, _))
      .WillOnce(Return(true))    // High again
      .WillOnce(Return(true))    // Low
      .WillOnce(Return(false));  // High, refused
  EXPECT_TRUE(board->SetOutputStatusToServer(2, Level::High));
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_TRUE(board->SetOutputStatusToServer(2, Level::Low));
  ASSERT_EQ(events.Count(), 1u);
  const auto e = events.Events()[0];
  EXPECT_EQ(e.what, "output");
  EXPECT_EQ(e.slot, kSlot);
  EXPECT_EQ(e.port, 2);
  EXPECT_EQ(e.level, Level::Low);
  // A refusal is an ordinary answer: it returns false without touching the cache, which must show
  // only levels the server took.
  EXPECT_FALSE(board->SetOutputStatusToServer(2, Level::High));
  EXPECT_EQ(board->OutputStatus(2), Level::Low);
  EXPECT_EQ(events.Count(), 1u);
}

TEST_F(IOBoardRequest, ResetsClearTheCachedFlagSilently) {
  // Both flags are set, to show that each reset clears its own flag and leaves the other one and
  // the level alone.
  board->SetIOStatus(Status(true, {{1, Input(Level::High, true, true)}}, {}));
  events.Clear();
  EXPECT_CALL(*mock,
              ResetFallingEdgeEvent(OptionalString("client-1"), BoardType::LocalIO, kSlot, 1))
      .WillOnce(Return(false))
      .WillOnce(Return(true));
  EXPECT_CALL(*mock, ResetRisingEdgeEvent(OptionalString("client-1"), BoardType::LocalIO, kSlot, 1))
      .WillOnce(Return(true));
  // The server's first answer is false, so the flag has to stay in the cache.
  EXPECT_FALSE(board->ResetFallingEdgeEvent(1));
  EXPECT_TRUE(board->InputStatus(1)->HaveFallingEdgeEvent());
  EXPECT_TRUE(board->ResetFallingEdgeEvent(1));
  EXPECT_FALSE(board->InputStatus(1)->HaveFallingEdgeEvent());
  EXPECT_TRUE(board->InputStatus(1)->HaveRisingEdgeEvent());
  EXPECT_TRUE(board->ResetRisingEdgeEvent(1));
  EXPECT_FALSE(board->InputStatus(1)->HaveRisingEdgeEvent());
  EXPECT_EQ(board->InputStatus(1)->ElectricalLevel(), Level::High);
  // A merge that changed the same flags would raise an event per change; the resets alter the
  // cache without one.
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(log.Count(), 0u);
}

// The server confirms a reset of a port that the board does not have: the
// cache has no entry to clear, which is logged as the request's failure.
// The server judges the port: a reset it confirms is done, whether or not the
// board's cache has the port.
TEST_F(IOBoardRequest, AConfirmedResetOfAPortTheCacheLacksReturnsTrue) {
  // Port 6 is outside the board's 1 to 4. The two resets get opposite answers to show that the
  // result is the server's word and does not depend on the cache.
  EXPECT_CALL(*mock, ResetRisingEdgeEvent(_, _, _, 6)).WillOnce(Return(true));
  EXPECT_CALL(*mock, ResetFallingEdgeEvent(_, _, _, 6)).WillOnce(Return(false));
  EXPECT_TRUE(board->ResetRisingEdgeEvent(6));
  EXPECT_FALSE(board->ResetFallingEdgeEvent(6));
  EXPECT_EQ(log.Count(), 0u);
}

// A disposed board builds a fresh cache for a reset as for any other use, so
// that the reset the server confirmed is reported as done.
TEST_F(IOBoardRequest, AResetAfterDisposeSucceeds) {
  board->SetIOStatus(Status(true, {{1, Input(Level::High, true)}}, {}));
  // Drops the cached rising flag, so the reset finds a default entry with nothing to clear and
  // must still return true.
  board->Dispose();
  EXPECT_CALL(*mock, ResetRisingEdgeEvent(_, _, _, 1)).WillOnce(Return(true));
  EXPECT_TRUE(board->ResetRisingEdgeEvent(1));
  EXPECT_EQ(log.Count(), 0u);
  ExpectDefaultInput(board->InputStatus(1));
}

TEST_F(IOBoardRequest, RequestsDoNotCheckThePortThemselves) {
  // Both 0 and 200 lie outside 1 to 4. The strict mock's expectations prove that the requests were
  // sent nevertheless, and the empty log that the merge of their answers passed over the ports
  // quietly.
  EXPECT_CALL(*mock, SetOutputStatus(_, _, _, 0, Level::High)).WillOnce(Return(true));
  EXPECT_CALL(*mock, GetInputStatus(_, _, _, 200)).WillOnce(Return(Input(Level::High)));
  EXPECT_TRUE(board->SetOutputStatusToServer(0, Level::High));
  EXPECT_EQ(board->GetInputIOStatusFromServer(200)->ElectricalLevel(), Level::High);
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(log.Count(), 0u);
}

// An event handler that throws while a request merges its answer: the
// failure is logged like any other of the request (the cache holds the state).
TEST_F(IOBoardRequest, AThrowingHandlerIsLoggedAsTheRequestsFailure) {
  auto token = board->OutputPortStatusChanged.Subscribe(
      [](api::IOBoard&, const auto&) { throw std::runtime_error("handler failed"); });
  EXPECT_CALL(*mock, SetOutputStatus(_, _, _, 1, Level::High)).WillOnce(Return(true));
  // The result is false although the server accepted the level and the cache already has it,
  // because the cache is written before the events are raised. A false result is therefore no
  // proof that the output is unchanged.
  EXPECT_FALSE(board->SetOutputStatusToServer(1, Level::High));
  EXPECT_EQ(log.OnlyLevel(), 2);
  EXPECT_EQ(board->OutputStatus(1), Level::High);
}

// Without the override the board opens a channel of its own; a failure to
// obtain it is not caught and reaches the caller.
TEST_F(IOBoardRequest, AFailureToObtainTheChannelReachesTheCaller) {
  // Built directly and not through MakeBoard, which would set the flag that keeps the board away
  // from real channels. The host name contains spaces, so no channel can be obtained for it.
  auto real =
      std::make_shared<api::LocalIOBoard>("not a host name", 19001, "client-1", kSlot, nullptr);
  EXPECT_ANY_THROW((void)real->GetOutputIOStatusFromServer(1));
  // The failure happens before the guarded part of the request, so it is neither logged nor turned
  // into the neutral Invalid.
  EXPECT_EQ(log.Count(), 0u);
}

// --- requests: the catch ladder --------------------------------------------

struct BoardOperation {
  // Reported as part of the test's name and handed to ExpectRungRecord as the operation the log
  // record belongs to.
  const char* name;
  // Decides what a port fault means for the request: an expected fault of its own for those with a
  // port, an undeclared one for the whole-board request.
  bool hasPort;
  // Expects the request on the mock and makes it fail with the failure.
  void (*expect)(StrictMock<MockAPIServiceIO>&, std::exception_ptr);
  // Runs the request and checks its neutral result.
  void (*runAndCheck)(api::IOBoard&);
};

// Lies within the local board's 1 to 4, so a failure comes from the mock and not from the port.
// The text "no port 3" in kBoardFailures contains this number.
constexpr std::uint8_t kPort = 3;

// The lambdas capture nothing, which lets them convert to the function pointers of BoardOperation.
// Throw is given the return type of the mocked method, since an action has to match that type even
// if it never returns.
const BoardOperation kBoardOperations[] = {
    {"GetIOBoardIOStatusFromServer", false,
     [](auto& m, auto f) {
       EXPECT_CALL(m, GetIOBoardIOStatus(_, _, _)).WillOnce(Throw<StatusPtr>(f));
     },
     [](api::IOBoard& b) {
       const auto s = b.GetIOBoardIOStatusFromServer();
       ASSERT_TRUE(s);
       EXPECT_FALSE(s->IsAvailable());
       ASSERT_TRUE(s->OutputStatuses());
       // The neutral status is filled like the one for a null answer, with the four outputs of a
       // local board at Invalid.
       EXPECT_EQ(s->OutputStatuses()->size(), 4u);
       EXPECT_EQ(*s->OutputStatuses()->Find(1), Level::Invalid);
     }},
    {"GetOutputIOStatusFromServer", true,
     [](auto& m, auto f) {
       EXPECT_CALL(m, GetOutputStatus(_, _, _, kPort)).WillOnce(Throw<Level>(f));
     },
     [](api::IOBoard& b) { EXPECT_EQ(b.GetOutputIOStatusFromServer(kPort), Level::Invalid); }},
    {"GetInputIOStatusFromServer", true,
     [](auto& m, auto f) {
       EXPECT_CALL(m, GetInputStatus(_, _, _, kPort)).WillOnce(Throw<InputPtr>(f));
     },
     [](api::IOBoard& b) { ExpectDefaultInput(b.GetInputIOStatusFromServer(kPort)); }},
    {"ResetRisingEdgeEvent", true,
     [](auto& m, auto f) {
       EXPECT_CALL(m, ResetRisingEdgeEvent(_, _, _, kPort)).WillOnce(Throw<bool>(f));
     },
     [](api::IOBoard& b) { EXPECT_FALSE(b.ResetRisingEdgeEvent(kPort)); }},
    {"ResetFallingEdgeEvent", true,
     [](auto& m, auto f) {
       EXPECT_CALL(m, ResetFallingEdgeEvent(_, _, _, kPort)).WillOnce(Throw<bool>(f));
     },
     [](api::IOBoard& b) { EXPECT_FALSE(b.ResetFallingEdgeEvent(kPort)); }},
    {"SetOutputStatusToServer", true,
     [](auto& m, auto f) {
       EXPECT_CALL(m, SetOutputStatus(_, _, _, kPort, Level::High)).WillOnce(Throw<bool>(f));
     },
     [](api::IOBoard& b) { EXPECT_FALSE(b.SetOutputStatusToServer(kPort, Level::High)); }},
};

// The port-range fault: a rung of its own where the operation has a port.
constexpr int kPortFaultRow = 3;

// The position of a row matters: kPortFaultRow is the index of "PortOutOfRange", so a row inserted
// above it shifts that constant. The exceptions come from functions, so each test gets a new one.
const FailureCase kBoardFailures[] = {
    kConnectIsIllegal,
    kAPIServiceIsUnavailable,
    {"DeviceNotExist",
     [] { return Make(TypedFault<IO::DiscreteIODeviceNotExistExceptionFault>()); }, 2,
     "no IO board in slot 2"},
    {"PortOutOfRange",
     [] { return Make(TypedFault<IO::DiscreteIOPortOutOfRangeExceptionFault>()); }, 2, "no port 3"},
    {"SDServerNotConnected",
     [] { return Make(TypedFault<IO::SDServerNotConnectedExceptionFault>()); }, 2, "not connected"},
    {"SDServerPerformFailed",
     [] { return Make(TypedFault<IO::SDServerPerformFailedExceptionFault>()); }, 2,
     "failed to perform"},
    {"UndeclaredTypedFault",
     [] { return Make(TypedFault<IO::AnalogOutputBoardNotAvailableExceptionFault>()); }, 1,
     "answered with a fault"},
    kUntypedFault,
    kCommunication,
    kTimeout,
    kOtherError,
};

// The failure is passed as a row index and not as a FailureCase, so the test can recognize the
// port fault by its row.
class IOBoardLadder
    : public ::testing::TestWithParam<std::tuple<BoardOperation, int /* failure row */>> {};

TEST_P(IOBoardLadder, EachRungLogsOnceAndYieldsTheNeutralResult) {
  const auto& [op, row] = GetParam();
  // A copy, because the expectation may be replaced below while the table stays the same for the
  // other tests.
  FailureCase failure = kBoardFailures[row];
  // The whole-board request has no port, so a port fault there is expected to be handled just as
  // the "UndeclaredTypedFault" row: the same number and text.
  if (row == kPortFaultRow && !op.hasPort)
    failure = {failure.name, failure.make, 1, "answered with a fault"};  // not declared
  auto mock = std::make_shared<StrictMock<MockAPIServiceIO>>();
  auto board = MakeBoard<api::LocalIOBoard>(mock);
  // Makes the board available before the request fails; on a new board the check at the end could
  // not tell an untouched cache from a reset one.
  board->SetIOStatus(Status(true, {}, {}));
  EventRecorder events;
  events.Watch(*board);
  LogCapture log;
  // Kept so that the log record can be compared with the exception that was really thrown.
  const auto thrown = failure.make();
  op.expect(*mock, thrown);

  op.runAndCheck(*board);

  ExpectRungRecord(log, failure, thrown, op.name);
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_TRUE(board->IsAvailable());  // the cache is as it was
}

// Six operations times eleven failures give 66 tests. Range excludes its end, so the last index is
// 10, and a row added to the table is covered without a change here.
INSTANTIATE_TEST_SUITE_P(
    AllRungs, IOBoardLadder,
    ::testing::Combine(::testing::ValuesIn(kBoardOperations),
                       ::testing::Range(0, static_cast<int>(std::size(kBoardFailures)))),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + "_" +
             kBoardFailures[std::get<1>(p.param)].name;
    });

// With the override set but no object, the call fails inside the guarded
// region, as any other error.
TEST(IOBoardLadderOverride, NoOverrideObjectIsAnyOtherError) {
  // The flag is set and the mock is null. Unlike the failure to obtain a channel, this one is
  // caught: Invalid is returned and one record is logged.
  auto board = MakeBoard<api::RemoteIOBoard>(nullptr);
  LogCapture log;
  EXPECT_EQ(board->GetOutputIOStatusFromServer(1), Level::Invalid);
  EXPECT_EQ(log.OnlyLevel(), 2);
}

// --- concurrency -------------------------------------------------------------

// Pushes, cache reads, requests and Dispose on several threads at once (run
// under ThreadSanitizer by the test command's tsan stage).
TEST(IOBoardConcurrency, PushesReadsAndRequestsAtOnce) {
  // NiceMock because the number of calls is not the subject here; the defaults below let both
  // requests succeed, so that their answers are merged while the other threads push.
  auto mock = std::make_shared<::testing::NiceMock<MockAPIServiceIO>>();
  ON_CALL(*mock, SetOutputStatus(_, _, _, _, _)).WillByDefault(Return(true));
  ON_CALL(*mock, ResetRisingEdgeEvent(_, _, _, _)).WillByDefault(Return(true));
  auto board = MakeBoard<api::RemoteIOBoard>(mock);
  // Atomic because the handler runs on whichever thread caused the change, possibly on several at
  // once.
  std::atomic<int> outputEvents{0};
  // The read inside the handler would block forever if events were raised while holding a
  // non-recursive lock that the read needs too.
  auto token = board->OutputPortStatusChanged.Subscribe([&](api::IOBoard& b, const auto& e) {
    (void)b.InputStatus(1);  // a handler may call back into the board
    // The requests of the last thread change output 5 and raise events as well; only those for the
    // pushed port 6 are counted.
    if (e->PortNo() == 6)
      outputEvents.fetch_add(1);
  });
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run. The
    // rest is captured by reference, which holds because all threads are joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads 0 and 2 alternate in step and thread 1 the other way round: in round 0 they push
        // Low, High, Low. The pushes thus keep contradicting each other and cause real changes.
        const Level level = (i + t) % 2 ? Level::High : Level::Low;
        board->SetIOStatus(Status(true, {{1, Input(level, true)}}, {{6, level}}));
      }
    });
  }
  threads.emplace_back([&] {
    // The results are ignored, as they depend on the timing. The ports have to be in range at any
    // moment, even right after Dispose, because an exception leaving a thread ends the whole
    // process.
    for (int i = 0; i < kRounds; ++i) {
      (void)board->IsAvailable();
      (void)board->OutputStatus(6);
      (void)board->InputStatus(1);
      (void)board->SetOutputStatusToServer(5, i % 2 ? Level::High : Level::Low);
      (void)board->ResetRisingEdgeEvent(1);
      // Rounds 0, 100, 200, 300 and 400: five resets of the cache in the middle of the traffic.
      if (i % 100 == 0)
        board->Dispose();
    }
  });
  for (auto& t : threads)
    t.join();
  // Read after the joins, so no handler is running any more. The exact number depends on the
  // interleaving, but at least the first push finds output 6 at Invalid and changes it.
  EXPECT_GT(outputEvents.load(), 0);
}

}  // namespace
}  // namespace tessel::test
