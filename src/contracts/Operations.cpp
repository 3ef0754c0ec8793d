#include "contracts/Operations.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "tessel/contracts/DataContract.hpp"

namespace tessel::contracts {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
using F = FaultId;

// The position of a row is the numeric value of its FaultId, so rows must stand in the order of
// the enum. The first ten names end in "ExceptionFault" and use the service's fault namespace; the
// last three are System exceptions, whose names end in plain "Exception" and whose detail lies in
// the System namespace.
constexpr std::array kFaults{
    FaultInfo{F::ConnectIsIllegal, "ConnectIsIllegalExceptionFault", api::kFaultNamespace},
    FaultInfo{F::APIServiceIsUnavailable, "APIServiceIsUnavailableExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::SDServerNotConnected, "SDServerNotConnectedExceptionFault", api::kFaultNamespace},
    FaultInfo{F::SDServerPerformFailed, "SDServerPerformFailedExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::ScaleNotExist, "ScaleNotExistExceptionFault", api::kFaultNamespace},
    FaultInfo{F::UnitIsNotSupport, "UnitIsNotSupportExceptionFault", api::kFaultNamespace},
    FaultInfo{F::DiscreteIODeviceNotExist, "DiscreteIODeviceNotExistExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::DiscreteIOPortOutOfRange, "DiscreteIOPortOutOfRangeExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::AnalogOutputBoardNotAvailable, "AnalogOutputBoardNotAvailableExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::AnalogOutputBoardNotInAppMode, "AnalogOutputBoardNotInAppModeExceptionFault",
              api::kFaultNamespace},
    FaultInfo{F::ArgumentNull, "ArgumentNullException", api::kSystemNamespace},
    FaultInfo{F::ArgumentOutOfRange, "ArgumentOutOfRangeException", api::kSystemNamespace},
    FaultInfo{F::Argument, "ArgumentException", api::kSystemNamespace},
};

// Fault() indexes the table by id.
constexpr bool FaultsInIdOrder() {
  // The loop compares the rows that exist. An enumerator appended to FaultId therefore needs its
  // row added by hand, because a table that is merely shorter still passes.
  for (std::size_t i = 0; i < kFaults.size(); ++i)
    if (static_cast<std::size_t>(kFaults[i].id) != i)
      return false;
  return true;
}
// Evaluated while compiling: exchanging two rows, or inserting an enumerator in the middle without
// its row, stops the build instead of making Fault() return the wrong entry.
static_assert(FaultsInIdOrder());

// Parameter lists.
constexpr std::string_view kId[] = {"clientID"};
// These lists are wire data: spelling, letter case and order all count, and a list may be shared
// by several operations. Changing one in place changes every operation whose row names it.
constexpr std::string_view kIdForce[] = {"clientID", "force"};
constexpr std::string_view kRegister[] = {"clientID", "ipAddress", "description", "ciphertext"};
constexpr std::string_view kIdNeed[] = {"clientID", "need"};
// SwitchScale alone spells this parameter with a capital S; the other operations use "scaleNo".
// The two lists must not be merged, since XML element names are case-sensitive.
constexpr std::string_view kIdCapitalScaleNo[] = {"clientID", "ScaleNo"};
constexpr std::string_view kIdWindow[] = {"clientID", "weightWindowStatus"};
constexpr std::string_view kIdUserData[] = {"clientID", "userData"};
constexpr std::string_view kIdAlibi[] = {"clientID", "alibiID"};
// GetScaleSetting takes the scale number before the client ID, the reverse of kIdScaleNo, so it
// needs a list of its own.
constexpr std::string_view kScaleNoId[] = {"scaleNo", "clientID"};
constexpr std::string_view kIdScaleNo[] = {"clientID", "scaleNo"};
constexpr std::string_view kIdScaleNoTare[] = {"clientID", "scaleNo", "tareWeight"};
constexpr std::string_view kIdScaleNoUnit[] = {"clientID", "scaleNo", "unit"};

constexpr std::string_view kIdBoardSlot[] = {"clientID", "boardType", "slotNo"};
constexpr std::string_view kIdBoardSlotPort[] = {"clientID", "boardType", "slotNo", "portNo"};
constexpr std::string_view kIdBoardSlotPortLevel[] = {"clientID", "boardType", "slotNo", "portNo",
                                                      "level"};
constexpr std::string_view kIdAutoReset[] = {"clientID", "autoResetRisingEdge",
                                             "autoResetFallingEdge"};
constexpr std::string_view kIdPlcUsage[] = {"clientID", "appModeEnable", "inputCyclicLength",
                                            "outputCyclicLength"};
constexpr std::string_view kIdData[] = {"clientID", "data"};
constexpr std::string_view kIdCalibrate[] = {"clientID", "isAppModeEnabled", "zero", "span"};
constexpr std::string_view kIdOutputValue[] = {"clientID", "outputValue"};

// The callbacks name the client "sourceClientID" where requests say "clientID". The weighing data
// and setting callbacks carry no client parameter at all.
constexpr std::string_view kSourceId[] = {"sourceClientID"};
constexpr std::string_view kSourceIdCancel[] = {"sourceClientID", "cancelShutDown"};
constexpr std::string_view kWeightDatas[] = {"weightDatas"};
constexpr std::string_view kSourceIdSwitched[] = {"sourceClientID", "oldScaleNo", "newScaleNo"};
constexpr std::string_view kSourceIdMode[] = {"sourceClientID", "scaleNo", "scaleWeighingMode",
                                              "tareWeight"};
constexpr std::string_view kSourceIdScaleNo[] = {"sourceClientID", "scaleNo"};
constexpr std::string_view kSourceIdUnit[] = {"sourceClientID", "scaleNo", "unit"};
constexpr std::string_view kSourceIdStatus[] = {"sourceClientID", "status"};
constexpr std::string_view kSourceIdWindow[] = {"sourceClientID", "weightWindowStatus"};
constexpr std::string_view kSourceIdIO[] = {"sourceClientID", "ioStatuses"};
constexpr std::string_view kSetting[] = {"setting"};

// Fault lists.
constexpr std::span<const FaultId> kNone{};
// The fault lists are shared in the same way as the parameter lists. Adding an id to one makes
// Declares() accept that fault for every operation that uses the list, so an operation that
// differs needs a separate list.
constexpr FaultId kCA[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable};
constexpr FaultId kCAS[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable, F::ScaleNotExist};
constexpr FaultId kCANP[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable,
                             F::SDServerNotConnected, F::SDServerPerformFailed};
constexpr FaultId kCANPS[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable,
                              F::SDServerNotConnected, F::SDServerPerformFailed, F::ScaleNotExist};
constexpr FaultId kCANPSU[] = {F::ConnectIsIllegal,     F::APIServiceIsUnavailable,
                               F::SDServerNotConnected, F::SDServerPerformFailed,
                               F::ScaleNotExist,        F::UnitIsNotSupport};
constexpr FaultId kRegisterFaults[] = {F::ConnectIsIllegal,     F::APIServiceIsUnavailable,
                                       F::SDServerNotConnected, F::SDServerPerformFailed,
                                       F::ArgumentNull,         F::ArgumentOutOfRange};
// KeyPadTareScale declares both ArgumentNull and Argument. These are separate ids here: Declares()
// knows no inheritance between the exceptions, so each one has to be listed.
constexpr FaultId kKeyPadTareFaults[] = {F::ConnectIsIllegal,
                                         F::APIServiceIsUnavailable,
                                         F::SDServerNotConnected,
                                         F::SDServerPerformFailed,
                                         F::ScaleNotExist,
                                         F::ArgumentNull,
                                         F::Argument};
constexpr FaultId kCANPD[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable,
                              F::SDServerNotConnected, F::SDServerPerformFailed,
                              F::DiscreteIODeviceNotExist};
constexpr FaultId kCANPDR[] = {F::ConnectIsIllegal,         F::APIServiceIsUnavailable,
                               F::SDServerNotConnected,     F::SDServerPerformFailed,
                               F::DiscreteIODeviceNotExist, F::DiscreteIOPortOutOfRange};
constexpr FaultId kCANPArg[] = {F::ConnectIsIllegal, F::APIServiceIsUnavailable,
                                F::SDServerNotConnected, F::SDServerPerformFailed, F::Argument};
constexpr FaultId kAnalogValueFaults[] = {
    F::ConnectIsIllegal,      F::APIServiceIsUnavailable,       F::SDServerNotConnected,
    F::SDServerPerformFailed, F::AnalogOutputBoardNotAvailable, F::AnalogOutputBoardNotInAppMode,
    F::ArgumentOutOfRange};

constexpr ServiceKind W = ServiceKind::Weighing;
constexpr ServiceKind IO = ServiceKind::IO;
// Named values for hasResult, which is set by position in the rows below.
constexpr bool kResult = true;
constexpr bool kNoResult = false;

// Rows are filled by position: service, name, parameters, hasResult, faults. The SwitchScale row,
// for example, says that the request carries clientID and ScaleNo, that the reply holds a result,
// and that five faults are declared. A row with kNone declares no typed fault, so Declares() is
// false for whatever id is asked.
constexpr OperationInfo kWeighing[] = {
    {W, "ShutdownTerminal", kIdForce, kNoResult, kNone},
    {W, "RegisterClient", kRegister, kNoResult, kRegisterFaults},
    {W, "UnRegisterClient", kId, kResult, kNone},
    {W, "SetNeedWeightData", kIdNeed, kNoResult, kNone},
    {W, "SwitchScale", kIdCapitalScaleNo, kResult, kCANPS},
    {W, "ShowSetupUI", kId, kNoResult, kCA},
    {W, "GetTerminalSetting", kId, kResult, kCANP},
    {W, "SetWeightWindowStatus", kIdWindow, kNoResult, kCA},
    {W, "GetWeightWindowStatus", kId, kResult, kCA},
    {W, "InsertNewAlibi", kIdUserData, kNoResult, kNone},
    {W, "ReadAlibi", kIdAlibi, kResult, kNone},
    {W, "GetScaleSetting", kScaleNoId, kResult, kCANPS},
    {W, "GetScaleWeight", kIdScaleNo, kResult, kCAS},
    {W, "ButtonTareScale", kIdScaleNo, kResult, kCANPS},
    {W, "KeyPadTareScale", kIdScaleNoTare, kResult, kKeyPadTareFaults},
    {W, "ClearTare", kIdScaleNo, kResult, kCANPS},
    {W, "ZeroScale", kIdScaleNo, kResult, kCANPS},
    {W, "SwitchUnit", kIdScaleNoUnit, kResult, kCANPSU},
    {W, "SwitchSecondaryUnit", kIdScaleNoUnit, kResult, kCANPSU},
    {W, "GetScaleWeighingMode", kIdScaleNo, kResult, kCANPS},
    {W, "IsAtZero", kIdScaleNo, kResult, kCANPS},
};

// The service field of these rows decides the contract name within the action, so GetIOSetting
// gets an action ending in "IAPIServiceIO/GetIOSetting". A row placed here with W would be found
// by an IO lookup but would build a weighing action.
constexpr OperationInfo kIO[] = {
    {IO, "GetIOBoardIOStatus", kIdBoardSlot, kResult, kCANPD},
    {IO, "GetInputStatus", kIdBoardSlotPort, kResult, kCANPDR},
    {IO, "GetOutputStatus", kIdBoardSlotPort, kResult, kCANPDR},
    {IO, "SetOutputStatus", kIdBoardSlotPortLevel, kResult, kCANPDR},
    {IO, "SetNeedIOStatus", kIdNeed, kResult, kCA},
    {IO, "SetAutoResetEdgeEventBehavior", kIdAutoReset, kResult, kCA},
    {IO, "ResetRisingEdgeEvent", kIdBoardSlotPort, kResult, kCANPDR},
    {IO, "ResetFallingEdgeEvent", kIdBoardSlotPort, kResult, kCANPDR},
    {IO, "GetIOSetting", kId, kResult, kCA},
    {IO, "GetPLCCardSettingFromServer", kId, kResult, kCA},
    {IO, "SetPlcAppIoSDKUsage", kIdPlcUsage, kNoResult, kCANPArg},
    {IO, "CyclicInputData", kId, kResult, kCANPArg},
    {IO, "CyclicOutputData", kIdData, kResult, kCANPArg},
    {IO, "GetAnalogOutputSetting", kId, kResult, kCA},
    {IO, "CalibrateAnalogOutput", kIdCalibrate, kNoResult, kCANPArg},
    {IO, "SetAnalogOutputValue", kIdOutputValue, kNoResult, kAnalogValueFaults},
};

// All callbacks belong to the weighing contract, including those that report IO status, analog
// output and PLC settings. Their service is therefore W, and their actions lie under IAPIService.
constexpr OperationInfo kCallbacks[] = {
    {W, "DoServerStopping", kSourceId, kNoResult, kNone},
    {W, "DoOperatorCancelShutDown", kSourceIdCancel, kNoResult, kNone},
    {W, "DoWeighingDataReceived", kWeightDatas, kNoResult, kNone},
    {W, "DoCurrentScaleSwitched", kSourceIdSwitched, kNoResult, kNone},
    {W, "DoScaleWeighingModeChanged", kSourceIdMode, kNoResult, kNone},
    {W, "DoScaleZeroed", kSourceIdScaleNo, kNoResult, kNone},
    {W, "DoScaleUnitChanged", kSourceIdUnit, kNoResult, kNone},
    {W, "DoScaleSecondaryUnitChanged", kSourceIdUnit, kNoResult, kNone},
    {W, "DoSetupUIStatusChanged", kSourceIdStatus, kNoResult, kNone},
    {W, "DoWeightWindowChanged", kSourceIdWindow, kNoResult, kNone},
    {W, "DoNewIOStatusReached", kSourceIdIO, kNoResult, kNone},
    {W, "DoAnalogOutputSettingChanged", kSetting, kNoResult, kNone},
    {W, "DoPLCSettingChanged", kSetting, kNoResult, kNone},
};

// Linear search by exact, case-sensitive name. The pointer refers to the static table row itself,
// not to a copy, so the caller must not delete it and may keep it.
const OperationInfo* FindIn(std::span<const OperationInfo> table, std::string_view name) noexcept {
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const OperationInfo& op) { return op.name == name; });
  // The end iterator must not be dereferenced, so a name that is not found is turned into null
  // first.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string OperationInfo::RequestAction() const {
  // One allocation: a request's action is built for every call.
  const std::string_view contract = ContractName(service);
  std::string action;
  action.reserve(api::kServiceNamespace.size() + contract.size() + 1 + name.size());
  action += api::kServiceNamespace;
  action += contract;
  action += '/';
  action += name;
  return action;
}

std::string OperationInfo::ReplyAction() const {
  return RequestAction() + "Response";
}

// "Fault" is appended whatever the fault's name ends in. ConnectIsIllegal thus ends in
// "ExceptionFaultFault", while ArgumentNull on RegisterClient gives
// "RegisterClientArgumentNullExceptionFault". The doubled word is part of the wire name and must
// stay.
std::string OperationInfo::FaultAction(FaultId fault) const {
  return RequestAction() + std::string(Fault(fault).name) + "Fault";
}

std::string OperationInfo::ReplyElement() const {
  return std::string(name) + "Response";
}

// Built from the name alone, also for operations without a result; whether the element is to be
// expected is told by hasResult.
std::string OperationInfo::ResultElement() const {
  return std::string(name) + "Result";
}

// ClearTare, for example, declares ScaleNotExist but not UnitIsNotSupport. An empty list gives
// false. The longest list has seven ids, so a linear search is enough.
bool OperationInfo::Declares(FaultId fault) const noexcept {
  return std::find(faults.begin(), faults.end(), fault) != faults.end();
}

// Every value other than Weighing is treated as IO; a third ServiceKind would need its own branch
// here and in FindOperation.
std::string_view ContractName(ServiceKind service) noexcept {
  return service == ServiceKind::Weighing ? "IAPIService" : "IAPIServiceIO";
}

std::span<const OperationInfo> WeighingOperations() noexcept {
  return kWeighing;
}

std::span<const OperationInfo> IOOperations() noexcept {
  return kIO;
}

std::span<const OperationInfo> CallbackOperations() noexcept {
  return kCallbacks;
}

// Callbacks are not searched, although their rows carry the Weighing kind: "DoScaleZeroed" gives
// null here and is found through FindCallback.
const OperationInfo* FindOperation(ServiceKind service, std::string_view name) noexcept {
  return FindIn(service == ServiceKind::Weighing ? WeighingOperations() : IOOperations(), name);
}

const OperationInfo* FindCallback(std::string_view name) noexcept {
  return FindIn(CallbackOperations(), name);
}

// The id is used as an index without a range check, so it must be one of the enumerators; a number
// cast from elsewhere has to be checked first. ScaleNotExist, for example, has the value 4 and
// selects the fifth row.
const FaultInfo& Fault(FaultId fault) noexcept {
  return kFaults[static_cast<std::size_t>(fault)];
}

std::span<const FaultInfo> AllFaults() noexcept {
  return kFaults;
}

}  // namespace tessel::contracts
