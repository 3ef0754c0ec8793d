// The event-argument classes: the storing constructors keep what they are
// given; the converting ones build new IO-service records that share nothing
// with the callback's.

#include <gtest/gtest.h>

#include <vector>

#include "tessel/events/EventArgs.hpp"
#include "unit/contracts/RecordKit.hpp"

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace Events = api::Events;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

using WSlots = W::IOStatusMap::mapped_type::element_type;
using WInputs = W::IOBoardIOStatus::InputStatusMap::element_type;
using WOutputs = W::IOBoardIOStatus::OutputStatusMap::element_type;

// Members of the weighing-service and the IO-service copy of one record agree
// one for one (enumerations by numeric value).
template <class From, class To>
void ExpectSameValues(const From& from, const To& to) {
  // Each record is flattened into a list of integers, and the lists are compared by position. This
  // relies on both copies visiting their members in the same order; the member names are not
  // compared.
  std::vector<std::int64_t> a;
  std::vector<std::int64_t> b;
  // Returns a visitor tied to one output list and one record. Both are captured by reference, so
  // they must outlive the visit.
  auto collect = [](auto& out, const auto& record) {
    return [&](std::string_view, auto getter, auto) {
      const auto value = (record.*getter)();
      // decltype(value) is a const type here, which the trait accepts, so doubles do reach this
      // branch.
      if constexpr (std::is_floating_point_v<decltype(value)>) {
        // Scaling by 1000 keeps three decimals that a plain cast would drop: 9.25 becomes 9250,
        // not 9.
        out.push_back(static_cast<std::int64_t>(value * 1000));
      } else {
        // Casting to an integer makes enumerations of two unrelated types comparable. It also
        // limits the helper to flat records, since a string, list or nested record would not
        // compile here.
        out.push_back(static_cast<std::int64_t>(value));
      }
    };
  };
  From::VisitProperties(collect(a, from));
  To::VisitProperties(collect(b, to));
  EXPECT_EQ(a, b);
}

// Comparing shared pointers compares addresses, so a constructor that stored an equal copy would
// fail these checks.
TEST(EventArgs, StoringConstructorsKeepTheVeryObjects) {
  auto map = std::make_shared<W::WeightDataMap>();
  EXPECT_EQ(Events::TerminalWeightDataEventArgs(map).WeightList(), map);
  auto window = std::make_shared<W::WeightWindow>();
  EXPECT_EQ(Events::WeightWindowStatusEventArgs(window).WeightWindowStatus(), window);
  auto data = std::make_shared<W::ScaleWeightData>();
  const Events::ScaleWeightDataEventArgs weight(3, data);
  EXPECT_EQ(weight.ScaleNo(), 3);
  EXPECT_EQ(weight.Data(), data);
  const Events::ScaleWeighingModeEventArgs mode(2, W::enumScaleWeighingMode::NET_MODE, nullptr);
  EXPECT_EQ(mode.ScaleNo(), 2);
  EXPECT_EQ(mode.WeighingMode(), W::enumScaleWeighingMode::NET_MODE);
  EXPECT_EQ(mode.TareWeight(), nullptr);
  // An empty client ID and an absent one are different values, and neither may turn into the
  // other.
  EXPECT_EQ(Events::ClientIDEventArgs(std::string()).SoureClientID(), std::string());
  EXPECT_EQ(Events::ClientIDEventArgs(std::nullopt).SoureClientID(), std::nullopt);
  const Events::ShutdownResponseEventArgs shutdown("c1", true);
  EXPECT_EQ(shutdown.SourceClientID(), "c1");
  EXPECT_TRUE(shutdown.CancelShutDown());

  // The argument type selects the constructor: IO-service types are stored as they are, while the
  // weighing-service types in the later tests are converted.
  auto statuses = std::make_shared<IO::IOStatusMap>();
  EXPECT_EQ(Events::IOStatusEventArgs(statuses).IOStatuses(), statuses);
  auto plc = std::make_shared<IO::PLCSetting>();
  EXPECT_EQ(Events::PLCSettingEventArgs(plc).Setting(), plc);
  auto analog = std::make_shared<IO::AnalogOutputSetting>();
  EXPECT_EQ(Events::AnalogOutputSettingEventArgs(analog).Setting(), analog);
  // The null pointer is given a type so that it selects the storing constructor.
  EXPECT_EQ(Events::PLCSettingEventArgs(std::shared_ptr<IO::PLCSetting>()).Setting(), nullptr);
}

