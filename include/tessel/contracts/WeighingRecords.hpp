/*
 * Defines the data records that the IAPIService operations and their callbacks exchange for
 * scales, weights and the terminal. Each record states its contract name and namespace as
 * constants, lists its fields in a local TESSEL_FIELDS macro and hands that list to
 * TESSEL_DC_MEMBERS, so one list drives the whole class body. Weight and WeightRange are the
 * building blocks: ScaleWeightData points to several Weight objects and ScaleSetting to three
 * WeightRange objects, so both must be declared before those records. The enumerations are the
 * weighing service's own, so these types cannot be mixed with those of APIServiceIOReference.
 */
#pragma once
// Records of the weighing service (namespace APIServiceReference): the
// terminal's setting, the weight window, alibi records, scale settings with
// their ranges, and weight data. Members are listed in wire order.

#include <cstdint>
#include <memory>

#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"

namespace Korvax::Tessel::APIClient::APIServiceReference {

// One value together with its unit and status. It goes both ways: KeyPadTareScale takes one as the
// tare, while ScaleWeightData and DoScaleWeighingModeChanged deliver them. WeightValue means
// nothing without Unit, so convert before comparing two objects whose units differ.
class Weight : public DataContract {
  using Self = Weight;

 public:
  static constexpr std::string_view ContractName = "Weight";
  // Data records use the model namespace, whereas the fault records take kFaultNamespace through
  // their own macro.
  static constexpr std::string_view ContractNamespace = kModelNamespace;
// Each F entry is a type and a name. The sequence is the wire order, which here is alphabetical by
// name, so a new field goes in at its sorted place and not at the end.
#define TESSEL_FIELDS(F)      \
  F(std::uint8_t, Digitals)   \
  F(enumWeightStatus, Status) \
  F(enumWeightUnit, Unit)     \
  F(double, WeightValue)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

// Resolution has a unit of its own, which the type allows to differ from RangeUnit. With a range
// in kilograms and a resolution of 5 in grams, the step is 0.005 in the range's unit.
class WeightRange : public DataContract {
  using Self = WeightRange;

 public:
  static constexpr std::string_view ContractName = "WeightRange";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
#define TESSEL_FIELDS(F)            \
  F(enumWeightUnit, RangeUnit)      \
  F(double, Resolution)             \
  F(enumWeightUnit, ResolutionUnit) \
  F(double, UpValveWeight)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

class TerminalSetting : public DataContract {
  using Self = TerminalSetting;

 public:
  static constexpr std::string_view ContractName = "TerminalSetting";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
// Sorting goes by character code, capitals first, which is why the API names stand before
// ApplicatonVerison. ScaleNos is a single optional string, not a list of numbers like the int32
// CurrentScaleNo, so a reader has to parse it and allow for its absence.
#define TESSEL_FIELDS(F)               \
  F(OptionalString, APIClientVersion)  \
  F(OptionalString, APIServerCodePage) \
  F(OptionalString, APIServerVersion)  \
  F(OptionalString, ApplicatonVerison) \
  F(OptionalString, BIOSVersion)       \
  F(std::int32_t, CurrentScaleNo)      \
  F(OptionalString, ScaleNos)          \
  F(OptionalString, SerialNumber)      \
  F(OptionalString, TerminalID1)       \
  F(OptionalString, TerminalID2)       \
  F(OptionalString, TerminalID3)       \
  F(bool, WMApprovalMode)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

// Read with GetWeightWindowStatus, written with SetWeightWindowStatus and pushed by
// DoWeightWindowChanged. The setter takes the whole record, so to change one property start from
// the record just read and keep the other values.
class WeightWindow : public DataContract {
  using Self = WeightWindow;

 public:
  static constexpr std::string_view ContractName = "WeightWindow";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
#define TESSEL_FIELDS(F)          \
  F(enumUIDockStyle, DockStyle)   \
  F(std::int32_t, Height)         \
  F(bool, IsHidden)               \
  F(std::int32_t, Left)           \
  F(enumWeighingWindowSize, Size) \
  F(std::int32_t, Top)            \
  F(std::int32_t, Width)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

// The result of ReadAlibi. It holds only the number, so the userData given to InsertNewAlibi is
// not available from it.
class AlibiRecord : public DataContract {
  using Self = AlibiRecord;

