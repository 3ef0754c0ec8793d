// The enumeration tables: members in declared order with their values inside
// the library, and the lookups by name and by value.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tessel/contracts/Enumerations.hpp"

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

// Compares the descriptor table of each listed enumeration with text written out by hand. Table
// renders the members as "name=value" words in declared order. CheckedTable first tests the
// contract name, uniqueness and both lookups, then returns that text, and ROW pairs it with the
// expected text. Those general checks thus run while the vector of rows is being built, and the
// loop after it compares strings only. Adding, renaming, reordering or renumbering a member fails
// its row until the expected text is changed too.
template <class E>
std::string Table() {
  std::string text;
  for (const auto& m : DescribeEnum(E{}).members)
    text += (text.empty() ? "" : " ") + std::string(m.name) + "=" + std::to_string(m.value);
  return text;
}

// Checks that hold for every enumeration; returns its table for comparison.
template <class E>
std::string CheckedTable(std::string_view name) {
  // E{} only selects the overload by its type; its value need not name a member, as with
  // enumScaleType, where it is 0.
  const auto info = DescribeEnum(E{});
  EXPECT_EQ(info.contractName, name);
  EXPECT_EQ(info.contractNamespace, api::kEnumerationNamespace);
  std::set<std::string_view> names;
  std::set<std::int32_t> values;
  for (const auto& m : info.members) {
    // insert gives false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(names.insert(m.name).second) << name << ": name twice: " << m.name;
    EXPECT_TRUE(values.insert(m.value).second) << name << ": value twice: " << m.value;
    // Both lookups find the member and agree with each other.
    const auto value = api::EnumFromName<E>(m.name);
    // ASSERT_TRUE would need a function returning void. A failed lookup is recorded here instead,
    // and the member is skipped before the empty optional is read.
    EXPECT_TRUE(value.has_value()) << m.name;
    if (!value)
      continue;
    EXPECT_EQ(static_cast<std::int32_t>(*value), m.value);
    EXPECT_EQ(api::EnumName(*value), m.name);
    EXPECT_EQ(api::ToString(*value), m.name);
  }
  EXPECT_FALSE(api::EnumFromName<E>("NoSuchMember").has_value());
  EXPECT_FALSE(api::EnumFromName<E>("").has_value());
  if (!info.members.empty()) {
    // Names are case-sensitive on the wire.
    std::string lower(info.members[0].name);
    // Flipping bit 0x20 swaps the case of ASCII letters in both directions, so "Low" becomes "lOW"
    // and "None" becomes "nONE". An underscore turns into another character, which is still no
    // member's name.
    for (auto& c : lower)
      c = static_cast<char>(c ^ 0x20);
    EXPECT_FALSE(api::EnumFromName<E>(lower).has_value()) << lower;
  }
  // 12345 is a value that no table here contains. EnumName answers with an empty optional, while
  // ToString falls back to the decimal number.
  EXPECT_FALSE(api::EnumName(static_cast<E>(12345)).has_value());
  EXPECT_EQ(api::ToString(static_cast<E>(12345)), "12345");
  return Table<E>();
}

// One line of the comparison: actual is already computed when the row is made.
struct EnumRow {
  std::string name;
  std::string expected;
  std::string actual;
};

// The label keeps the namespace, as in "IO::enumPLCType", to tell apart enumerations that exist in
// both. CheckedTable gets the bare name, since that is the contract name.
#define ROW(NS, E, EXPECTED)                         \
  EnumRow {                                          \
#NS "::" #E, EXPECTED, CheckedTable < NS::E>(#E) \
  }

