#pragma once
// The weighing service and its callback contract as abstract interfaces.
//
// Every operation either returns the reply's result or throws one of the
// failure kinds of tessel/client/Exceptions.hpp: FaultException<TDetail> for a
// fault the operation declares (see the table in the operation's comment),
// FaultException<> for any other fault, CommunicationException, or
// TimeoutException. APIServiceClient implements IAPIService over a duplex
// channel; any other implementation can stand in for it (unit tests do).

#include <cstdint>
#include <memory>

#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"

namespace Korvax::Tessel::APIClient::APIServiceReference {

// Declared faults, by operation (C: ConnectIsIllegal, A: APIServiceIsUnavailable,
// N: SDServerNotConnected, P: SDServerPerformFailed, S: ScaleNotExist,
// U: UnitIsNotSupport, and the argument errors):
//   RegisterClient: C A N P, ArgumentNull, ArgumentOutOfRange
//   SwitchScale, GetScaleSetting, ButtonTareScale, ClearTare, ZeroScale,
//   GetScaleWeighingMode, IsAtZero: C A N P S
//   KeyPadTareScale: C A N P S, ArgumentNull, Argument
//   SwitchUnit, SwitchSecondaryUnit: C A N P S U
//   GetTerminalSetting: C A N P
//   ShowSetupUI, SetWeightWindowStatus, GetWeightWindowStatus: C A
//   GetScaleWeight: C A S
//   ShutdownTerminal, UnRegisterClient, SetNeedWeightData, InsertNewAlibi, ReadAlibi: none
class IAPIService {
 public:
  IAPIService() = default;
  IAPIService(const IAPIService&) = delete;
  IAPIService& operator=(const IAPIService&) = delete;
  virtual ~IAPIService() = default;

  virtual void ShutdownTerminal(const OptionalString& clientID, bool force) = 0;
  virtual void RegisterClient(const OptionalString& clientID, const OptionalString& ipAddress,
                              const OptionalString& description,
                              const OptionalString& ciphertext) = 0;
  virtual bool UnRegisterClient(const OptionalString& clientID) = 0;
  virtual void SetNeedWeightData(const OptionalString& clientID, bool need) = 0;
  virtual enumSwitchScaleResult SwitchScale(const OptionalString& clientID,
                                            std::int32_t ScaleNo) = 0;
  virtual void ShowSetupUI(const OptionalString& clientID) = 0;
  virtual std::shared_ptr<TerminalSetting> GetTerminalSetting(const OptionalString& clientID) = 0;
  virtual void SetWeightWindowStatus(const OptionalString& clientID,
                                     const std::shared_ptr<WeightWindow>& weightWindowStatus) = 0;
  virtual std::shared_ptr<WeightWindow> GetWeightWindowStatus(const OptionalString& clientID) = 0;
  virtual void InsertNewAlibi(const OptionalString& clientID, const OptionalString& userData) = 0;
  virtual std::shared_ptr<AlibiRecord> ReadAlibi(const OptionalString& clientID,
                                                 std::int32_t alibiID) = 0;
  virtual std::shared_ptr<ScaleSetting> GetScaleSetting(std::int32_t scaleNo,
                                                        const OptionalString& clientID) = 0;
  virtual std::shared_ptr<ScaleWeightData> GetScaleWeight(const OptionalString& clientID,
                                                          std::int32_t scaleNo) = 0;
  virtual enumTareResult ButtonTareScale(const OptionalString& clientID, std::int32_t scaleNo) = 0;
  virtual enumTareResult KeyPadTareScale(const OptionalString& clientID, std::int32_t scaleNo,
                                         const std::shared_ptr<Weight>& tareWeight) = 0;
  virtual enumTareResult ClearTare(const OptionalString& clientID, std::int32_t scaleNo) = 0;
  virtual enumZeroResult ZeroScale(const OptionalString& clientID, std::int32_t scaleNo) = 0;
  virtual enumSwitchUnitResult SwitchUnit(const OptionalString& clientID, std::int32_t scaleNo,
                                          enumWeightUnit unit) = 0;
  virtual enumSwitchUnitResult SwitchSecondaryUnit(const OptionalString& clientID,
                                                   std::int32_t scaleNo, enumWeightUnit unit) = 0;
  virtual enumScaleWeighingMode GetScaleWeighingMode(const OptionalString& clientID,
                                                     std::int32_t scaleNo) = 0;
  virtual enumZeroStatus IsAtZero(const OptionalString& clientID, std::int32_t scaleNo) = 0;
};

// The server's one-way pushes. ClientNotify implements it; the duplex channel
// calls it for every callback message, on a library worker thread: one at a
// time per channel, in arrival order; channels in parallel.
class IAPIServiceCallback {
 public:
  IAPIServiceCallback() = default;
  IAPIServiceCallback(const IAPIServiceCallback&) = delete;
  IAPIServiceCallback& operator=(const IAPIServiceCallback&) = delete;
  virtual ~IAPIServiceCallback() = default;

  virtual void DoServerStopping(const OptionalString& sourceClientID) = 0;
  virtual void DoOperatorCancelShutDown(const OptionalString& sourceClientID,
                                        bool cancelShutDown) = 0;
  virtual void DoWeighingDataReceived(const std::shared_ptr<WeightDataMap>& weightDatas) = 0;
  virtual void DoCurrentScaleSwitched(const OptionalString& sourceClientID, std::int32_t oldScaleNo,
                                      std::int32_t newScaleNo) = 0;
  virtual void DoScaleWeighingModeChanged(const OptionalString& sourceClientID,
                                          std::int32_t scaleNo,
                                          enumScaleWeighingMode scaleWeighingMode,
                                          const std::shared_ptr<Weight>& tareWeight) = 0;
  virtual void DoScaleZeroed(const OptionalString& sourceClientID, std::int32_t scaleNo) = 0;
  virtual void DoScaleUnitChanged(const OptionalString& sourceClientID, std::int32_t scaleNo,
                                  enumWeightUnit unit) = 0;
  virtual void DoScaleSecondaryUnitChanged(const OptionalString& sourceClientID,
                                           std::int32_t scaleNo, enumWeightUnit unit) = 0;
  virtual void DoSetupUIStatusChanged(const OptionalString& sourceClientID, bool status) = 0;
  virtual void DoWeightWindowChanged(const OptionalString& sourceClientID,
                                     const std::shared_ptr<WeightWindow>& weightWindowStatus) = 0;
  virtual void DoNewIOStatusReached(const OptionalString& sourceClientID,
                                    const std::shared_ptr<IOStatusMap>& ioStatuses) = 0;
  virtual void DoAnalogOutputSettingChanged(
      const std::shared_ptr<AnalogOutputSetting>& setting) = 0;
  virtual void DoPLCSettingChanged(const std::shared_ptr<PLCSetting>& setting) = 0;
};

}  // namespace Korvax::Tessel::APIClient::APIServiceReference
