#pragma once
// Deep copies of the records that the components cache. A copy is a new
// object that shares no record, list or map with its source; an absent source
// gives an absent copy. Copies carry no extension data and no subscribers.

#include <memory>

#include "tessel/contracts/IORecords.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/contracts/WeighingRecords.hpp"

namespace Korvax::Tessel::APIClient {

class CloneData {
 public:
  CloneData() = delete;

  using WeightPtr = std::shared_ptr<APIServiceReference::Weight>;
  using ScaleWeightDataPtr = std::shared_ptr<APIServiceReference::ScaleWeightData>;
  using WeightRangePtr = std::shared_ptr<APIServiceReference::WeightRange>;
  using ScaleSettingPtr = std::shared_ptr<APIServiceReference::ScaleSetting>;
  using TerminalSettingPtr = std::shared_ptr<APIServiceReference::TerminalSetting>;
  using WeightWindowPtr = std::shared_ptr<APIServiceReference::WeightWindow>;
  using InputStatusPtr = std::shared_ptr<APIServiceIOReference::InputStatus>;
  using IOBoardIOStatusPtr = std::shared_ptr<APIServiceIOReference::IOBoardIOStatus>;
  using AnalogOutputSettingPtr = std::shared_ptr<APIServiceIOReference::AnalogOutputSetting>;
  using PLCSettingPtr = std::shared_ptr<APIServiceIOReference::PLCSetting>;

  static WeightPtr CloneWeight(const WeightPtr& source);
  // The copy and its weights are made in one allocation; each lives as long
  // as its own holders.
  static ScaleWeightDataPtr CloneScaleWeightData(const ScaleWeightDataPtr& source);
  static WeightRangePtr CloneWeightRange(const WeightRangePtr& source);
  static ScaleSettingPtr CloneScaleSetting(const ScaleSettingPtr& source);
  static TerminalSettingPtr CloneTerminalSetting(const TerminalSettingPtr& source);
  static WeightWindowPtr CloneWeightWindow(const WeightWindowPtr& source);
  static InputStatusPtr CloneInputStatus(const InputStatusPtr& source);
  // Input entries whose status is absent are left out of the copy.
  static IOBoardIOStatusPtr CloneIOBoardIOStatus(const IOBoardIOStatusPtr& source);
  static AnalogOutputSettingPtr CloneAnalogOutputSetting(const AnalogOutputSettingPtr& source);
  static PLCSettingPtr ClonePLCSetting(const PLCSettingPtr& source);
};

}  // namespace Korvax::Tessel::APIClient
