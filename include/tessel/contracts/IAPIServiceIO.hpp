#pragma once
// The IO service as an abstract interface: discrete IO boards, the PLC card
// and the analog output card. Failures as for IAPIService.

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"

namespace Korvax::Tessel::APIClient::APIServiceIOReference {

// A byte array of the wire; null is absent.
using ByteArray = std::shared_ptr<std::vector<std::uint8_t>>;

// Declared faults, by operation (C: ConnectIsIllegal, A: APIServiceIsUnavailable,
// N: SDServerNotConnected, P: SDServerPerformFailed, D: DiscreteIODeviceNotExist,
// R: DiscreteIOPortOutOfRange, and the argument errors):
//   GetIOBoardIOStatus: C A N P D
//   GetInputStatus, GetOutputStatus, SetOutputStatus, ResetRisingEdgeEvent,
//   ResetFallingEdgeEvent: C A N P D R
//   SetPlcAppIoSDKUsage, CyclicInputData, CyclicOutputData,
//   CalibrateAnalogOutput: C A N P, Argument
//   SetAnalogOutputValue: C A N P, AnalogOutputBoardNotAvailable,
//     AnalogOutputBoardNotInAppMode, ArgumentOutOfRange
//   SetNeedIOStatus, SetAutoResetEdgeEventBehavior, GetIOSetting,
//   GetPLCCardSettingFromServer, GetAnalogOutputSetting: C A
class IAPIServiceIO {
 public:
  IAPIServiceIO() = default;
  IAPIServiceIO(const IAPIServiceIO&) = delete;
  IAPIServiceIO& operator=(const IAPIServiceIO&) = delete;
  virtual ~IAPIServiceIO() = default;

  virtual std::shared_ptr<IOBoardIOStatus> GetIOBoardIOStatus(const OptionalString& clientID,
                                                              enumIOBoardType boardType,
                                                              std::uint8_t slotNo) = 0;
  virtual std::shared_ptr<InputStatus> GetInputStatus(const OptionalString& clientID,
                                                      enumIOBoardType boardType,
                                                      std::uint8_t slotNo, std::uint8_t portNo) = 0;
  virtual enumElectricalLevel GetOutputStatus(const OptionalString& clientID,
                                              enumIOBoardType boardType, std::uint8_t slotNo,
                                              std::uint8_t portNo) = 0;
  virtual bool SetOutputStatus(const OptionalString& clientID, enumIOBoardType boardType,
                               std::uint8_t slotNo, std::uint8_t portNo,
                               enumElectricalLevel level) = 0;
  virtual bool SetNeedIOStatus(const OptionalString& clientID, bool need) = 0;
  virtual bool SetAutoResetEdgeEventBehavior(const OptionalString& clientID,
                                             bool autoResetRisingEdge,
                                             bool autoResetFallingEdge) = 0;
  virtual bool ResetRisingEdgeEvent(const OptionalString& clientID, enumIOBoardType boardType,
                                    std::uint8_t slotNo, std::uint8_t portNo) = 0;
  virtual bool ResetFallingEdgeEvent(const OptionalString& clientID, enumIOBoardType boardType,
                                     std::uint8_t slotNo, std::uint8_t portNo) = 0;
  virtual std::shared_ptr<IOSetting> GetIOSetting(const OptionalString& clientID) = 0;
  virtual std::shared_ptr<PLCSetting> GetPLCCardSettingFromServer(
      const OptionalString& clientID) = 0;
  virtual void SetPlcAppIoSDKUsage(const OptionalString& clientID, bool appModeEnable,
                                   std::int32_t inputCyclicLength,
                                   std::int32_t outputCyclicLength) = 0;
  virtual ByteArray CyclicInputData(const OptionalString& clientID) = 0;
  virtual enumPLCOperationResult CyclicOutputData(const OptionalString& clientID,
                                                  const ByteArray& data) = 0;
  virtual std::shared_ptr<AnalogOutputSetting> GetAnalogOutputSetting(
      const OptionalString& clientID) = 0;
  virtual void CalibrateAnalogOutput(const OptionalString& clientID, bool isAppModeEnabled,
                                     double zero, double span) = 0;
  virtual void SetAnalogOutputValue(const OptionalString& clientID, double outputValue) = 0;
};

}  // namespace Korvax::Tessel::APIClient::APIServiceIOReference
