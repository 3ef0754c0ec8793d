#pragma once
// Settings of the PLC interface card and of the analog output card. Both exist
// in the two proxy namespaces (the weighing service's callbacks carry them):
// defined once as templates over the namespace's types.

#include <cstdint>

#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"

namespace Korvax::Tessel::APIClient::detail {

template <class NS>
class BasicPLCSetting : public DataContract {
  using Self = BasicPLCSetting;

 public:
  static constexpr std::string_view ContractName = "PLCSetting";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using PLCTypeType = typename NS::enumPLCType;
#define TESSEL_FIELDS(F)              \
  F(std::int32_t, InputCyclicLength)  \
  F(bool, IsAppModeEnabled)           \
  F(bool, IsEnabled)                  \
  F(std::int32_t, OutputCyclicLength) \
  F(PLCTypeType, PLCType)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

template <class NS>
class BasicAnalogOutputSetting : public DataContract {
  using Self = BasicAnalogOutputSetting;

 public:
  static constexpr std::string_view ContractName = "AnalogOutputSetting";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using OutputTypeType = typename NS::enumAnalogOutputType;
#define TESSEL_FIELDS(F)        \
  F(bool, IsAppModeEnabled)     \
  F(bool, IsEnabled)            \
  F(OutputTypeType, OutputType) \
  F(double, SpanValue)          \
  F(double, ZeroValue)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

}  // namespace Korvax::Tessel::APIClient::detail

namespace Korvax::Tessel::APIClient::APIServiceReference {
using PLCSetting = detail::BasicPLCSetting<detail::WeighingServiceTypes>;
using AnalogOutputSetting = detail::BasicAnalogOutputSetting<detail::WeighingServiceTypes>;
}  // namespace Korvax::Tessel::APIClient::APIServiceReference

namespace Korvax::Tessel::APIClient::APIServiceIOReference {
using PLCSetting = detail::BasicPLCSetting<detail::IOServiceTypes>;
using AnalogOutputSetting = detail::BasicAnalogOutputSetting<detail::IOServiceTypes>;
}  // namespace Korvax::Tessel::APIClient::APIServiceIOReference
