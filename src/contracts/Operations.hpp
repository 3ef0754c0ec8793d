#pragma once
// The operation tables of the two services and of the weighing service's
// callback contract: for each operation its wire name, its parameters' wire
// names in order, whether its reply carries a result, and the faults it
// declares. The wire layer builds actions and body elements from them and
// decides by them whether a received fault is a typed fault of the called
// operation. The tables are data only; the C++ signatures are in
// tessel/contracts/IAPIService.hpp and IAPIServiceIO.hpp.

#include <span>
#include <string>
#include <string_view>

namespace tessel::contracts {

enum class ServiceKind { Weighing, IO };

// Every fault that an operation can declare.
enum class FaultId {
  ConnectIsIllegal,
  APIServiceIsUnavailable,
  SDServerNotConnected,
  SDServerPerformFailed,
  ScaleNotExist,
  UnitIsNotSupport,
  DiscreteIODeviceNotExist,
  DiscreteIOPortOutOfRange,
  AnalogOutputBoardNotAvailable,
  AnalogOutputBoardNotInAppMode,
  ArgumentNull,
  ArgumentOutOfRange,
  Argument,
};

// A declared fault: its name, which is also the detail element's local name
// ("ConnectIsIllegalExceptionFault", "ArgumentNullException"), and the detail
// element's namespace (the fault records' or the platform's System one).
struct FaultInfo {
  FaultId id;
  std::string_view name;
  std::string_view detailNamespace;
};

struct OperationInfo {
  ServiceKind service;
  std::string_view name;                         // "SwitchScale"
  std::span<const std::string_view> parameters;  // wire names in order: "clientID", "ScaleNo"
  bool hasResult;
  std::span<const FaultId> faults;  // declared faults

  // http://tempuri.org/IAPIService/SwitchScale
  [[nodiscard]] std::string RequestAction() const;
  // http://tempuri.org/IAPIService/SwitchScaleResponse
  [[nodiscard]] std::string ReplyAction() const;
  // http://tempuri.org/IAPIService/SwitchScaleConnectIsIllegalExceptionFaultFault,
  // .../KeyPadTareScaleArgumentExceptionFault. Built for any fault; whether the
  // operation declares it is Declares().
  [[nodiscard]] std::string FaultAction(FaultId fault) const;
  // SwitchScaleResponse
  [[nodiscard]] std::string ReplyElement() const;
  // SwitchScaleResult
  [[nodiscard]] std::string ResultElement() const;
  [[nodiscard]] bool Declares(FaultId fault) const noexcept;
};

// The service contract's name: "IAPIService" or "IAPIServiceIO".
[[nodiscard]] std::string_view ContractName(ServiceKind service) noexcept;

// The operations of each contract, in the order of its interface.
[[nodiscard]] std::span<const OperationInfo> WeighingOperations() noexcept;  // 21
[[nodiscard]] std::span<const OperationInfo> IOOperations() noexcept;        // 16
// The weighing service's one-way callbacks (action
// http://tempuri.org/IAPIService/DoX; no reply, no result, no faults).
[[nodiscard]] std::span<const OperationInfo> CallbackOperations() noexcept;  // 13

// The request operation of that name, or null.
[[nodiscard]] const OperationInfo* FindOperation(ServiceKind service,
                                                 std::string_view name) noexcept;
// The callback of that name ("DoServerStopping"), or null.
[[nodiscard]] const OperationInfo* FindCallback(std::string_view name) noexcept;

[[nodiscard]] const FaultInfo& Fault(FaultId fault) noexcept;
// Every fault, in the order of FaultId.
[[nodiscard]] std::span<const FaultInfo> AllFaults() noexcept;

}  // namespace tessel::contracts
