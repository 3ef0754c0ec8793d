// Properties that hold for every data contract and fault record: members in
// wire order with their types, defaults, and the change notification.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "unit/contracts/RecordKit.hpp"

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

// The member tables of the records, as "Name:type" in wire order.
const std::map<std::string, std::string, std::less<>> kPartMembers = {
    {"Weight", "Digitals:uint8 Status:enumWeightStatus Unit:enumWeightUnit WeightValue:float64"},
    {"WeightRange",
     "RangeUnit:enumWeightUnit Resolution:float64 ResolutionUnit:enumWeightUnit "
     "UpValveWeight:float64"},
    {"TerminalSetting",
     "APIClientVersion:string APIServerCodePage:string APIServerVersion:string "
     "ApplicatonVerison:string BIOSVersion:string CurrentScaleNo:int32 ScaleNos:string "
     "SerialNumber:string TerminalID1:string TerminalID2:string TerminalID3:string "
     "WMApprovalMode:bool"},
    {"WeightWindow",
     "DockStyle:enumUIDockStyle Height:int32 IsHidden:bool Left:int32 "
     "Size:enumWeighingWindowSize Top:int32 Width:int32"},
    {"AlibiRecord", "ID:int32"},
    {"ScaleSetting",
     "Approval:bool AutoStableLevel:string AutoStableLevelList:list<string> AutoTareEnabled:bool "
     "AutoTarePossible:bool AutoZeroEnabled:bool AutoZeroPossible:bool ConversionAllowed:bool "
     "CurrentLanguage:enumLanguage CurrentUnit:enumWeightUnit IsRestarting:bool "
     "MaxCapacity:float64 MaxCapacityUnit:enumWeightUnit MaxPresetTare:float64 "
     "MaxPresetTareUnit:enumWeightUnit MinCapacity:float64 MinCapacityUnit:enumWeightUnit "
     "PrimaryUnit:enumWeightUnit Range1:WeightRange Range2:WeightRange Range3:WeightRange "
     "RestartPossible:bool ScaleNO:int32 ScaleType:enumScaleType SecondUnit:enumWeightUnit "
     "SecondUnitList:list<enumWeightUnit> SerialNumber:string "
     "SupportLanguageList:list<enumLanguage> UpdateRate:int32 UpdateRateList:list<int32> "
     "VerificationInterval:enumVerificationInterval VibrationAdapter:string "
     "VibrationAdapterList:list<string> WeightProcessAdapter:string "
     "WeightProcessAdapterList:list<string>"},
    {"ScaleWeightData",
     "GrossWeight:Weight HighSolutionWeight:Weight NetWeight:Weight ScaleStatus:enumScaleStaus "
     "ScaleWeighingMode:enumScaleWeighingMode TareWeight:Weight WeightStable:bool"},
    {"InputStatus",
     "ElectricalLevel:enumElectricalLevel HaveFallingEdgeEvent:bool HaveRisingEdgeEvent:bool "
     "IsValid:bool"},
    {"IOBoardIOStatus",
     "InputStatuses:map<uint8,InputStatus> IsAvailable:bool "
     "OutputStatuses:map<uint8,enumElectricalLevel>"},
    {"IOSetting",
     "AutoResetFallingEdgeEvents:bool AutoResetRisingEdgeEvents:bool "
     "IODevices:map<enumIOBoardType,list<uint8>>"},
    {"PLCSetting",
     "InputCyclicLength:int32 IsAppModeEnabled:bool IsEnabled:bool OutputCyclicLength:int32 "
     "PLCType:enumPLCType"},
    {"AnalogOutputSetting",
     "IsAppModeEnabled:bool IsEnabled:bool OutputType:enumAnalogOutputType SpanValue:float64 "
     "ZeroValue:float64"},
    {"APIServiceIsUnavailableExceptionFault", ""},
    {"ConnectIsIllegalExceptionFault", "ClientID:string"},
    {"SDServerNotConnectedExceptionFault", "IPAddress:string Port:int32"},
    {"SDServerPerformFailedExceptionFault", "Command:string Response:string"},
    {"ScaleNotExistExceptionFault", "ScaleNo:int32"},
    {"UnitIsNotSupportExceptionFault", ""},
    {"DiscreteIODeviceNotExistExceptionFault", "BoardType:enumIOBoardType SlotNo:uint8"},
    {"DiscreteIOPortOutOfRangeExceptionFault",
     "BoardType:enumIOBoardType Direction:enumIODirection MaxPortNo:uint8 MinPortNo:uint8 "
     "PortNo:uint8"},
    {"AnalogOutputBoardNotAvailableExceptionFault", ""},
    {"AnalogOutputBoardNotInAppModeExceptionFault", ""},
};

