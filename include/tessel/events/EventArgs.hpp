#pragma once
// Argument classes of the events that the server's pushes raise. Each stores
// what its constructor was given and exposes it read-only; object-valued
// properties hold the very object passed in, except for the three converting
// constructors, which build new IO-service records from the weighing
// service's copies that a callback delivers.

#include <cstdint>
#include <memory>
#include <utility>

#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "tessel/events/Event.hpp"

namespace Korvax::Tessel::APIClient::Events {

namespace W = ::Korvax::Tessel::APIClient::APIServiceReference;
namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;

class ClientIDEventArgs : public EventArgs {
 public:
  explicit ClientIDEventArgs(OptionalString sourceClientID)
      : sourceClientID_(std::move(sourceClientID)) {}
  // The client that caused the notice (the name is the API's own spelling).
  [[nodiscard]] const OptionalString& SoureClientID() const noexcept { return sourceClientID_; }

 private:
  OptionalString sourceClientID_;
};

class ShutdownResponseEventArgs : public EventArgs {
 public:
  ShutdownResponseEventArgs(OptionalString sourceClientID, bool cancelShutDown)
      : sourceClientID_(std::move(sourceClientID)), cancelShutDown_(cancelShutDown) {}
  [[nodiscard]] const OptionalString& SourceClientID() const noexcept { return sourceClientID_; }
  [[nodiscard]] bool CancelShutDown() const noexcept { return cancelShutDown_; }

 private:
  OptionalString sourceClientID_;
  bool cancelShutDown_;
};

class TerminalWeightDataEventArgs : public EventArgs {
 public:
  explicit TerminalWeightDataEventArgs(std::shared_ptr<W::WeightDataMap> weightList)
      : weightList_(std::move(weightList)) {}
  [[nodiscard]] const std::shared_ptr<W::WeightDataMap>& WeightList() const noexcept {
    return weightList_;
  }

 private:
  std::shared_ptr<W::WeightDataMap> weightList_;
};

class ScaleSwitchedEventArgs : public EventArgs {
 public:
  ScaleSwitchedEventArgs(std::int32_t oldScaleNo, std::int32_t newScaleNo)
      : oldScaleNo_(oldScaleNo), newScaleNo_(newScaleNo) {}
  [[nodiscard]] std::int32_t OldScaleNo() const noexcept { return oldScaleNo_; }
  [[nodiscard]] std::int32_t NewScaleNo() const noexcept { return newScaleNo_; }

 private:
  std::int32_t oldScaleNo_;
  std::int32_t newScaleNo_;
};

class SetupUIStatusEventArgs : public EventArgs {
 public:
  explicit SetupUIStatusEventArgs(bool status) : status_(status) {}
  [[nodiscard]] bool Status() const noexcept { return status_; }

 private:
  bool status_;
};

class WeightWindowStatusEventArgs : public EventArgs {
 public:
  explicit WeightWindowStatusEventArgs(std::shared_ptr<W::WeightWindow> weightWindowStatus)
      : weightWindowStatus_(std::move(weightWindowStatus)) {}
  [[nodiscard]] const std::shared_ptr<W::WeightWindow>& WeightWindowStatus() const noexcept {
    return weightWindowStatus_;
  }

 private:
  std::shared_ptr<W::WeightWindow> weightWindowStatus_;
};

class ScaleWeightDataEventArgs : public EventArgs {
 public:
  ScaleWeightDataEventArgs(std::int32_t scaleNo, std::shared_ptr<W::ScaleWeightData> data)
      : scaleNo_(scaleNo), data_(std::move(data)) {}
  [[nodiscard]] std::int32_t ScaleNo() const noexcept { return scaleNo_; }
  [[nodiscard]] const std::shared_ptr<W::ScaleWeightData>& Data() const noexcept { return data_; }

