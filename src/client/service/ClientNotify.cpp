/*
 * Bridges the service's pushes to events inside the process: ServiceChannel hands a one-way
 * message to its callback object through wire::DispatchCallback, and when that object is a
 * ClientNotify, a method here raises the matching event with *this as the sender. The methods keep
 * no state, compare nothing with earlier pushes and filter no values, so subscribers see what
 * arrived. The lambdas given to RaiseWith capture the parameters by reference and are therefore
 * usable only until the method returns.
 */
#include "tessel/client/ClientNotify.hpp"

namespace Korvax::Tessel::APIClient {

using namespace Events;
namespace W = APIServiceReference;

// Each callback raises its event with a new argument object, made only when
// the event has subscribers. The source client is passed on by the first two
// callbacks only.

void ClientNotify::DoServerStopping(const OptionalString& sourceClientID) {
  ServerStopping.RaiseWith(
      *this, [&] { return std::make_shared<const ClientIDEventArgs>(sourceClientID); });
}

void ClientNotify::DoOperatorCancelShutDown(const OptionalString& sourceClientID,
                                            bool cancelShutDown) {
  // The event is raised for false as well as for true, so a subscriber must read the flag and not
  // take the event itself as a cancellation.
  OperatorCancelShutDown.RaiseWith(*this, [&] {
    return std::make_shared<const ShutdownResponseEventArgs>(sourceClientID, cancelShutDown);
  });
}

void ClientNotify::DoWeighingDataReceived(const std::shared_ptr<W::WeightDataMap>& weightDatas) {
  // The pointer is not tested here: a null map still raises the event.
  WeighingDataReceived.RaiseWith(
      *this, [&] { return std::make_shared<const TerminalWeightDataEventArgs>(weightDatas); });
}

void ClientNotify::DoCurrentScaleSwitched(const OptionalString&, std::int32_t oldScaleNo,
                                          std::int32_t newScaleNo) {
  // Both numbers have the same type, so exchanging them would still compile; the old one goes
  // first. A switch from scale 1 to scale 2 gives (1, 2).
  CurrentScaleSwitched.RaiseWith(*this, [&] {
    return std::make_shared<const ScaleSwitchedEventArgs>(oldScaleNo, newScaleNo);
  });
}

void ClientNotify::DoScaleWeighingModeChanged(const OptionalString&, std::int32_t scaleNo,
                                              W::enumScaleWeighingMode scaleWeighingMode,
                                              const std::shared_ptr<W::Weight>& tareWeight) {
  // Mode and tare travel in one argument object, so a subscriber gets the pair that belongs to the
  // same push.
  ScaleWeighingModeChanged.RaiseWith(*this, [&] {
    return std::make_shared<const ScaleWeighingModeEventArgs>(scaleNo, scaleWeighingMode,
                                                              tareWeight);
  });
}

void ClientNotify::DoScaleZeroed(const OptionalString&, std::int32_t scaleNo) {
  ScaleZeroed.RaiseWith(*this, [&] { return std::make_shared<const ScaleNoEventArgs>(scaleNo); });
}

void ClientNotify::DoScaleUnitChanged(const OptionalString&, std::int32_t scaleNo,
                                      W::enumWeightUnit unit) {
  ScaleUnitChanged.RaiseWith(
      *this, [&] { return std::make_shared<const ScaleUnitChangedEventArgs>(scaleNo, unit); });
}

void ClientNotify::DoScaleSecondaryUnitChanged(const OptionalString&, std::int32_t scaleNo,
                                               W::enumWeightUnit unit) {
  // The argument type is the one ScaleUnitChanged uses; only the event subscribed to tells which
  // of the two units changed.
  ScaleSecondaryUnitChanged.RaiseWith(
      *this, [&] { return std::make_shared<const ScaleUnitChangedEventArgs>(scaleNo, unit); });
}

void ClientNotify::DoSetupUIStatusChanged(const OptionalString&, bool status) {
  SetupUIStatusChanged.RaiseWith(
      *this, [&] { return std::make_shared<const SetupUIStatusEventArgs>(status); });
}

void ClientNotify::DoWeightWindowChanged(
    const OptionalString&, const std::shared_ptr<W::WeightWindow>& weightWindowStatus) {
  WeightWindowChanged.RaiseWith(*this, [&] {
    return std::make_shared<const WeightWindowStatusEventArgs>(weightWindowStatus);
  });
}

void ClientNotify::DoNewIOStatusReached(const OptionalString&,
                                        const std::shared_ptr<W::IOStatusMap>& ioStatuses) {
  NewIOStatusReached.RaiseWith(
      *this, [&] { return std::make_shared<const IOStatusEventArgs>(ioStatuses); });
}

void ClientNotify::DoAnalogOutputSettingChanged(
    const std::shared_ptr<W::AnalogOutputSetting>& setting) {
  AnalogOutputSettingChanged.RaiseWith(
      *this, [&] { return std::make_shared<const AnalogOutputSettingEventArgs>(setting); });
}

void ClientNotify::DoPLCSettingChanged(const std::shared_ptr<W::PLCSetting>& setting) {
  PLCSettingChanged.RaiseWith(*this,
                              [&] { return std::make_shared<const PLCSettingEventArgs>(setting); });
}

}  // namespace Korvax::Tessel::APIClient
