/*
 * Preprocessor lists are expanded here into the enum types of both services. Each list takes a
 * macro X and applies it to its name and number pairs; TESSEL_DEFINE_ENUM runs a list twice, once
 * for the enumerators and once for the table that DescribeEnum returns. EnumName, EnumFromName and
 * ToString search that table, so an edit to a list changes the type and its text conversions
 * together. The lists must stand before the namespaces that expand them. The two tag structs at
 * the end let one template pick either service's copy of the shared enums.
 */
#pragma once
// The enumerations of the two services, with their numeric values inside the
// library (on the wire a value travels as its member name). Each list below is
// the one table of its enumeration: members in declared order with values.
// Enumerations of both proxy namespaces are defined from the same list, so
// the two copies cannot drift apart, yet are distinct C++ types.

#include "tessel/contracts/DataContract.hpp"

// Weighing service
#define TESSEL_ENUM_MEMBERS_enumSwitchScaleResult(X) \
  X(SWITCHSCALE_FAILED, 1)                           \
  X(SWITCHSCALE_NOTPERFORMED, 2)                     \
  X(SWITCHSCALE_SUCCESS, 0)                          \
  X(SWITCHSCALE_UNKNOWNERROR, -1)
#define TESSEL_ENUM_MEMBERS_enumUIDockStyle(X) \
  X(None, 0)                                   \
  X(Up, 1)                                     \
  X(Bottom, 2)
#define TESSEL_ENUM_MEMBERS_enumWeighingWindowSize(X) \
  X(BIG_SIZE, 0)                                      \
  X(SMALL_SIZE, 1)
#define TESSEL_ENUM_MEMBERS_enumLanguage(X) \
  X(ENG, 0)                                 \
  X(CHN, 1)
// The spelling of each entry becomes its wire text, so renaming one changes the wire format.
// ToString turns kilograms into "kilograms", but a cast value such as 42, which has no entry, into
// "42".
#define TESSEL_ENUM_MEMBERS_enumWeightUnit(X) \
  X(None, 0)                                  \
  X(pounds, 1)                                \
  X(kilograms, 2)                             \
  X(grams, 3)                                 \
  X(metric_tons, 4)                           \
  X(tons, 5)                                  \
  X(troy_ounce, 6)                            \
  X(penny_weights, 7)                         \
  X(ounces, 8)                                \
  X(customer_unit, 9)
// No entry has the value 0, so a value-initialized enumScaleType names no member and EnumName
// gives nothing for it. None is 78 here, unlike the None of enumWeightUnit, which is 0.
#define TESSEL_ENUM_MEMBERS_enumScaleType(X) \
  X(Analog_Scale, 65)                        \
  X(Halvren_Truck_Scale, 84)                 \
  X(Marlit_Scale, 80)                        \
  X(Quenda_High_Precision_Scale, 73)         \
  X(Zoltav_High_Precision_Scale, 68)         \
  X(Pelkor_Lab_Balance, 83)                  \
  X(Summing, 85)                             \
  X(None, 78)
#define TESSEL_ENUM_MEMBERS_enumVerificationInterval(X) \
  X(E_TO_D, 0)                                          \
  X(E_TO_10D, 1)
#define TESSEL_ENUM_MEMBERS_enumScaleStaus(X) \
  X(STATUS_WEIGHTOK, 0)                       \
  X(STATUS_INVALIDWEIGHT, 1)                  \
  X(STATUS_UNDERLOAD, 2)                      \
  X(STATUS_OVERLOAD, 3)                       \
  X(STATUS_UNKNOWNERROR, 4)
// Gaps such as the one before 99 are harmless, because lookups compare the stored values and never
// use a value as an index into the table.
#define TESSEL_ENUM_MEMBERS_enumScaleWeighingMode(X) \
  X(GROSS_MODE, 0)                                   \
  X(NET_MODE, 1)                                     \
  X(INVALID_MODE, 99)
// Values 2 and 3 are the reverse of enumScaleStaus, where 2 is underload and 3 is overload.
// Convert between the two by member, not by casting the number.
#define TESSEL_ENUM_MEMBERS_enumWeightStatus(X) \
  X(VALID_WEIGHT, 0)                            \
  X(INVALID_WEIGHT, 1)                          \
  X(OVERLOADED, 2)                              \
  X(UNDERLOADED, 3)
#define TESSEL_ENUM_MEMBERS_enumTareResult(X) \
  X(TARE_NOTPERFORMED, 0)                     \
  X(TARE_INPROGRESS, 1)                       \
  X(TARE_SUCCESS, 2)                          \
  X(TARE_FAILED, 3)                           \
  X(TARE_OVERLOAD, 4)                         \
  X(TARE_UNDERLOAD, 5)                        \
  X(TARE_NOTSUPPORTED, 6)
// Values 0 to 5 run parallel to enumTareResult, but 6 (TARE_NOTSUPPORTED) has no counterpart here.
#define TESSEL_ENUM_MEMBERS_enumZeroResult(X) \
  X(ZERO_NOTPERFORMED, 0)                     \
  X(ZERO_INPROGRESS, 1)                       \
  X(ZERO_SUCCESS, 2)                          \
  X(ZERO_FAILED, 3)                           \
  X(ZERO_OVERLOAD, 4)                         \
  X(ZERO_UNDERLOAD, 5)
