#pragma once
// Fault records: the details of the SOAP faults that the operations declare.
// Four exist in both proxy namespaces (defined once, as templates); the others
// belong to one service. The three argument errors of the server's platform
// travel as fault details too; the library reads their message text.

#include <cstdint>
#include <memory>

#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"

namespace Qorin::Common::Toolkit::WCF {
// Base of every fault record. It carries no data of its own.
class WCFExceptionFaultBase {
 public:
  WCFExceptionFaultBase() = default;
  WCFExceptionFaultBase(const WCFExceptionFaultBase&) = default;
  WCFExceptionFaultBase& operator=(const WCFExceptionFaultBase&) = default;
  virtual ~WCFExceptionFaultBase() = default;
};
}  // namespace Qorin::Common::Toolkit::WCF

// A fault record class body: contract name and namespace, then the members.
#define TESSEL_FAULT_RECORD(Class, FIELDS)                 \
  using Self = Class;                                      \
                                                           \
 public:                                                   \
  static constexpr std::string_view ContractName = #Class; \
  static constexpr std::string_view ContractNamespace =    \
      ::Korvax::Tessel::APIClient::kFaultNamespace;        \
  TESSEL_DC_MEMBERS(FIELDS)

namespace Korvax::Tessel::APIClient::detail {

using FaultBase = ::Qorin::Common::Toolkit::WCF::WCFExceptionFaultBase;

template <class NS>
class APIServiceIsUnavailableExceptionFault : public FaultBase, public DataContract {
  TESSEL_FAULT_RECORD(APIServiceIsUnavailableExceptionFault, TESSEL_DC_NO_FIELDS)
};

template <class NS>
class ConnectIsIllegalExceptionFault : public FaultBase, public DataContract {
#define TESSEL_FIELDS(F) F(OptionalString, ClientID)
  TESSEL_FAULT_RECORD(ConnectIsIllegalExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

template <class NS>
class SDServerNotConnectedExceptionFault : public FaultBase, public DataContract {
#define TESSEL_FIELDS(F)       \
  F(OptionalString, IPAddress) \
  F(std::int32_t, Port)
  TESSEL_FAULT_RECORD(SDServerNotConnectedExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

template <class NS>
class SDServerPerformFailedExceptionFault : public FaultBase, public DataContract {
#define TESSEL_FIELDS(F)     \
  F(OptionalString, Command) \
  F(OptionalString, Response)
  TESSEL_FAULT_RECORD(SDServerPerformFailedExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

}  // namespace Korvax::Tessel::APIClient::detail

namespace Korvax::Tessel::APIClient::APIServiceReference {
using APIServiceIsUnavailableExceptionFault =
    detail::APIServiceIsUnavailableExceptionFault<detail::WeighingServiceTypes>;
using ConnectIsIllegalExceptionFault =
    detail::ConnectIsIllegalExceptionFault<detail::WeighingServiceTypes>;
using SDServerNotConnectedExceptionFault =
    detail::SDServerNotConnectedExceptionFault<detail::WeighingServiceTypes>;
using SDServerPerformFailedExceptionFault =
    detail::SDServerPerformFailedExceptionFault<detail::WeighingServiceTypes>;

class ScaleNotExistExceptionFault : public detail::FaultBase, public DataContract {
#define TESSEL_FIELDS(F) F(std::int32_t, ScaleNo)
  TESSEL_FAULT_RECORD(ScaleNotExistExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

class UnitIsNotSupportExceptionFault : public detail::FaultBase, public DataContract {
  TESSEL_FAULT_RECORD(UnitIsNotSupportExceptionFault, TESSEL_DC_NO_FIELDS)
};
}  // namespace Korvax::Tessel::APIClient::APIServiceReference

namespace Korvax::Tessel::APIClient::APIServiceIOReference {
using APIServiceIsUnavailableExceptionFault =
    detail::APIServiceIsUnavailableExceptionFault<detail::IOServiceTypes>;
using ConnectIsIllegalExceptionFault =
    detail::ConnectIsIllegalExceptionFault<detail::IOServiceTypes>;
using SDServerNotConnectedExceptionFault =
    detail::SDServerNotConnectedExceptionFault<detail::IOServiceTypes>;
using SDServerPerformFailedExceptionFault =
    detail::SDServerPerformFailedExceptionFault<detail::IOServiceTypes>;

class DiscreteIODeviceNotExistExceptionFault : public detail::FaultBase, public DataContract {
#define TESSEL_FIELDS(F)        \
  F(enumIOBoardType, BoardType) \
  F(std::uint8_t, SlotNo)
  TESSEL_FAULT_RECORD(DiscreteIODeviceNotExistExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

class DiscreteIOPortOutOfRangeExceptionFault : public detail::FaultBase, public DataContract {
#define TESSEL_FIELDS(F)        \
  F(enumIOBoardType, BoardType) \
  F(enumIODirection, Direction) \
  F(std::uint8_t, MaxPortNo)    \
  F(std::uint8_t, MinPortNo)    \
  F(std::uint8_t, PortNo)
  TESSEL_FAULT_RECORD(DiscreteIOPortOutOfRangeExceptionFault, TESSEL_FIELDS)
#undef TESSEL_FIELDS
};

class AnalogOutputBoardNotAvailableExceptionFault : public detail::FaultBase, public DataContract {
  TESSEL_FAULT_RECORD(AnalogOutputBoardNotAvailableExceptionFault, TESSEL_DC_NO_FIELDS)
};

class AnalogOutputBoardNotInAppModeExceptionFault : public detail::FaultBase, public DataContract {
  TESSEL_FAULT_RECORD(AnalogOutputBoardNotInAppModeExceptionFault, TESSEL_DC_NO_FIELDS)
};
}  // namespace Korvax::Tessel::APIClient::APIServiceIOReference

namespace Korvax::Tessel::APIClient {

// The server's argument error as a fault detail (its platform writes the
// exception's serialized fields). The library reads the message text; the
// parameter name and class name are kept as received.
class ArgumentException {
 public:
  static constexpr std::string_view ContractName = "ArgumentException";
  static constexpr std::string_view ContractNamespace = kSystemNamespace;

  ArgumentException() = default;
  ArgumentException(const ArgumentException&) = default;
  ArgumentException& operator=(const ArgumentException&) = default;
  virtual ~ArgumentException() = default;

  // The server's message without the parameter name ("Value cannot be null.").
  [[nodiscard]] const OptionalString& Message() const noexcept { return message_; }
  [[nodiscard]] const OptionalString& ParamName() const noexcept { return paramName_; }
  [[nodiscard]] const OptionalString& ClassName() const noexcept { return className_; }
  void SetMessage(OptionalString value) { message_ = std::move(value); }
  void SetParamName(OptionalString value) { paramName_ = std::move(value); }
  void SetClassName(OptionalString value) { className_ = std::move(value); }

 private:
  OptionalString message_;
  OptionalString paramName_;
  OptionalString className_;
};

class ArgumentNullException : public ArgumentException {
 public:
  static constexpr std::string_view ContractName = "ArgumentNullException";
};

class ArgumentOutOfRangeException : public ArgumentException {
 public:
  static constexpr std::string_view ContractName = "ArgumentOutOfRangeException";
  // The offending value as text, when the server sent one.
  [[nodiscard]] const OptionalString& ActualValue() const noexcept { return actualValue_; }
  void SetActualValue(OptionalString value) { actualValue_ = std::move(value); }

 private:
  OptionalString actualValue_;
};

}  // namespace Korvax::Tessel::APIClient
