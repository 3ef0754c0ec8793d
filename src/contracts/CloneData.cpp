#include "tessel/contracts/CloneData.hpp"

#include <utility>

#include "contracts/CloneInArena.hpp"

namespace Korvax::Tessel::APIClient {
namespace {

namespace W = APIServiceReference;
namespace IO = APIServiceIOReference;

// A new list with the same items, or null for a null list.
template <class T>
std::shared_ptr<List<T>> CopyList(const std::shared_ptr<List<T>>& source) {
  // An empty list gives an empty list, not null. The items are copied as they are: a list of
  // shared_ptr items would get new pointers to the same records, so such a list would need a loop
  // that clones each item.
  return source ? std::make_shared<List<T>>(*source) : nullptr;
}

// Fills a record that already exists instead of making one, so that it serves both a weight
// allocated alone and a weight inside the shared block of CloneScaleWeightData.
void CopyWeight(W::Weight& copy, const W::Weight& source) {
  copy.SetDigitals(source.Digitals());
  copy.SetStatus(source.Status());
  copy.SetUnit(source.Unit());
  copy.SetWeightValue(source.WeightValue());
}

}  // namespace

namespace detail {

std::shared_ptr<W::ScaleWeightData> CloneScaleWeightDataIn(
    const std::shared_ptr<W::ScaleWeightData>& source, RecordArena& arena) {
  if (!source)
    return nullptr;
  const auto weight = [&arena](const CloneData::WeightPtr& from) -> CloneData::WeightPtr {
    if (!from)
      return nullptr;
    auto copy = arena.Make<W::Weight>();
    CopyWeight(*copy, *from);
    return copy;
  };
  auto copy = arena.Make<W::ScaleWeightData>();
  copy->SetGrossWeight(weight(source->GrossWeight()));
  copy->SetHighSolutionWeight(weight(source->HighSolutionWeight()));
  copy->SetNetWeight(weight(source->NetWeight()));
  copy->SetTareWeight(weight(source->TareWeight()));
  copy->SetScaleWeighingMode(source->ScaleWeighingMode());
  copy->SetWeightStable(source->WeightStable());
  copy->SetScaleStatus(source->ScaleStatus());
  return copy;
}

}  // namespace detail

CloneData::WeightPtr CloneData::CloneWeight(const WeightPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<W::Weight>();
  CopyWeight(*copy, *source);
  return copy;
}

CloneData::ScaleWeightDataPtr CloneData::CloneScaleWeightData(const ScaleWeightDataPtr& source) {
  // The copy and its four weights are made in one block (a scale's reads copy this record);
  // each is a record of its own all the same, destroyed when its last holder drops it.
  detail::RecordArena arena(detail::ScaleWeightDataBlock(1));
  return detail::CloneScaleWeightDataIn(source, arena);
}

CloneData::WeightRangePtr CloneData::CloneWeightRange(const WeightRangePtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<W::WeightRange>();
  copy->SetRangeUnit(source->RangeUnit());
  copy->SetResolution(source->Resolution());
  copy->SetResolutionUnit(source->ResolutionUnit());
  copy->SetUpValveWeight(source->UpValveWeight());
  return copy;
}

CloneData::ScaleSettingPtr CloneData::CloneScaleSetting(const ScaleSettingPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<W::ScaleSetting>();
  // The three ranges are records behind pointers, so each is cloned; a range the scale does not
  // have stays null in the copy.
  copy->SetRange1(CloneWeightRange(source->Range1()));
  copy->SetRange2(CloneWeightRange(source->Range2()));
  copy->SetRange3(CloneWeightRange(source->Range3()));
  // Each list gets an object of its own, so adding or removing items in the copy does not alter
  // the source's list.
  copy->SetAutoStableLevelList(CopyList(source->AutoStableLevelList()));
  copy->SetSecondUnitList(CopyList(source->SecondUnitList()));
  copy->SetSupportLanguageList(CopyList(source->SupportLanguageList()));
  copy->SetUpdateRateList(CopyList(source->UpdateRateList()));
  copy->SetVibrationAdapterList(CopyList(source->VibrationAdapterList()));
  copy->SetWeightProcessAdapterList(CopyList(source->WeightProcessAdapterList()));
  copy->SetApproval(source->Approval());
  copy->SetAutoStableLevel(source->AutoStableLevel());
  copy->SetAutoTareEnabled(source->AutoTareEnabled());
  copy->SetAutoTarePossible(source->AutoTarePossible());
  copy->SetAutoZeroEnabled(source->AutoZeroEnabled());
  copy->SetAutoZeroPossible(source->AutoZeroPossible());
  copy->SetConversionAllowed(source->ConversionAllowed());
  copy->SetCurrentLanguage(source->CurrentLanguage());
  copy->SetCurrentUnit(source->CurrentUnit());
  copy->SetIsRestarting(source->IsRestarting());
  copy->SetMaxCapacity(source->MaxCapacity());
  copy->SetMaxCapacityUnit(source->MaxCapacityUnit());
  copy->SetMaxPresetTare(source->MaxPresetTare());
  copy->SetMaxPresetTareUnit(source->MaxPresetTareUnit());
  copy->SetMinCapacity(source->MinCapacity());
  copy->SetMinCapacityUnit(source->MinCapacityUnit());
  copy->SetPrimaryUnit(source->PrimaryUnit());
  copy->SetRestartPossible(source->RestartPossible());
  copy->SetScaleNO(source->ScaleNO());
  copy->SetScaleType(source->ScaleType());
  copy->SetSecondUnit(source->SecondUnit());
  copy->SetSerialNumber(source->SerialNumber());
  copy->SetUpdateRate(source->UpdateRate());
  copy->SetVerificationInterval(source->VerificationInterval());
  copy->SetVibrationAdapter(source->VibrationAdapter());
  copy->SetWeightProcessAdapter(source->WeightProcessAdapter());
  return copy;
}

CloneData::TerminalSettingPtr CloneData::CloneTerminalSetting(const TerminalSettingPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<W::TerminalSetting>();
  copy->SetAPIClientVersion(source->APIClientVersion());
  copy->SetAPIServerCodePage(source->APIServerCodePage());
  copy->SetAPIServerVersion(source->APIServerVersion());
  copy->SetApplicatonVerison(source->ApplicatonVerison());
  copy->SetBIOSVersion(source->BIOSVersion());
  copy->SetCurrentScaleNo(source->CurrentScaleNo());
  copy->SetScaleNos(source->ScaleNos());
  copy->SetSerialNumber(source->SerialNumber());
  copy->SetTerminalID1(source->TerminalID1());
  copy->SetTerminalID2(source->TerminalID2());
  copy->SetTerminalID3(source->TerminalID3());
  copy->SetWMApprovalMode(source->WMApprovalMode());
  return copy;
}

CloneData::WeightWindowPtr CloneData::CloneWeightWindow(const WeightWindowPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<W::WeightWindow>();
  copy->SetDockStyle(source->DockStyle());
  copy->SetHeight(source->Height());
  copy->SetIsHidden(source->IsHidden());
  copy->SetLeft(source->Left());
  copy->SetSize(source->Size());
  copy->SetTop(source->Top());
  copy->SetWidth(source->Width());
  return copy;
}

CloneData::InputStatusPtr CloneData::CloneInputStatus(const InputStatusPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<IO::InputStatus>();
  copy->SetIsValid(source->IsValid());
  copy->SetElectricalLevel(source->ElectricalLevel());
  copy->SetHaveFallingEdgeEvent(source->HaveFallingEdgeEvent());
  copy->SetHaveRisingEdgeEvent(source->HaveRisingEdgeEvent());
  return copy;
}

CloneData::IOBoardIOStatusPtr CloneData::CloneIOBoardIOStatus(const IOBoardIOStatusPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<IO::IOBoardIOStatus>();
  copy->SetIsAvailable(source->IsAvailable());
  // The map is fetched once, so the null test and the loop work on the same object. A null map is
  // not set on the copy, while an empty one gives an empty map.
  if (const auto inputs = source->InputStatuses()) {
    auto map = std::make_shared<Dictionary<std::uint8_t, InputStatusPtr>>();
    // The map cannot simply be copied, since its values are pointers and both boards would then
    // share the input records. Ports without a status are left out: with ports 0, 1 and 2 and a
    // null status at 1, the copy holds only 0 and 2.
    for (const auto& [port, status] : *inputs)
      if (status)
        map->Set(port, CloneInputStatus(status));
    copy->SetInputStatuses(std::move(map));
  }
  if (const auto outputs = source->OutputStatuses()) {
    // Here the values are enumerations and not pointers, so the dictionary's copy constructor
    // already gives an independent map with all ports.
    copy->SetOutputStatuses(
        std::make_shared<Dictionary<std::uint8_t, IO::enumElectricalLevel>>(*outputs));
  }
  return copy;
}

CloneData::AnalogOutputSettingPtr CloneData::CloneAnalogOutputSetting(
    const AnalogOutputSettingPtr& source) {
  if (!source)
    return nullptr;
  // Takes the IO service's record type, as do the input status, board status and PLC methods; the
  // weights, settings of scale and terminal, and the weight window are of the weighing service.
  auto copy = std::make_shared<IO::AnalogOutputSetting>();
  copy->SetIsEnabled(source->IsEnabled());
  copy->SetIsAppModeEnabled(source->IsAppModeEnabled());
  copy->SetOutputType(source->OutputType());
  copy->SetZeroValue(source->ZeroValue());
  copy->SetSpanValue(source->SpanValue());
  return copy;
}

CloneData::PLCSettingPtr CloneData::ClonePLCSetting(const PLCSettingPtr& source) {
  if (!source)
    return nullptr;
  auto copy = std::make_shared<IO::PLCSetting>();
  copy->SetIsEnabled(source->IsEnabled());
  copy->SetIsAppModeEnabled(source->IsAppModeEnabled());
  copy->SetPLCType(source->PLCType());
  copy->SetInputCyclicLength(source->InputCyclicLength());
  copy->SetOutputCyclicLength(source->OutputCyclicLength());
  return copy;
}

}  // namespace Korvax::Tessel::APIClient
