/*
 * Builds event arguments by copying W payloads into newly made objects of the matching IO types,
 * so that handlers deal with one set of types. A null payload leaves the stored member at its
 * default. Otherwise the converted object is filled completely before it is stored. Status maps
 * are converted level by level, from board type to slot to port.
 */
#include "tessel/events/EventArgs.hpp"

namespace Korvax::Tessel::APIClient::Events {
namespace {

// Maps by enumerator, not by number, so the two enums may be numbered differently. A level that is
// neither Low nor High becomes Invalid.
IO::enumElectricalLevel ConvertLevel(W::enumElectricalLevel level) {
  switch (level) {
    case W::enumElectricalLevel::Low:
      return IO::enumElectricalLevel::Low;
    case W::enumElectricalLevel::High:
      return IO::enumElectricalLevel::High;
    default:
      return IO::enumElectricalLevel::Invalid;
  }
}

IO::enumIOBoardType ConvertBoardType(W::enumIOBoardType type) {
  return type == W::enumIOBoardType::RemoteIO ? IO::enumIOBoardType::RemoteIO
                                              : IO::enumIOBoardType::LocalIO;
}

// Null stays null, and a port map missing in the source is not set in the copy, which keeps a
// missing map distinct from an empty one.
std::shared_ptr<IO::IOBoardIOStatus> ConvertStatus(
    const std::shared_ptr<W::IOBoardIOStatus>& source) {
  if (!source)
    return nullptr;
  auto status = std::make_shared<IO::IOBoardIOStatus>();
  status->SetIsAvailable(source->IsAvailable());
  if (const auto outputs = source->OutputStatuses()) {
    auto map = std::make_shared<Dictionary<std::uint8_t, IO::enumElectricalLevel>>();
    map->reserve(outputs->size());
    for (const auto& [port, level] : *outputs)
      map->Set(port, ConvertLevel(level));
    status->SetOutputStatuses(std::move(map));
  }
  if (const auto inputs = source->InputStatuses()) {
    auto map = std::make_shared<Dictionary<std::uint8_t, std::shared_ptr<IO::InputStatus>>>();
    map->reserve(inputs->size());
    for (const auto& [port, input] : *inputs) {
      // A port whose input is null keeps its entry with a null value, so the converted map lists
      // the same ports as the source.
      std::shared_ptr<IO::InputStatus> converted;
      if (input) {
        converted = std::make_shared<IO::InputStatus>();
        converted->SetHaveFallingEdgeEvent(input->HaveFallingEdgeEvent());
        converted->SetHaveRisingEdgeEvent(input->HaveRisingEdgeEvent());
        converted->SetIsValid(input->IsValid());
        converted->SetElectricalLevel(ConvertLevel(input->ElectricalLevel()));
      }
      map->Set(port, std::move(converted));
    }
    status->SetInputStatuses(std::move(map));
  }
  return status;
}

}  // namespace

// The map already has the IO types, so the pointer is stored without converting or copying the
// contents.
IOStatusEventArgs::IOStatusEventArgs(std::shared_ptr<IO::IOStatusMap> ioStatuses)
    : ioStatuses_(std::move(ioStatuses)) {}

IOStatusEventArgs::IOStatusEventArgs(const std::shared_ptr<W::IOStatusMap>& ioStatuses) {
  if (!ioStatuses)
    return;
  auto result = std::make_shared<IO::IOStatusMap>();
  for (const auto& [boardType, slots] : *ioStatuses) {
    // Two source types can map to the same target (an unknown type counts as
    // LocalIO): their slots go into one slot map, a later slot replacing an
    // earlier one of the same number.
    auto& target = (*result)[ConvertBoardType(boardType)];
    // The index operator has just created a null entry if the board type is new. On a second
    // source type with the same target, the existing slot map is kept and added to.
    if (!target)
      target = std::make_shared<IO::SlotStatusMap>();
    // Checked only after the target exists, so a board type with a null slot map still appears in
    // the result, with an empty map.
    if (!slots)
      continue;
    for (const auto& [slot, status] : *slots)
      target->Set(slot, ConvertStatus(status));
  }
  ioStatuses_ = std::move(result);
}

PLCSettingEventArgs::PLCSettingEventArgs(const std::shared_ptr<W::PLCSetting>& setting) {
  if (!setting)
    return;
  auto converted = std::make_shared<IO::PLCSetting>();
  converted->SetIsEnabled(setting->IsEnabled());
  converted->SetIsAppModeEnabled(setting->IsAppModeEnabled());
  // The cast keeps the number, so both enums must number their members alike. Unlike in
  // ConvertLevel, an unknown value passes through unchanged.
  converted->SetPLCType(static_cast<IO::enumPLCType>(setting->PLCType()));
  converted->SetInputCyclicLength(setting->InputCyclicLength());
  converted->SetOutputCyclicLength(setting->OutputCyclicLength());
  setting_ = std::move(converted);
}

AnalogOutputSettingEventArgs::AnalogOutputSettingEventArgs(
    const std::shared_ptr<W::AnalogOutputSetting>& setting) {
  if (!setting)
    return;
  auto converted = std::make_shared<IO::AnalogOutputSetting>();
  converted->SetIsEnabled(setting->IsEnabled());
  converted->SetIsAppModeEnabled(setting->IsAppModeEnabled());
  // As with the PLC type, this depends on equal numbering in the two enums.
  converted->SetOutputType(static_cast<IO::enumAnalogOutputType>(setting->OutputType()));
  converted->SetZeroValue(setting->ZeroValue());
  converted->SetSpanValue(setting->SpanValue());
  setting_ = std::move(converted);
}

}  // namespace Korvax::Tessel::APIClient::Events
