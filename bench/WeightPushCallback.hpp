/*
 * Adds up the entries of the weight maps handed to one object, while the other callbacks have
 * empty bodies and leave the total alone. The serializer benchmark passes the same object to
 * `wire::DispatchCallback` in every iteration and reads the total once after its loop, so almost
 * no time goes to the receiving end.
 */
#pragma once
// A callback object that only counts the weights of the pushes it gets, for benchmarks that
// measure the way of a push up to the application.

#include <cstddef>
#include <memory>

#include "tessel/contracts/IAPIService.hpp"

namespace tessel::bench {

// The total is a plain integer without a lock, so calls on one object must not overlap across
// threads.
struct WeightPushCallback final
    : Korvax::Tessel::APIClient::APIServiceReference::IAPIServiceCallback {
  using OptionalString = Korvax::Tessel::APIClient::OptionalString;
  using Weight = Korvax::Tessel::APIClient::APIServiceReference::Weight;
  // Runs on over all pushes and is not reset here; it counts map entries, not pushes: three pushes
  // of two scales each leave 6.
  std::size_t weights = 0;
  void DoServerStopping(const OptionalString&) override {}
  void DoOperatorCancelShutDown(const OptionalString&, bool) override {}
  void DoWeighingDataReceived(
      const std::shared_ptr<Korvax::Tessel::APIClient::APIServiceReference::WeightDataMap>& w)
      override {
    // Reads only the size, so `w` must point to a map; an empty map adds 0.
    weights += w->size();
  }
  void DoCurrentScaleSwitched(const OptionalString&, std::int32_t, std::int32_t) override {}
  void DoScaleWeighingModeChanged(
      const OptionalString&, std::int32_t,
      Korvax::Tessel::APIClient::APIServiceReference::enumScaleWeighingMode,
      const std::shared_ptr<Weight>&) override {}
  void DoScaleZeroed(const OptionalString&, std::int32_t) override {}
  void DoScaleUnitChanged(const OptionalString&, std::int32_t,
                          Korvax::Tessel::APIClient::APIServiceReference::enumWeightUnit) override {
  }
  void DoScaleSecondaryUnitChanged(
      const OptionalString&, std::int32_t,
      Korvax::Tessel::APIClient::APIServiceReference::enumWeightUnit) override {}
  void DoSetupUIStatusChanged(const OptionalString&, bool) override {}
  void DoWeightWindowChanged(
      const OptionalString&,
      const std::shared_ptr<Korvax::Tessel::APIClient::APIServiceReference::WeightWindow>&)
      override {}
  void DoNewIOStatusReached(
      const OptionalString&,
      const std::shared_ptr<Korvax::Tessel::APIClient::APIServiceReference::IOStatusMap>&)
      override {}
  void DoAnalogOutputSettingChanged(
      const std::shared_ptr<Korvax::Tessel::APIClient::APIServiceReference::AnalogOutputSetting>&)
      override {}
  void DoPLCSettingChanged(
      const std::shared_ptr<Korvax::Tessel::APIClient::APIServiceReference::PLCSetting>&) override {
  }
};

}  // namespace tessel::bench
