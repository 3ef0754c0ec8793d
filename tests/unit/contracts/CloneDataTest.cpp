// The copy functions: deep, complete, absent in gives absent out, and no
// extension data or subscribers carried over.

#include <gtest/gtest.h>

#include <vector>

#include "tessel/contracts/CloneData.hpp"
#include "unit/contracts/RecordKit.hpp"

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;
using api::CloneData;

// Puts each listed copy function through the same typed tests, then checks a few records by hand.
// CloneTraits takes the record type out of a function's pointer type, so a CloneFn entry needs
// nothing but the function's address. The typed tests fill a source with SampleRecord, copy it
// through TypeParam::Copy and compare both records through the record's own VisitProperties. A
// property added to that list is therefore tested without a change here, while a new copy function
// has to be added to AllCopyFunctions. The plain tests at the end cover aliasing, lifetime and map
// entries.
template <class T>
struct CloneTraits;
// The primary template has no definition, so a function of another signature in the list stops the
// build.
template <class T>
struct CloneTraits<std::shared_ptr<T> (*)(const std::shared_ptr<T>&)> {
  using Record = T;
};

// One copy function and the record type it copies.
template <auto Clone>
struct CloneFn {
  using Record = typename CloneTraits<decltype(Clone)>::Record;
  static std::shared_ptr<Record> Copy(const std::shared_ptr<Record>& source) {
    return Clone(source);
  }
};

template <class Fn>
class EveryCopyFunction : public ::testing::Test {};

using AllCopyFunctions = ::testing::Types<
    CloneFn<&CloneData::CloneWeight>, CloneFn<&CloneData::CloneScaleWeightData>,
    CloneFn<&CloneData::CloneWeightRange>, CloneFn<&CloneData::CloneScaleSetting>,
    CloneFn<&CloneData::CloneTerminalSetting>, CloneFn<&CloneData::CloneWeightWindow>,
    CloneFn<&CloneData::CloneInputStatus>, CloneFn<&CloneData::CloneIOBoardIOStatus>,
    CloneFn<&CloneData::CloneAnalogOutputSetting>, CloneFn<&CloneData::ClonePLCSetting>>;
TYPED_TEST_SUITE(EveryCopyFunction, AllCopyFunctions);

TYPED_TEST(EveryCopyFunction, GivesAbsentForAbsent) {
  EXPECT_EQ(TypeParam::Copy(nullptr), nullptr);
}