// One board of the given type in slot 1 with one input and one output port.
std::shared_ptr<W::IOStatusMap> OneBoard(W::enumIOBoardType type, W::enumElectricalLevel level) {
  // The same level goes to the input and to the output port, so one call covers both conversion
  // paths. The type and the level are not checked, which lets the tests pass numbers that name no
  // member.
  auto input = std::make_shared<W::InputStatus>();
  input->SetElectricalLevel(level);
  input->SetIsValid(true);
  // Only the rising edge is set; the falling one stays false, so a conversion that mixed the two
  // up would be noticed.
  input->SetHaveRisingEdgeEvent(true);
  auto board = std::make_shared<W::IOBoardIOStatus>();
  board->SetIsAvailable(true);
  board->SetInputStatuses(std::make_shared<WInputs>(WInputs{{1, input}}));
  board->SetOutputStatuses(std::make_shared<WOutputs>(WOutputs{{1, level}}));
  auto map = std::make_shared<W::IOStatusMap>();
  map->Set(type, std::make_shared<WSlots>(WSlots{{1, board}}));
  return map;
}

TEST(EventArgs, ConvertedLevelsOtherThanLowAndHighBecomeInvalid) {
  struct Row {
    int level;
    IO::enumElectricalLevel expected;
  };
  const Row rows[] = {
      {0, IO::enumElectricalLevel::Low},      {1, IO::enumElectricalLevel::High},
      {99, IO::enumElectricalLevel::Invalid}, {2, IO::enumElectricalLevel::Invalid},
      {-1, IO::enumElectricalLevel::Invalid}, {100, IO::enumElectricalLevel::Invalid},
  };
  for (const auto& row : rows) {
    // The cast produces levels outside the enumeration, such as -1 or 100, which must come out as
    // Invalid and not keep their number.
    const auto level = static_cast<W::enumElectricalLevel>(row.level);
    const Events::IOStatusEventArgs args(OneBoard(W::enumIOBoardType::LocalIO, level));
    const auto board = At(At(args.IOStatuses(), IO::enumIOBoardType::LocalIO), 1);
    EXPECT_EQ(At(board->OutputStatuses(), 1), row.expected) << row.level;
    const auto input = At(board->InputStatuses(), 1);
    EXPECT_EQ(input->ElectricalLevel(), row.expected) << row.level;
    // The flags are carried over independently of the level: an input whose level became Invalid
    // still reports IsValid as true if the source did.
    EXPECT_TRUE(input->IsValid());
    EXPECT_TRUE(input->HaveRisingEdgeEvent());
    EXPECT_FALSE(input->HaveFallingEdgeEvent());
    EXPECT_TRUE(board->IsAvailable());
  }
}

