#pragma once
// The settings of the PLC and analog output cards: those they use until the
// server has told them better (and after a fetch that failed), and how a
// card changes its setting.

#include <memory>
#include <utility>

#include "tessel/contracts/PLCRecords.hpp"

namespace tessel::plc {

namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;

// UnknownType, disabled, application mode off, both cyclic lengths 0.
inline std::shared_ptr<IO::PLCSetting> DefaultPLCSetting() {
  auto setting = std::make_shared<IO::PLCSetting>();
  setting->SetPLCType(IO::enumPLCType::UnknownType);
  setting->SetIsEnabled(false);
  setting->SetIsAppModeEnabled(false);
  setting->SetInputCyclicLength(0);
  setting->SetOutputCyclicLength(0);
  return setting;
}

// Disabled, voltage output, application mode off, zero 0.0, span 100.0.
inline std::shared_ptr<IO::AnalogOutputSetting> DefaultAnalogOutputSetting() {
  auto setting = std::make_shared<IO::AnalogOutputSetting>();
  setting->SetIsEnabled(false);
  setting->SetOutputType(IO::enumAnalogOutputType::Voltage);
  setting->SetIsAppModeEnabled(false);
  setting->SetZeroValue(0.0);
  setting->SetSpanValue(100.0);
  return setting;
}

// The card's setting becomes a changed copy of itself (made by clone, changed
// by change), so that a setting an application holds is never written while
// it may read it. The caller holds the card's mutex.
template <class Setting, class Clone, class Change>
void ChangeSetting(std::shared_ptr<Setting>& setting, Clone&& clone, Change&& change) {
  auto updated = clone(setting);
  change(*updated);
  setting = std::move(updated);
}

}  // namespace tessel::plc