// Spells a member type as the table above does, recursing through lists and maps. A shared pointer
// to a dictionary from enumIOBoardType to a shared vector of uint8 gives
// "map<enumIOBoardType,list<uint8>>". The result is compared as exact text, so spacing and
// punctuation here must match the table.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, api::OptionalString>) {
    return "string";
  } else if constexpr (std::is_enum_v<T>) {
    // Enumerations and records are spelled by contract name without their C++ namespace, so one
    // table row can serve the copies of a record in both service namespaces.
    return std::string(DescribeEnum(T{}).contractName);
  } else if constexpr (kit::IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    if constexpr (kit::Record<E>) {
      return std::string(E::ContractName);
    } else if constexpr (kit::IsVector<E>::value) {
      return "list<" + TypeName<typename E::value_type>() + ">";
    } else {
      return "map<" + TypeName<typename E::key_type>() + "," + TypeName<typename E::mapped_type>() +
             ">";
    }
  } else {
    // No table row contains a question mark, so a member of a type not handled above fails the
    // comparison instead of passing unnoticed.
    return "?";
  }
}

// Builds the text that a table row is compared with, following the order of VisitProperties. A
// record without members gives an empty string, which matches the rows whose text is empty.
template <class R>
std::string Members() {
  std::string text;
  R::VisitProperties([&](std::string_view name, auto getter, auto) {
    using T = std::decay_t<decltype((std::declval<const R&>().*getter)())>;
    // The separator goes before each item but the first, so the text has no trailing space that
    // would break the comparison.
    if (!text.empty())
      text += ' ';
    text += std::string(name) + ":" + TypeName<T>();
  });
  return text;
}

// The fixture holds no state; it only carries the record type, which each test reads as TypeParam.
template <class R>
class EveryRecord : public ::testing::Test {};

using AllRecords = ::testing::Types<
    W::Weight, W::WeightRange, W::TerminalSetting, W::WeightWindow, W::AlibiRecord, W::ScaleSetting,
    W::ScaleWeightData, W::InputStatus, W::IOBoardIOStatus, W::PLCSetting, W::AnalogOutputSetting,
    W::APIServiceIsUnavailableExceptionFault, W::ConnectIsIllegalExceptionFault,
    W::SDServerNotConnectedExceptionFault, W::SDServerPerformFailedExceptionFault,
    W::ScaleNotExistExceptionFault, W::UnitIsNotSupportExceptionFault, IO::InputStatus,
    IO::IOBoardIOStatus, IO::IOSetting, IO::PLCSetting, IO::AnalogOutputSetting,
    IO::APIServiceIsUnavailableExceptionFault, IO::ConnectIsIllegalExceptionFault,
    IO::SDServerNotConnectedExceptionFault, IO::SDServerPerformFailedExceptionFault,
    IO::DiscreteIODeviceNotExistExceptionFault, IO::DiscreteIOPortOutOfRangeExceptionFault,
    IO::AnalogOutputBoardNotAvailableExceptionFault,
    IO::AnalogOutputBoardNotInAppModeExceptionFault>;
// Each typed test below runs once for each type in the list. A record with a table row but no
// entry in the list is not checked by them, and one with an entry but no row fails the first test.
TYPED_TEST_SUITE(EveryRecord, AllRecords);