TEST(EventArgs, ConvertedBoardTypesOtherThanRemoteIOCountAsLocalIO) {
  struct Row {
    int type;
    IO::enumIOBoardType expected;
  };
  const Row rows[] = {{0, IO::enumIOBoardType::LocalIO},
                      {1, IO::enumIOBoardType::RemoteIO},
                      {7, IO::enumIOBoardType::LocalIO}};
  for (const auto& row : rows) {
    const Events::IOStatusEventArgs args(
        OneBoard(static_cast<W::enumIOBoardType>(row.type), W::enumElectricalLevel::High));
    // The size is asserted first because the next line dereferences begin(), which an empty map
    // would not allow.
    ASSERT_EQ(args.IOStatuses()->size(), 1u);
    EXPECT_EQ(args.IOStatuses()->begin()->first, row.expected) << row.type;
  }

  // An unknown type's slots join those of LocalIO, in map order.
  auto map = OneBoard(W::enumIOBoardType::LocalIO, W::enumElectricalLevel::Low);
  // The source now holds LocalIO with slot 1 and type 5 with slot 2. Both become LocalIO, so the
  // result needs one entry with both slots; replacing the first entry with the second would leave
  // only slot 2.
  map->Set(static_cast<W::enumIOBoardType>(5),
           std::make_shared<WSlots>(WSlots{{2, std::make_shared<W::IOBoardIOStatus>()}}));
  const Events::IOStatusEventArgs args(map);
  ASSERT_EQ(args.IOStatuses()->size(), 1u);
  std::vector<std::uint8_t> slotNumbers;
  for (const auto& [slot, status] : *args.IOStatuses()->begin()->second)
    slotNumbers.push_back(slot);
  EXPECT_EQ(slotNumbers, (std::vector<std::uint8_t>{1, 2}));
}

TEST(EventArgs, ConvertedIOStatusSharesNothingWithTheCallbacksMap) {
  auto source = OneBoard(W::enumIOBoardType::RemoteIO, W::enumElectricalLevel::High);
  const auto sourceBoard = At(source->begin()->second, 1);
  // Extension data is put on the source so that the null found on the converted board shows it was
  // left behind, not that there was none.
  sourceBoard->SetExtensionData(std::make_shared<api::ExtensionDataObject>());
  const Events::IOStatusEventArgs args(source);

  const auto& slots = At(args.IOStatuses(), IO::enumIOBoardType::RemoteIO);
  const auto board = At(slots, 1);
  // The two sides are pointers to unrelated types and cannot be compared directly, so the
  // addresses are compared as void pointers.
  EXPECT_NE(static_cast<const void*>(slots.get()),
            static_cast<const void*>(source->begin()->second.get()));
  EXPECT_NE(static_cast<const void*>(board.get()), static_cast<const void*>(sourceBoard.get()));
  EXPECT_NE(static_cast<const void*>(board->InputStatuses().get()),
            static_cast<const void*>(sourceBoard->InputStatuses().get()));
  EXPECT_EQ(board->ExtensionData(), nullptr);

  // Changes on either side stay on that side.
  At(board->InputStatuses(), 1)->SetElectricalLevel(IO::enumElectricalLevel::Low);
  board->OutputStatuses()->Set(1, IO::enumElectricalLevel::Low);
  EXPECT_EQ(At(sourceBoard->InputStatuses(), 1)->ElectricalLevel(), W::enumElectricalLevel::High);
  EXPECT_EQ(At(sourceBoard->OutputStatuses(), 1), W::enumElectricalLevel::High);
  // Now the other direction: the source gets a second output port and becomes unavailable, while
  // the converted board must still be available with one port.
  sourceBoard->SetIsAvailable(false);
  sourceBoard->OutputStatuses()->Set(2, W::enumElectricalLevel::High);
  EXPECT_TRUE(board->IsAvailable());
  EXPECT_EQ(board->OutputStatuses()->size(), 1u);
}