 private:
  std::int32_t scaleNo_;
  std::shared_ptr<W::ScaleWeightData> data_;
};

class ScaleNoEventArgs : public EventArgs {
 public:
  explicit ScaleNoEventArgs(std::int32_t scaleNo) : scaleNo_(scaleNo) {}
  [[nodiscard]] std::int32_t ScaleNo() const noexcept { return scaleNo_; }

 private:
  std::int32_t scaleNo_;
};

class ScaleUnitChangedEventArgs : public EventArgs {
 public:
  ScaleUnitChangedEventArgs(std::int32_t scaleNo, W::enumWeightUnit unit)
      : scaleNo_(scaleNo), unit_(unit) {}
  [[nodiscard]] std::int32_t ScaleNo() const noexcept { return scaleNo_; }
  [[nodiscard]] W::enumWeightUnit Unit() const noexcept { return unit_; }

 private:
  std::int32_t scaleNo_;
  W::enumWeightUnit unit_;
};

class ScaleWeighingModeEventArgs : public EventArgs {
 public:
  ScaleWeighingModeEventArgs(std::int32_t scaleNo, W::enumScaleWeighingMode weighingMode,
                             std::shared_ptr<W::Weight> tareWeight)
      : scaleNo_(scaleNo), weighingMode_(weighingMode), tareWeight_(std::move(tareWeight)) {}
  [[nodiscard]] std::int32_t ScaleNo() const noexcept { return scaleNo_; }
  [[nodiscard]] W::enumScaleWeighingMode WeighingMode() const noexcept { return weighingMode_; }
  [[nodiscard]] const std::shared_ptr<W::Weight>& TareWeight() const noexcept {
    return tareWeight_;
  }

 private:
  std::int32_t scaleNo_;
  W::enumScaleWeighingMode weighingMode_;
  std::shared_ptr<W::Weight> tareWeight_;
};

class IOStatusEventArgs : public EventArgs {
 public:
  // Keeps the given map itself.
  explicit IOStatusEventArgs(std::shared_ptr<IO::IOStatusMap> ioStatuses);
  // Builds a new map of IO-service records from the callback's map; shares
  // nothing with it. Board types other than LocalIO and RemoteIO count as
  // LocalIO (their slots join those of LocalIO, a later slot replacing an
  // earlier one of the same number); levels other than Low and High become
  // Invalid. An absent map gives absent IOStatuses; an absent slot map gives
  // an empty one under its board type; absent board statuses, input maps,
  // output maps and input statuses stay absent.
  explicit IOStatusEventArgs(const std::shared_ptr<W::IOStatusMap>& ioStatuses);
  // May be null.
  [[nodiscard]] const std::shared_ptr<IO::IOStatusMap>& IOStatuses() const noexcept {
    return ioStatuses_;
  }

 private:
  std::shared_ptr<IO::IOStatusMap> ioStatuses_;
};

class PLCSettingEventArgs : public EventArgs {
 public:
  explicit PLCSettingEventArgs(std::shared_ptr<IO::PLCSetting> setting)
      : setting_(std::move(setting)) {}
  // A new IO-service setting with the pushed values; null for a null setting.
  explicit PLCSettingEventArgs(const std::shared_ptr<W::PLCSetting>& setting);
  [[nodiscard]] const std::shared_ptr<IO::PLCSetting>& Setting() const noexcept { return setting_; }

 private:
  std::shared_ptr<IO::PLCSetting> setting_;
};

class AnalogOutputSettingEventArgs : public EventArgs {
 public:
  explicit AnalogOutputSettingEventArgs(std::shared_ptr<IO::AnalogOutputSetting> setting)
      : setting_(std::move(setting)) {}
  // A new IO-service setting with the pushed values; null for a null setting.
  explicit AnalogOutputSettingEventArgs(const std::shared_ptr<W::AnalogOutputSetting>& setting);
  [[nodiscard]] const std::shared_ptr<IO::AnalogOutputSetting>& Setting() const noexcept {
    return setting_;
  }

 private:
  std::shared_ptr<IO::AnalogOutputSetting> setting_;
};

}  // namespace Korvax::Tessel::APIClient::Events