TYPED_TEST(EveryRecord, HasTheMembersOfItsTableInWireOrder) {
  using R = TypeParam;
  // The transparent comparator of the map lets the contract name be looked up without first
  // building a std::string.
  const auto expected = kPartMembers.find(R::ContractName);
  // This has to be an assertion that stops the test, because the end iterator must not be
  // dereferenced in the next check.
  ASSERT_NE(expected, kPartMembers.end()) << R::ContractName;
  EXPECT_EQ(Members<R>(), expected->second);

  // The serializer's view lists the same names in the same order, which is
  // the ordinal order of the names.
  std::vector<std::string> fromProperties;
  R::VisitProperties([&](std::string_view name, auto, auto) { fromProperties.emplace_back(name); });
  const auto names = MemberNames<R>();
  EXPECT_EQ(names, fromProperties);
  // Ordinal order compares character codes, so upper case sorts before lower case:
  // "APIServerVersion" precedes "ApplicatonVerison" because 'P' is less than 'p'. A name that is a
  // prefix of another comes first, as SecondUnit does before SecondUnitList.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TYPED_TEST(EveryRecord, LivesInItsContractNamespace) {
  using R = TypeParam;
  // The base class decides which namespace is expected, not the service: the weighing and IO
  // copies of a fault share one namespace, and those of a model record share the other.
  const bool isFault = std::is_base_of_v<::Qorin::Common::Toolkit::WCF::WCFExceptionFaultBase, R>;
  EXPECT_EQ(R::ContractNamespace, isFault ? api::kFaultNamespace : api::kModelNamespace);
}

TYPED_TEST(EveryRecord, StartsWithEveryMemberAtItsDefault) {
  using R = TypeParam;
  const R record;
  R::VisitProperties([&](std::string_view name, auto getter, auto) {
    using T = std::decay_t<decltype((record.*getter)())>;
    // T{} is zero for numbers and enumerations, false for bool, and absent for strings, lists,
    // maps and nested records. An enumeration therefore starts at 0 even if none of its members
    // has that value.
    EXPECT_TRUE(DeepEqual((record.*getter)(), T{})) << name;
  });
  EXPECT_EQ(record.ExtensionData(), nullptr);
}

// What one assignment to a member notifies.
struct Notices {
  std::vector<std::string> names;
  // Compares what has been collected since the previous call, then empties the list, so each step
  // is judged only on its own notices. The clearing also happens after a mismatch, since EXPECT_EQ
  // does not stop the test.
  void Expect(const std::vector<std::string>& expected, std::string_view member,
              std::string_view step) {
    EXPECT_EQ(names, expected) << member << ": " << step;
    names.clear();
  }
};