#define TESSEL_ENUM_MEMBERS_enumSwitchUnitResult(X) \
  X(SWITCHUNIT_SUCCESS, 0)                          \
  X(SWITCHUNIT_FAILED, 1)                           \
  X(SWITCHUNIT_NOTPERFORMED, 2)                     \
  X(SWITCHUNIT_UNKNOWNERROR, 3)
// A value-initialized variable equals ZERO_STATUS, not INVALID_STATUS.
#define TESSEL_ENUM_MEMBERS_enumZeroStatus(X) \
  X(ZERO_STATUS, 0)                           \
  X(NOT_ZERO_STATUS, 1)                       \
  X(INVALID_STATUS, 99)

// IO, PLC and analog output
#define TESSEL_ENUM_MEMBERS_enumIOBoardType(X) \
  X(LocalIO, 0)                                \
  X(RemoteIO, 1)
#define TESSEL_ENUM_MEMBERS_enumElectricalLevel(X) \
  X(Low, 0)                                        \
  X(High, 1)                                       \
  X(Invalid, 99)
#define TESSEL_ENUM_MEMBERS_enumIODirection(X) \
  X(IO_Input, 0)                               \
  X(IO_Output, 1)
// Numbering starts at 1, so a value-initialized enumPLCType is 0 and differs from UnknownType,
// which is 99.
#define TESSEL_ENUM_MEMBERS_enumPLCType(X) \
  X(ControlNet, 1)                         \
  X(ProfiBusDP, 2)                         \
  X(EthernetIP, 3)                         \
  X(DeviceNet, 4)                          \
  X(UnknownType, 99)
#define TESSEL_ENUM_MEMBERS_enumAnalogOutputType(X) \
  X(Voltage, 0)                                     \
  X(Current, 1)
// The negative value fits because the enums are defined over a signed 32-bit integer.
#define TESSEL_ENUM_MEMBERS_enumPLCOperationResult(X) \
  X(PLC_SUCCESSFULLY, 0)                              \
  X(PLC_BOARD_NOT_INSTALLED, 1)                       \
  X(PLC_NOT_IN_APPMODE, 2)                            \
  X(PLC_OFFLINE, 3)                                   \
  X(PLC_INPUT_PARAM_ERROR, 4)                         \
  X(PLC_NO_NEW_INPUT_DATA, 5)                         \
  X(PLC_UNKNOWN_ERROR, -1)

// The enumerations that exist in both proxy namespaces.
#define TESSEL_SHARED_ENUMS(E) \
  E(enumIOBoardType) E(enumElectricalLevel) E(enumPLCType) E(enumAnalogOutputType)

namespace Korvax::Tessel::APIClient::APIServiceReference {
// DescribeEnum must land in the same namespace as its enum, since argument-dependent lookup finds
// it there. The identifier given here also becomes the contractName text.
TESSEL_DEFINE_ENUM(enumSwitchScaleResult)
TESSEL_DEFINE_ENUM(enumUIDockStyle)
TESSEL_DEFINE_ENUM(enumWeighingWindowSize)
TESSEL_DEFINE_ENUM(enumLanguage)
TESSEL_DEFINE_ENUM(enumWeightUnit)
TESSEL_DEFINE_ENUM(enumScaleType)
TESSEL_DEFINE_ENUM(enumVerificationInterval)
TESSEL_DEFINE_ENUM(enumScaleStaus)
TESSEL_DEFINE_ENUM(enumScaleWeighingMode)
TESSEL_DEFINE_ENUM(enumWeightStatus)
TESSEL_DEFINE_ENUM(enumTareResult)
TESSEL_DEFINE_ENUM(enumZeroResult)
TESSEL_DEFINE_ENUM(enumSwitchUnitResult)
TESSEL_DEFINE_ENUM(enumZeroStatus)
TESSEL_SHARED_ENUMS(TESSEL_DEFINE_ENUM)
}  // namespace Korvax::Tessel::APIClient::APIServiceReference

namespace Korvax::Tessel::APIClient::APIServiceIOReference {
// Equal members of the shared enums have equal numbers in both namespaces, yet passing one copy
// where the other is expected needs an explicit cast.
TESSEL_SHARED_ENUMS(TESSEL_DEFINE_ENUM)
TESSEL_DEFINE_ENUM(enumIODirection)
TESSEL_DEFINE_ENUM(enumPLCOperationResult)
}  // namespace Korvax::Tessel::APIClient::APIServiceIOReference

namespace Korvax::Tessel::APIClient::detail {
// Type tags that select the namespace a shared record template refers to.
struct WeighingServiceTypes {
// The alias macro is undefined after use so that the next struct can define it again for the other
// namespace.
#define TESSEL_ENUM_ALIAS(E) using E = ::Korvax::Tessel::APIClient::APIServiceReference::E;
  TESSEL_SHARED_ENUMS(TESSEL_ENUM_ALIAS)
#undef TESSEL_ENUM_ALIAS
};
struct IOServiceTypes {
#define TESSEL_ENUM_ALIAS(E) using E = ::Korvax::Tessel::APIClient::APIServiceIOReference::E;
  // Besides the shared four, this tag offers enumIODirection, so a template that uses that name
  // through its tag can be instantiated only with IOServiceTypes.
  TESSEL_SHARED_ENUMS(TESSEL_ENUM_ALIAS)
  TESSEL_ENUM_ALIAS(enumIODirection)
#undef TESSEL_ENUM_ALIAS
};
}  // namespace Korvax::Tessel::APIClient::detail
