#pragma once
// The callback dispatcher: receives the server's pushes and raises one event
// per callback, named as the callback without "Do", with a new argument
// object. It keeps no state besides its subscriber lists and filters nothing.
//
// Thread safety: callbacks run on library worker threads, and handlers run
// there: those of one connection one at a time, in arrival order; those of
// different connections (a dispatcher may serve several) at the same time. A
// handler may call into the library. An exception thrown by a handler ends
// that callback; the later handlers of that event miss that one push.

#include <cstdint>
#include <memory>

#include "tessel/contracts/IAPIService.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"

namespace Korvax::Tessel::APIClient {

class ClientNotify : public APIServiceReference::IAPIServiceCallback {
 public:
  template <class Args>
  using NotifyEvent = Events::Event<ClientNotify, Args>;

  ClientNotify() = default;

  NotifyEvent<Events::ClientIDEventArgs> ServerStopping;
  NotifyEvent<Events::ShutdownResponseEventArgs> OperatorCancelShutDown;
  NotifyEvent<Events::TerminalWeightDataEventArgs> WeighingDataReceived;
  NotifyEvent<Events::ScaleSwitchedEventArgs> CurrentScaleSwitched;
  NotifyEvent<Events::ScaleWeighingModeEventArgs> ScaleWeighingModeChanged;
  NotifyEvent<Events::ScaleNoEventArgs> ScaleZeroed;
  NotifyEvent<Events::ScaleUnitChangedEventArgs> ScaleUnitChanged;
  NotifyEvent<Events::ScaleUnitChangedEventArgs> ScaleSecondaryUnitChanged;
  NotifyEvent<Events::SetupUIStatusEventArgs> SetupUIStatusChanged;
  NotifyEvent<Events::WeightWindowStatusEventArgs> WeightWindowChanged;
  NotifyEvent<Events::IOStatusEventArgs> NewIOStatusReached;
  NotifyEvent<Events::AnalogOutputSettingEventArgs> AnalogOutputSettingChanged;
  NotifyEvent<Events::PLCSettingEventArgs> PLCSettingChanged;

  void DoServerStopping(const OptionalString& sourceClientID) override;
  void DoOperatorCancelShutDown(const OptionalString& sourceClientID, bool cancelShutDown) override;
  void DoWeighingDataReceived(
      const std::shared_ptr<APIServiceReference::WeightDataMap>& weightDatas) override;
  void DoCurrentScaleSwitched(const OptionalString& sourceClientID, std::int32_t oldScaleNo,
                              std::int32_t newScaleNo) override;
  void DoScaleWeighingModeChanged(
      const OptionalString& sourceClientID, std::int32_t scaleNo,
      APIServiceReference::enumScaleWeighingMode scaleWeighingMode,
      const std::shared_ptr<APIServiceReference::Weight>& tareWeight) override;
  void DoScaleZeroed(const OptionalString& sourceClientID, std::int32_t scaleNo) override;
  void DoScaleUnitChanged(const OptionalString& sourceClientID, std::int32_t scaleNo,
                          APIServiceReference::enumWeightUnit unit) override;
  void DoScaleSecondaryUnitChanged(const OptionalString& sourceClientID, std::int32_t scaleNo,
                                   APIServiceReference::enumWeightUnit unit) override;
  void DoSetupUIStatusChanged(const OptionalString& sourceClientID, bool status) override;
  void DoWeightWindowChanged(
      const OptionalString& sourceClientID,
      const std::shared_ptr<APIServiceReference::WeightWindow>& weightWindowStatus) override;
  void DoNewIOStatusReached(
      const OptionalString& sourceClientID,
      const std::shared_ptr<APIServiceReference::IOStatusMap>& ioStatuses) override;
  void DoAnalogOutputSettingChanged(
      const std::shared_ptr<APIServiceReference::AnalogOutputSetting>& setting) override;
  void DoPLCSettingChanged(
      const std::shared_ptr<APIServiceReference::PLCSetting>& setting) override;
};

}  // namespace Korvax::Tessel::APIClient
