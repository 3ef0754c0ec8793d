/*
 * Sorts a caught exception into a rung of the ladder, writes its one log record and reports which
 * rung took it. LogCaught rethrows the current exception and lets the order of its handlers pick
 * the kind. For a service fault, Declared walks the operation's fault list and IsFault compares
 * the dynamic type with each entry. FaultText or FailureText then supplies the wording, and Record
 * puts the ladder's name in front. The setters only change what Declared skips and which numbers
 * FaultText names, so they have to run before the failure is handled.
 */
#include "client/service/CatchLadder.hpp"

#include <exception>
#include <stdexcept>

#include "tessel/contracts/Faults.hpp"

namespace tessel::service {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;
using ::Qorin::Common::Toolkit::Log::QorinLogger;

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so callers can
// test one type after another. FaultException<A> and FaultException<B> are separate types even
// when A and B share a name in two namespaces.
template <class Detail>
const api::FaultException<Detail>* As(const api::FaultException<>& fault) {
  return dynamic_cast<const api::FaultException<Detail>*>(&fault);
}

// Whether the fault is the typed fault `id` of the service's contract (the
// four faults that both services declare have one record type in each).
bool IsFault(ServiceKind service, FaultId id, const api::FaultException<>& fault) {
  // Any kind other than Weighing selects the IO record types below.
  const bool weighing = service == ServiceKind::Weighing;
  switch (id) {
    case FaultId::ConnectIsIllegal:
      return weighing ? As<W::ConnectIsIllegalExceptionFault>(fault) != nullptr
                      : As<IO::ConnectIsIllegalExceptionFault>(fault) != nullptr;
    case FaultId::APIServiceIsUnavailable:
      return weighing ? As<W::APIServiceIsUnavailableExceptionFault>(fault) != nullptr
                      : As<IO::APIServiceIsUnavailableExceptionFault>(fault) != nullptr;
    case FaultId::SDServerNotConnected:
      return weighing ? As<W::SDServerNotConnectedExceptionFault>(fault) != nullptr
                      : As<IO::SDServerNotConnectedExceptionFault>(fault) != nullptr;
    case FaultId::SDServerPerformFailed:
      return weighing ? As<W::SDServerPerformFailedExceptionFault>(fault) != nullptr
                      : As<IO::SDServerPerformFailedExceptionFault>(fault) != nullptr;
    // From here on a fault has a single record type, so service no longer matters; the argument
    // faults even use the same type for both services.
    case FaultId::ScaleNotExist:
      return As<W::ScaleNotExistExceptionFault>(fault) != nullptr;
    case FaultId::UnitIsNotSupport:
      return As<W::UnitIsNotSupportExceptionFault>(fault) != nullptr;
    case FaultId::DiscreteIODeviceNotExist:
      return As<IO::DiscreteIODeviceNotExistExceptionFault>(fault) != nullptr;
    case FaultId::DiscreteIOPortOutOfRange:
      return As<IO::DiscreteIOPortOutOfRangeExceptionFault>(fault) != nullptr;
    case FaultId::AnalogOutputBoardNotAvailable:
      return As<IO::AnalogOutputBoardNotAvailableExceptionFault>(fault) != nullptr;
    case FaultId::AnalogOutputBoardNotInAppMode:
      return As<IO::AnalogOutputBoardNotInAppModeExceptionFault>(fault) != nullptr;
    case FaultId::ArgumentNull:
      return As<api::ArgumentNullException>(fault) != nullptr;
    case FaultId::ArgumentOutOfRange:
      return As<api::ArgumentOutOfRangeException>(fault) != nullptr;
    case FaultId::Argument:
      return As<api::ArgumentException>(fault) != nullptr;
  }
  // Reached only for a value that no case names; it then matches nothing, and Declared moves on to
  // the next entry.
  return false;
}

// The message of the server's argument error, when the fault carries one.
template <class Detail>
std::optional<std::string> ArgumentMessage(const api::FaultException<>& fault) {
  // The order of the tests guards the dereferences: first the type, then a detail that may be
  // null, then a message that may be absent. A message that is present but empty still counts as
  // one.
  if (const auto* typed = As<Detail>(fault); typed && typed->Detail() && typed->Detail()->Message())
    return *typed->Detail()->Message();
  return std::nullopt;
}

// Maps the run-time id to the compile-time detail type. Other faults give nullopt, so LogCaught
// adds no server text to them.
std::optional<std::string> ArgumentMessage(FaultId id, const api::FaultException<>& fault) {
  switch (id) {
    case FaultId::ArgumentNull:
      return ArgumentMessage<api::ArgumentNullException>(fault);
    case FaultId::ArgumentOutOfRange:
      return ArgumentMessage<api::ArgumentOutOfRangeException>(fault);
    case FaultId::Argument:
      return ArgumentMessage<api::ArgumentException>(fault);
    default:
      return std::nullopt;
  }
}

// Record("IOBoard.SetOutputStatusToServer", "the server did not answer in time") gives
// "IOBoard.SetOutputStatusToServer: the server did not answer in time". Both views are copied, so
// they need to live only for the call.
std::string Record(std::string_view operation, std::string_view text) {
  std::string message(operation);
  message.append(": ").append(text);
  return message;
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole run and nothing is
// allocated.
std::string_view FailureText(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::DeclaredFault:
      return "the server answered with a fault";
    case FailureKind::OtherFault:
      return "the server answered with a fault the operation does not declare";
    case FailureKind::Communication:
      return "communication with the server failed";
    case FailureKind::Timeout:
      return "the server did not answer in time";
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case FailureKind::OtherError:
      break;
  }
  return "the request failed (any other error)";
}

std::string FaultText(FaultId fault, std::optional<std::uint8_t> slot,
                      std::optional<std::uint8_t> port) {
  switch (fault) {
    case FaultId::ConnectIsIllegal:
      return "the server refused this client's connection as not legal";
    case FaultId::APIServiceIsUnavailable:
      return "the API service is not available";
    case FaultId::SDServerNotConnected:
      return "the server is not connected to its SD server";
    case FaultId::SDServerPerformFailed:
      return "the SD server failed to perform the command";
    case FaultId::ScaleNotExist:
      return "the server knows no such scale";
    case FaultId::UnitIsNotSupport:
      return "the scale does not support the unit";
    case FaultId::DiscreteIODeviceNotExist:
      // Tests whether a slot was given, not its value, so slot 0 is named too. std::to_string
      // takes the uint8_t as a number: 3 gives "in slot 3", not a control character.
      return slot ? "the server knows no IO board in slot " + std::to_string(*slot)
                  : std::string("the server knows no such IO board");
    case FaultId::DiscreteIOPortOutOfRange:
      return port ? "the server knows no port " + std::to_string(*port) + " on this board"
                  : std::string("the port lies outside the board's range");
    case FaultId::AnalogOutputBoardNotAvailable:
      return "the analog output board is not available";
    case FaultId::AnalogOutputBoardNotInAppMode:
      return "the analog output board is not in the application mode";
    // The three argument faults share one general sentence; LogCaught appends the server's own
    // message, which tells them apart.
    case FaultId::ArgumentNull:
    case FaultId::ArgumentOutOfRange:
    case FaultId::Argument:
      break;
  }
  return "the server refused an argument";
}

LadderRungs::LadderRungs(ServiceKind service, std::string_view operation,
                         std::string_view name) noexcept
    : operation_(contracts::FindOperation(service, operation)), name_(name) {}

// Keeps one bit per fault: an enumerator with the value 3 sets 1u << 3, which is 8. Repeating a
// fault changes nothing. The mask has 32 bits, so enumerator values must stay below 32.
void LadderRungs::LeaveOut(FaultId fault) noexcept {
  leftOut_ |= 1u << static_cast<unsigned>(fault);
}

std::optional<FaultId> LadderRungs::Declared(const api::FaultException<>& fault) const {
  // Without a table entry nothing counts as declared, so every service fault ends as OtherFault at
  // level 1.
  if (!operation_)
    return std::nullopt;
  for (const FaultId id : operation_->faults) {
    // The first entry that is not left out and whose type matches wins. A fault that is left out
    // is skipped before its type is looked at, and so falls to the rung for other service faults.
    if ((leftOut_ & (1u << static_cast<unsigned>(id))) == 0 &&
        IsFault(operation_->service, id, fault))
      return id;
  }
  return std::nullopt;
}

TakenRung LadderRungs::LogCaught() const {
  try {
    // A bare throw raises the exception now being handled again, so that the handlers below can
    // sort it by type. With no exception in flight it calls std::terminate, so LogCaught may be
    // called only from within a catch block.
    throw;
  } catch (const api::FaultException<>& fault) {
    // With port 9 named and DiscreteIOPortOutOfRange declared, the record ends in "the server
    // knows no port 9 on this board" at level 2. If the operation does not declare it, the same
    // exception passes this test by and is logged below at level 1.
    if (const auto id = Declared(fault)) {
      // An argument fault is logged with the server's own message.
      std::string text = FaultText(*id, slot_, port_);
      if (auto message = ArgumentMessage(*id, fault))
        text.append(": ").append(*message);
      QorinLogger::WriteLog(Record(name_, text), fault, Level2);
      return {FailureKind::DeclaredFault, id};
    }
    QorinLogger::WriteLog(Record(name_, FailureText(FailureKind::OtherFault)), fault, Level1);
    return {FailureKind::OtherFault, std::nullopt};
  } catch (const api::CommunicationException& failure) {
    QorinLogger::WriteLog(Record(name_, FailureText(FailureKind::Communication)), failure, Level2);
    return {FailureKind::Communication, std::nullopt};
  } catch (const api::TimeoutException& failure) {
    QorinLogger::WriteLog(Record(name_, FailureText(FailureKind::Timeout)), failure, Level2);
    return {FailureKind::Timeout, std::nullopt};
  } catch (const std::exception& failure) {
    QorinLogger::WriteLog(Record(name_, FailureText(FailureKind::OtherError)), failure, Level2);
    return {FailureKind::OtherError, std::nullopt};
  } catch (...) {
    // WriteLog is given an exception object on every rung, and a thrown int or string literal
    // offers none, so one is made here to describe it.
    const std::runtime_error unknown("an exception of a type that is not a std::exception");
    QorinLogger::WriteLog(Record(name_, FailureText(FailureKind::OtherError)), unknown, Level2);
    return {FailureKind::OtherError, std::nullopt};
  }
}

}  // namespace tessel::service