 public:
  static constexpr std::string_view ContractName = "AlibiRecord";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
#define TESSEL_FIELDS(F) F(std::int32_t, ID)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

class ScaleSetting : public DataContract {
  using Self = ScaleSetting;

 public:
  static constexpr std::string_view ContractName = "ScaleSetting";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using StringList = std::shared_ptr<List<OptionalString>>;
  using UnitList = std::shared_ptr<List<enumWeightUnit>>;
  using LanguageList = std::shared_ptr<List<enumLanguage>>;
  using IntList = std::shared_ptr<List<std::int32_t>>;
  using Range = std::shared_ptr<WeightRange>;
// F takes exactly two arguments, so a type containing a comma outside parentheses, such as a
// Dictionary with key and value, needs an alias like those above. Lists and ranges are pointers:
// test for null before use, and note that a null list differs from an empty one. Capacities and
// the preset tare each name their own unit, which need not equal CurrentUnit.
#define TESSEL_FIELDS(F)                            \
  F(bool, Approval)                                 \
  F(OptionalString, AutoStableLevel)                \
  F(StringList, AutoStableLevelList)                \
  F(bool, AutoTareEnabled)                          \
  F(bool, AutoTarePossible)                         \
  F(bool, AutoZeroEnabled)                          \
  F(bool, AutoZeroPossible)                         \
  F(bool, ConversionAllowed)                        \
  F(enumLanguage, CurrentLanguage)                  \
  F(enumWeightUnit, CurrentUnit)                    \
  F(bool, IsRestarting)                             \
  F(double, MaxCapacity)                            \
  F(enumWeightUnit, MaxCapacityUnit)                \
  F(double, MaxPresetTare)                          \
  F(enumWeightUnit, MaxPresetTareUnit)              \
  F(double, MinCapacity)                            \
  F(enumWeightUnit, MinCapacityUnit)                \
  F(enumWeightUnit, PrimaryUnit)                    \
  F(Range, Range1)                                  \
  F(Range, Range2)                                  \
  F(Range, Range3)                                  \
  F(bool, RestartPossible)                          \
  F(std::int32_t, ScaleNO)                          \
  F(enumScaleType, ScaleType)                       \
  F(enumWeightUnit, SecondUnit)                     \
  F(UnitList, SecondUnitList)                       \
  F(OptionalString, SerialNumber)                   \
  F(LanguageList, SupportLanguageList)              \
  F(std::int32_t, UpdateRate)                       \
  F(IntList, UpdateRateList)                        \
  F(enumVerificationInterval, VerificationInterval) \
  F(OptionalString, VibrationAdapter)               \
  F(StringList, VibrationAdapterList)               \
  F(OptionalString, WeightProcessAdapter)           \
  F(StringList, WeightProcessAdapterList)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

// Returned by GetScaleWeight for one scale and delivered per scale number in WeightDataMap. Each
// weight is a separate pointer that can be null and carries its own unit and status, beside the
// ScaleStatus of the scale as a whole.
class ScaleWeightData : public DataContract {
  using Self = ScaleWeightData;

 public:
  static constexpr std::string_view ContractName = "ScaleWeightData";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using WeightPtr = std::shared_ptr<Weight>;
// Copying one of these pointers shares the Weight object, so a change made through one copy shows
// through the others.
#define TESSEL_FIELDS(F)                      \
  F(WeightPtr, GrossWeight)                   \
  F(WeightPtr, HighSolutionWeight)            \
  F(WeightPtr, NetWeight)                     \
  F(enumScaleStaus, ScaleStatus)              \
  F(enumScaleWeighingMode, ScaleWeighingMode) \
  F(WeightPtr, TareWeight)                    \
  F(bool, WeightStable)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

// The map of the weighing-data callback: scale number to its weight data.
using WeightDataMap = Dictionary<std::int32_t, std::shared_ptr<ScaleWeightData>>;

}  // namespace Korvax::Tessel::APIClient::APIServiceReference