TEST(EventArgs, ConvertedIOStatusKeepsAbsentAndEmptyAsTheyAre) {
  // An absent map stays null and does not become an empty one, so a reader of the event arguments
  // can tell the two apart.
  EXPECT_EQ(Events::IOStatusEventArgs(std::shared_ptr<W::IOStatusMap>()).IOStatuses(), nullptr);

  const Events::IOStatusEventArgs empty(std::make_shared<W::IOStatusMap>());
  ASSERT_NE(empty.IOStatuses(), nullptr);
  EXPECT_TRUE(empty.IOStatuses()->empty());

  auto map = std::make_shared<W::IOStatusMap>();
  map->Set(W::enumIOBoardType::RemoteIO, nullptr);  // an absent slot map
  auto slots = std::make_shared<WSlots>();
  slots->Set(4, nullptr);                                 // an absent board status
  slots->Set(5, std::make_shared<W::IOBoardIOStatus>());  // absent port maps
  auto inputs = std::make_shared<WInputs>(WInputs{{9, nullptr}});
  auto withInputs = std::make_shared<W::IOBoardIOStatus>();
  withInputs->SetInputStatuses(inputs);  // an absent input status
  slots->Set(6, withInputs);
  map->Set(W::enumIOBoardType::LocalIO, slots);

  const Events::IOStatusEventArgs args(map);
  const auto& remote = At(args.IOStatuses(), IO::enumIOBoardType::RemoteIO);
  ASSERT_NE(remote, nullptr);
  // This level differs from the others: an absent slot map comes out as a present but empty one,
  // while absent boards, port maps and input statuses stay null.
  EXPECT_TRUE(remote->empty());
  const auto& local = At(args.IOStatuses(), IO::enumIOBoardType::LocalIO);
  // All three slots must survive, including slot 4 with its null board; entries without a value
  // are not dropped.
  ASSERT_EQ(local->size(), 3u);
  EXPECT_EQ(At(local, 4), nullptr);
  EXPECT_EQ(At(local, 5)->InputStatuses(), nullptr);
  EXPECT_EQ(At(local, 5)->OutputStatuses(), nullptr);
  const auto converted = At(local, 6)->InputStatuses();
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(At(converted, 9), nullptr);
}

// Converts a weighing-service setting with every member set and extension
// data, and checks the IO-service result; returns source and result.
template <class Args, class From>
auto ExpectConvertedSetting(int seed) {
  // Consecutive members get consecutive seeds, so numeric members differ from each other. With
  // seed 3 the input length is 5 and the output length 8, and swapping them would show.
  const auto source = SampleRecord<From>(seed);
  source->SetExtensionData(std::make_shared<api::ExtensionDataObject>());
  const Args args(source);
  const auto converted = args.Setting();
  EXPECT_NE(converted, nullptr);
  // The fatal ASSERT macros need a function returning void, so this one uses EXPECT and guards the
  // dereferences by hand.
  if (converted) {
    ExpectSameValues(*source, *converted);
    EXPECT_EQ(converted->ExtensionData(), nullptr);
  }
  EXPECT_EQ(Args(std::shared_ptr<From>()).Setting(), nullptr);
  // Returning both pointers lets the caller change one record and check its effect on the other.
  return std::pair(source, converted);
}

TEST(EventArgs, ConvertedSettingsCarryEveryMemberIntoANewIOServiceRecord) {
  const auto [plc, plcCopy] = ExpectConvertedSetting<Events::PLCSettingEventArgs, W::PLCSetting>(3);
  // A value that names no member keeps its number.
  plc->SetPLCType(W::enumPLCType{});
  // The changed source is converted again, because plcCopy was made before the change. Unlike
  // levels and board types, the PLC type is not folded onto a known member: 0 stays 0.
  EXPECT_EQ(Events::PLCSettingEventArgs(plc).Setting()->PLCType(), IO::enumPLCType{});

  const auto [analog, analogCopy] =
      ExpectConvertedSetting<Events::AnalogOutputSettingEventArgs, W::AnalogOutputSetting>(5);
  // The helper only records a failure for a null result and carries on, so the pointer has to be
  // checked again before it is used.
  ASSERT_NE(analogCopy, nullptr);
  analogCopy->SetSpanValue(-1.0);
  // The source holds 9.25, its seed plus 0.25, so it could equal -1.0 only if both records shared
  // their storage.
  EXPECT_NE(analog->SpanValue(), -1.0);
}

}  // namespace
}  // namespace tessel::test