TYPED_TEST(EveryCopyFunction, CopiesEveryMemberAndSharesNothing) {
  using R = typename TypeParam::Record;
  const auto source = SampleRecord<R>(1);
  // Set before copying, so that the checks below show that extension data and subscribers were
  // left behind and not merely absent from the start.
  source->SetExtensionData(std::make_shared<api::ExtensionDataObject>());
  int sourceNotices = 0;
  auto token = source->PropertyChanged.Subscribe([&](auto&, const auto&) { ++sourceNotices; });

  const auto copy = TypeParam::Copy(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  // The same getter pointer is applied to both records; the name identifies the property that
  // differs.
  R::VisitProperties([&](std::string_view name, auto getter, auto) {
    EXPECT_TRUE(DeepEqual(((*copy).*getter)(), ((*source).*getter)())) << name;
  });
  // Equal values could still come from one shared nested object, so sharing is tested apart from
  // equality.
  EXPECT_TRUE(SharesNothing(copy, source));
  EXPECT_EQ(copy->ExtensionData(), nullptr);
  EXPECT_FALSE(copy->PropertyChanged.HasSubscribers());
  // A count above 0 would mean that copying raised PropertyChanged on the source.
  EXPECT_EQ(sourceNotices, 0);
}

TYPED_TEST(EveryCopyFunction, KeepsAbsentNestedValuesAbsent) {
  using R = typename TypeParam::Record;
  R::VisitProperties([&](std::string_view name, auto getter, auto setter) {
    using T = std::decay_t<decltype((std::declval<const R&>().*getter)())>;
    // For these types T{} is the absent value. For a number it would be an ordinary zero, so other
    // properties are skipped.
    if constexpr (kit::IsSharedPtr<T>::value || std::is_same_v<T, api::OptionalString>) {
      // A new source for each property keeps just one of them cleared at a time.
      const auto source = SampleRecord<R>(1);
      ((*source).*setter)(T{});
      const auto copy = TypeParam::Copy(source);
      EXPECT_TRUE(DeepEqual(((*copy).*getter)(), T{})) << name;
      EXPECT_TRUE(DeepEqual(copy, source)) << name;
    }
  });
}

TEST(CloneData, ChangingTheCopyLeavesTheSourceAlone) {
  const auto data = SampleRecord<W::ScaleWeightData>(1);
  data->SetTareWeight(nullptr);
  const auto copy = CloneData::CloneScaleWeightData(data);
  EXPECT_EQ(copy->TareWeight(), nullptr);
  const double gross = data->GrossWeight()->WeightValue();
  // Writes through the nested object: if the copy held the source's pointer, the source would now
  // read gross + 1.
  copy->GrossWeight()->SetWeightValue(gross + 1);
  EXPECT_EQ(data->GrossWeight()->WeightValue(), gross);

  const auto setting = SampleRecord<W::ScaleSetting>(1);
  const auto settingCopy = CloneData::CloneScaleSetting(setting);
  const auto rates = setting->UpdateRateList()->size();
  // The same check for a list: a shared one would make the source's size rates + 1.
  settingCopy->UpdateRateList()->push_back(50);
  EXPECT_EQ(setting->UpdateRateList()->size(), rates);
  EXPECT_NE(settingCopy->Range1(), setting->Range1());
  EXPECT_EQ(settingCopy->CurrentUnit(), setting->CurrentUnit());
}

// The weights of a weight data copy share one allocation: a weight outlives the record it was
// read from, and nothing of the copy outlives its last holder.
// The copy and its weights share one allocation, yet each lives as long as its own holders.
TEST(CloneData, WeightDataCopyAndEachOfItsWeightsLiveAsLongAsTheirHolders) {
  auto copy = CloneData::CloneScaleWeightData(SampleRecord<W::ScaleWeightData>(1));
  const std::weak_ptr<W::ScaleWeightData> record = copy;
  std::weak_ptr<W::Weight> net = copy->NetWeight();
  auto gross = copy->GrossWeight();
  const double value = gross->WeightValue();
  EXPECT_NE(gross, copy->NetWeight());
  copy.reset();
  EXPECT_TRUE(record.expired());
  EXPECT_TRUE(net.expired()) << "a weight that nobody holds goes with its record";
  auto other = CloneData::CloneScaleWeightData(SampleRecord<W::ScaleWeightData>(2));
  EXPECT_EQ(gross->WeightValue(), value);
  gross->SetWeightValue(value + 1);
  EXPECT_EQ(gross->WeightValue(), value + 1);
  gross.reset();
}

TEST(CloneData, IOBoardStatusLeavesOutAbsentInputStatuses) {
  using Inputs = IO::IOBoardIOStatus::InputStatusMap::element_type;
  using Outputs = IO::IOBoardIOStatus::OutputStatusMap::element_type;
  auto source = std::make_shared<IO::IOBoardIOStatus>();
  auto inputs = std::make_shared<Inputs>();
  for (std::uint8_t port = 1; port <= 4; ++port) {
    auto status = std::make_shared<IO::InputStatus>();
    status->SetIsValid(true);
    status->SetElectricalLevel(port % 2 ? IO::enumElectricalLevel::High
                                        : IO::enumElectricalLevel::Invalid);
    // Port 3 has an entry with a null status. Ports 1, 2 and 4 have real ones, so the copy should
    // list 1, 2, 4.
    inputs->Set(port, port == 3 ? nullptr : status);
  }
  source->SetInputStatuses(inputs);
  source->SetOutputStatuses(std::make_shared<Outputs>(
      Outputs{{2, IO::enumElectricalLevel::High}, {1, IO::enumElectricalLevel::Invalid}}));

  const auto copy = CloneData::CloneIOBoardIOStatus(source);
  std::vector<std::uint8_t> ports;
  for (const auto& [port, status] : *copy->InputStatuses()) {
    ports.push_back(port);
    EXPECT_TRUE(DeepEqual(status, At(inputs, port)));
    // Equal content but another object: the statuses are copied, not just the map around them.
    EXPECT_NE(status, At(inputs, port));
  }
  EXPECT_EQ(ports, (std::vector<std::uint8_t>{1, 2, 4}));
  EXPECT_TRUE(DeepEqual(copy->OutputStatuses(), source->OutputStatuses()));
  EXPECT_NE(copy->OutputStatuses(), source->OutputStatuses());

  // Absent maps stay absent.
  const auto bare = CloneData::CloneIOBoardIOStatus(std::make_shared<IO::IOBoardIOStatus>());
  EXPECT_EQ(bare->InputStatuses(), nullptr);
  EXPECT_EQ(bare->OutputStatuses(), nullptr);
}

}  // namespace
}  // namespace tessel::test
