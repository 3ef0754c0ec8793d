#pragma once
// Records of discrete IO. InputStatus and IOBoardIOStatus exist in both proxy
// namespaces (the weighing service's callback carries them too): they are
// defined once, as templates over the namespace's types, and each namespace
// names its own instance. IOSetting belongs to the IO service only.

#include <cstdint>
#include <memory>

#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"

namespace Korvax::Tessel::APIClient::detail {

template <class NS>
class BasicInputStatus : public DataContract {
  using Self = BasicInputStatus;

 public:
  static constexpr std::string_view ContractName = "InputStatus";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using Level = typename NS::enumElectricalLevel;
#define TESSEL_FIELDS(F)        \
  F(Level, ElectricalLevel)     \
  F(bool, HaveFallingEdgeEvent) \
  F(bool, HaveRisingEdgeEvent)  \
  F(bool, IsValid)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

template <class NS>
class BasicIOBoardIOStatus : public DataContract {
  using Self = BasicIOBoardIOStatus;

 public:
  static constexpr std::string_view ContractName = "IOBoardIOStatus";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  using InputStatusType = BasicInputStatus<NS>;
  using Level = typename NS::enumElectricalLevel;
  // port number -> status of the input
  using InputStatusMap =
      std::shared_ptr<Dictionary<std::uint8_t, std::shared_ptr<InputStatusType>>>;
  // port number -> level of the output
  using OutputStatusMap = std::shared_ptr<Dictionary<std::uint8_t, Level>>;
#define TESSEL_FIELDS(F)           \
  F(InputStatusMap, InputStatuses) \
  F(bool, IsAvailable)             \
  F(OutputStatusMap, OutputStatuses)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

}  // namespace Korvax::Tessel::APIClient::detail

namespace Korvax::Tessel::APIClient::APIServiceReference {
using InputStatus = detail::BasicInputStatus<detail::WeighingServiceTypes>;
using IOBoardIOStatus = detail::BasicIOBoardIOStatus<detail::WeighingServiceTypes>;
// board type -> slot number -> status of the board, as the IO status callback delivers it
using IOStatusMap =
    Dictionary<enumIOBoardType,
               std::shared_ptr<Dictionary<std::uint8_t, std::shared_ptr<IOBoardIOStatus>>>>;
}  // namespace Korvax::Tessel::APIClient::APIServiceReference

namespace Korvax::Tessel::APIClient::APIServiceIOReference {
using InputStatus = detail::BasicInputStatus<detail::IOServiceTypes>;
using IOBoardIOStatus = detail::BasicIOBoardIOStatus<detail::IOServiceTypes>;
using SlotStatusMap = Dictionary<std::uint8_t, std::shared_ptr<IOBoardIOStatus>>;
// board type -> slot number -> status of the board
using IOStatusMap = Dictionary<enumIOBoardType, std::shared_ptr<SlotStatusMap>>;

class IOSetting : public DataContract {
  using Self = IOSetting;

 public:
  static constexpr std::string_view ContractName = "IOSetting";
  static constexpr std::string_view ContractNamespace = kModelNamespace;
  // board type -> slot numbers of the boards of that type, in creation order
  using DeviceMap =
      std::shared_ptr<Dictionary<enumIOBoardType, std::shared_ptr<List<std::uint8_t>>>>;
#define TESSEL_FIELDS(F)              \
  F(bool, AutoResetFallingEdgeEvents) \
  F(bool, AutoResetRisingEdgeEvents)  \
  F(DeviceMap, IODevices)
  TESSEL_DC_MEMBERS(TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

}  // namespace Korvax::Tessel::APIClient::APIServiceIOReference
