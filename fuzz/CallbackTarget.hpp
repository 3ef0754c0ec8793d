// A callback target for the fuzz targets: keeps the records of the weighing callbacks (where
// reading by record forms matters most), ignores the rest; and the check that a callback reads
// the same by the forms of its connection's records as without them.
#pragma once

#include <memory>

#include "client/service/wire/OperationCodec.hpp"
#include "tessel/client/Exceptions.hpp"
#include "transport/serialization/DataContractSerializer.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::fuzz {

namespace api = Korvax::Tessel::APIClient;

// Keeps the records of the weighing callbacks, ignores the rest.
struct RecordKeeper final : api::APIServiceReference::IAPIServiceCallback {
  std::shared_ptr<api::APIServiceReference::WeightDataMap> weights;
  std::shared_ptr<api::APIServiceReference::Weight> tare;
  void DoServerStopping(const api::OptionalString&) override {}
  void DoOperatorCancelShutDown(const api::OptionalString&, bool) override {}
  void DoWeighingDataReceived(
      const std::shared_ptr<api::APIServiceReference::WeightDataMap>& w) override {
    weights = w;
  }
  void DoCurrentScaleSwitched(const api::OptionalString&, std::int32_t, std::int32_t) override {}
  void DoScaleWeighingModeChanged(
      const api::OptionalString&, std::int32_t, api::APIServiceReference::enumScaleWeighingMode,
      const std::shared_ptr<api::APIServiceReference::Weight>& t) override {
    tare = t;
  }
  void DoScaleZeroed(const api::OptionalString&, std::int32_t) override {}
  void DoScaleUnitChanged(const api::OptionalString&, std::int32_t,
                          api::APIServiceReference::enumWeightUnit) override {}
  void DoScaleSecondaryUnitChanged(const api::OptionalString&, std::int32_t,
                                   api::APIServiceReference::enumWeightUnit) override {}
  void DoSetupUIStatusChanged(const api::OptionalString&, bool) override {}
  void DoWeightWindowChanged(
      const api::OptionalString&,
      const std::shared_ptr<api::APIServiceReference::WeightWindow>&) override {}
  void DoNewIOStatusReached(
      const api::OptionalString&,
      const std::shared_ptr<api::APIServiceReference::IOStatusMap>&) override {}
  void DoAnalogOutputSettingChanged(
      const std::shared_ptr<api::APIServiceReference::AnalogOutputSetting>&) override {}
  void DoPLCSettingChanged(const std::shared_ptr<api::APIServiceReference::PLCSetting>&) override {}
};

// Whether the callback reads (and is one), into `target`.
inline bool Dispatch(const transport::soap::IncomingMessage& m, RecordKeeper& target,
                     transport::serialization::RecordShapes* shapes) {
  try {
    return service::wire::DispatchCallback(m, target, shapes);
  } catch (const api::CommunicationException&) {
    return false;
  }
}

inline bool SameRecords(const RecordKeeper& a, const RecordKeeper& b) {
  using service::wire::DescribeParameter;
  namespace ws = api::APIServiceReference;
  return transport::serialization::Equal(DescribeParameter<std::shared_ptr<ws::WeightDataMap>>(),
                                         &a.weights, &b.weights) &&
         transport::serialization::Equal(DescribeParameter<std::shared_ptr<ws::Weight>>(), &a.tare,
                                         &b.tare);
}

/// Reads the callback `m` without forms and with `shapes` (a connection's, which keeps the forms
/// of its records for the next callbacks): false when the two differ.
inline bool ReadsTheSameByForms(const transport::soap::IncomingMessage& m,
                                transport::serialization::RecordShapes& shapes) {
  RecordKeeper plain, shaped;
  const bool read = Dispatch(m, plain, nullptr);
  return Dispatch(m, shaped, &shapes) == read && SameRecords(plain, shaped);
}

}  // namespace tessel::fuzz