// Takes each member through a series of assignments and checks after each one whether a notice
// came and which name it carried. The steps depend on their order, because each starts from the
// value the previous one left.
TYPED_TEST(EveryRecord, NotifiesOncePerChangedMember) {
  using R = TypeParam;
  R::VisitProperties([&](std::string_view member, auto getter, auto setter) {
    using T = std::decay_t<decltype((std::declval<const R&>().*getter)())>;
    const std::vector<std::string> once{std::string(member)};
    // Every member gets a new record and an empty list, so values and notices from one member
    // cannot affect the next.
    R record;
    Notices seen;
    // The token is declared after the record and the list that the callback refers to, so it is
    // destroyed before both of them.
    auto token = record.PropertyChanged.Subscribe([&](api::DataContract& sender, const auto& e) {
      EXPECT_EQ(&sender, static_cast<api::DataContract*>(&record));
      seen.names.push_back(e->PropertyName());
    });

    (record.*setter)(T{});
    seen.Expect({}, member, "the default over the default");
    // Seed 7 gives 8 for an integer, 7.25 for a double and "text 7" for a string. The value is
    // kept in a variable so that the very same object can be assigned twice.
    const T value = Sample<T>(7);
    (record.*setter)(value);
    seen.Expect(once, member, "a new value");
    // DeepEqual looks only at content; whether the setter tells objects apart by address is
    // checked further down.
    EXPECT_TRUE(DeepEqual((record.*getter)(), value)) << member;
    (record.*setter)(value);
    seen.Expect({}, member, "the value it holds");

    if constexpr (kit::IsSharedPtr<T>::value) {
      // Records, lists and maps compare by identity.
      (record.*setter)(Sample<T>(7));
      // The second Sample call allocates a new object with the same content as the one held, so
      // only the pointer differs, and that alone must cause a notice.
      seen.Expect(once, member, "an equal object held elsewhere");
    } else if constexpr (std::is_same_v<T, api::OptionalString>) {
      // Strings have no identity of their own: they compare by value.
      (record.*setter)(T(std::string(*value)));
      seen.Expect({}, member, "an equal string");
    } else if constexpr (std::is_floating_point_v<T>) {
      (record.*setter)(std::numeric_limits<T>::quiet_NaN());
      seen.Expect(once, member, "NaN");
      (record.*setter)(-std::numeric_limits<T>::quiet_NaN());
      // NaN compares unequal to itself, so a setter using a plain == would notify here. The sign
      // is flipped so that a comparison of raw bits would notify as well.
      seen.Expect({}, member, "NaN over NaN");
    }
    (record.*setter)(T{});
    // Each branch above leaves the member at a non-default value, so this step is a real change
    // for every type.
    seen.Expect(once, member, "back to the default");

    record.SetExtensionData(std::make_shared<api::ExtensionDataObject>());
    // Extension data is not one of the record's members, so setting it, even from null to an
    // object, must stay silent.
    seen.Expect({}, member, "extension data");
  });
}

// The checks are made at compile time: a nested alias that pointed into the other service's
// namespace would stop this file from building.
TEST(RecordNamespaces, EachCopyRefersToTheTypesOfItsOwnNamespace) {
  static_assert(std::is_same_v<W::InputStatus::Level, W::enumElectricalLevel>);
  static_assert(std::is_same_v<IO::InputStatus::Level, IO::enumElectricalLevel>);
  static_assert(std::is_same_v<W::IOBoardIOStatus::InputStatusType, W::InputStatus>);
  static_assert(std::is_same_v<IO::IOBoardIOStatus::InputStatusType, IO::InputStatus>);
  static_assert(std::is_same_v<W::PLCSetting::PLCTypeType, W::enumPLCType>);
  static_assert(std::is_same_v<IO::AnalogOutputSetting::OutputTypeType, IO::enumAnalogOutputType>);
  // If the two copies were one type, the assertions above would hold whichever namespace an alias
  // named, so the copies must also be shown to be distinct.
  static_assert(!std::is_same_v<W::InputStatus, IO::InputStatus>);
  static_assert(
      !std::is_same_v<W::ConnectIsIllegalExceptionFault, IO::ConnectIsIllegalExceptionFault>);
  SUCCEED();
}

TEST(Dictionary, KeepsInsertionOrderAndUniqueKeys) {
  api::Dictionary<std::uint8_t, int> map;
  map.Set(3, 30);
  map.Set(1, 10);
  // Add refuses a key that is already present and leaves its value alone, so 3 still maps to 30
  // afterwards. Set, by contrast, overwrites.
  EXPECT_FALSE(map.Add(3, 99));
  map.Set(2, 20);
  map.Set(1, 11);  // replaces in place
  std::vector<std::pair<std::uint8_t, int>> items(map.begin(), map.end());
  // Key 1 was set to 11 after key 2 was inserted, yet it keeps its second place. Sorting by key
  // would have given 1, 2, 3 instead.
  EXPECT_EQ(items, (std::vector<std::pair<std::uint8_t, int>>{{3, 30}, {1, 11}, {2, 20}}));
  EXPECT_TRUE(map.Remove(1));
  EXPECT_FALSE(map.Remove(1));
  // Find reports a missing key with a null pointer, while At throws. The last check shows that
  // removing an entry from the middle leaves the one after it reachable.
  EXPECT_EQ(map.Find(1), nullptr);
  EXPECT_EQ(At(map, 2), 20);
}

}  // namespace
}  // namespace tessel::test