TEST(Enumerations, MembersAndValuesAreThoseOfTheContracts) {
  // These four enumerations exist in W and in IO as separate types. One text for both makes the
  // two tables agree with each other as well.
  const std::string ioBoardType = "LocalIO=0 RemoteIO=1";
  const std::string level = "Low=0 High=1 Invalid=99";
  const std::string plcType = "ControlNet=1 ProfiBusDP=2 EthernetIP=3 DeviceNet=4 UnknownType=99";
  const std::string analogType = "Voltage=0 Current=1";
  const std::vector<EnumRow> rows = {
      ROW(W, enumSwitchScaleResult,
          "SWITCHSCALE_FAILED=1 SWITCHSCALE_NOTPERFORMED=2 SWITCHSCALE_SUCCESS=0 "
          "SWITCHSCALE_UNKNOWNERROR=-1"),
      ROW(W, enumUIDockStyle, "None=0 Up=1 Bottom=2"),
      ROW(W, enumWeighingWindowSize, "BIG_SIZE=0 SMALL_SIZE=1"),
      ROW(W, enumLanguage, "ENG=0 CHN=1"),
      ROW(W, enumWeightUnit,
          "None=0 pounds=1 kilograms=2 grams=3 metric_tons=4 tons=5 troy_ounce=6 "
          "penny_weights=7 ounces=8 customer_unit=9"),
      ROW(W, enumScaleType,
          "Analog_Scale=65 Halvren_Truck_Scale=84 Marlit_Scale=80 "
          "Quenda_High_Precision_Scale=73 Zoltav_High_Precision_Scale=68 Pelkor_Lab_Balance=83 "
          "Summing=85 None=78"),
      ROW(W, enumVerificationInterval, "E_TO_D=0 E_TO_10D=1"),
      ROW(W, enumScaleStaus,
          "STATUS_WEIGHTOK=0 STATUS_INVALIDWEIGHT=1 STATUS_UNDERLOAD=2 STATUS_OVERLOAD=3 "
          "STATUS_UNKNOWNERROR=4"),
      ROW(W, enumScaleWeighingMode, "GROSS_MODE=0 NET_MODE=1 INVALID_MODE=99"),
      ROW(W, enumWeightStatus, "VALID_WEIGHT=0 INVALID_WEIGHT=1 OVERLOADED=2 UNDERLOADED=3"),
      ROW(W, enumTareResult,
          "TARE_NOTPERFORMED=0 TARE_INPROGRESS=1 TARE_SUCCESS=2 TARE_FAILED=3 TARE_OVERLOAD=4 "
          "TARE_UNDERLOAD=5 TARE_NOTSUPPORTED=6"),
      ROW(W, enumZeroResult,
          "ZERO_NOTPERFORMED=0 ZERO_INPROGRESS=1 ZERO_SUCCESS=2 ZERO_FAILED=3 ZERO_OVERLOAD=4 "
          "ZERO_UNDERLOAD=5"),
      ROW(W, enumSwitchUnitResult,
          "SWITCHUNIT_SUCCESS=0 SWITCHUNIT_FAILED=1 SWITCHUNIT_NOTPERFORMED=2 "
          "SWITCHUNIT_UNKNOWNERROR=3"),
      ROW(W, enumZeroStatus, "ZERO_STATUS=0 NOT_ZERO_STATUS=1 INVALID_STATUS=99"),
      ROW(W, enumIOBoardType, ioBoardType),
      ROW(IO, enumIOBoardType, ioBoardType),
      ROW(W, enumElectricalLevel, level),
      ROW(IO, enumElectricalLevel, level),
      ROW(IO, enumIODirection, "IO_Input=0 IO_Output=1"),
      ROW(W, enumPLCType, plcType),
      ROW(IO, enumPLCType, plcType),
      ROW(W, enumAnalogOutputType, analogType),
      ROW(IO, enumAnalogOutputType, analogType),
      ROW(IO, enumPLCOperationResult,
          "PLC_SUCCESSFULLY=0 PLC_BOARD_NOT_INSTALLED=1 PLC_NOT_IN_APPMODE=2 PLC_OFFLINE=3 "
          "PLC_INPUT_PARAM_ERROR=4 PLC_NO_NEW_INPUT_DATA=5 PLC_UNKNOWN_ERROR=-1"),
  };
  // EXPECT_EQ lets the loop go on, so one run reports every row that differs.
  for (const auto& row : rows)
    EXPECT_EQ(row.actual, row.expected) << row.name;
}
#undef ROW

TEST(Enumerations, ValuesThatAreEasyToGetWrong) {
  EXPECT_EQ(static_cast<int>(IO::enumElectricalLevel::Invalid), 99);
  EXPECT_EQ(static_cast<int>(W::enumElectricalLevel::Invalid), 99);
  EXPECT_EQ(static_cast<int>(IO::enumPLCType::UnknownType), 99);
  EXPECT_EQ(static_cast<int>(IO::enumPLCOperationResult::PLC_UNKNOWN_ERROR), -1);
  EXPECT_EQ(static_cast<int>(W::enumSwitchScaleResult::SWITCHSCALE_UNKNOWNERROR), -1);
  EXPECT_EQ(api::EnumFromName<IO::enumPLCOperationResult>("PLC_UNKNOWN_ERROR"),
            IO::enumPLCOperationResult::PLC_UNKNOWN_ERROR);
  // The default value of these names no member: it cannot be written.
  EXPECT_FALSE(api::EnumName(W::enumScaleType{}).has_value());
  // The members of enumPLCType start at 1, so a value-initialized one, 0, has no name.
  EXPECT_FALSE(api::EnumName(IO::enumPLCType{}).has_value());
  EXPECT_EQ(api::ToString(W::enumScaleType{}), "0");
  // Two enumerations have a member named None, with different values.
  EXPECT_EQ(api::EnumFromName<W::enumScaleType>("None"), W::enumScaleType::None);
  // Text alone can't tell which enumeration "None" belongs to; the type given to EnumFromName
  // decides between 78 and 0.
  EXPECT_EQ(static_cast<int>(W::enumScaleType::None), 78);
  EXPECT_EQ(static_cast<int>(W::enumWeightUnit::None), 0);
}

}  // namespace
}  // namespace tessel::test
