#pragma once
// The catch ladders of the PLC and analog output objects: the rungs they are
// made of, and the two ladders that several operations share. Requests run in
// the IO request frame.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/service/CatchLadder.hpp"
#include "client/service/RequestFrame.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::plc {

namespace api = ::Korvax::Tessel::APIClient;
namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;
using service::AnyError;
using service::AnyFault;
using service::Communication;
using service::IOTarget;
using service::Rung;
using service::RunIORequest;
using service::Timeout;
using service::TypedFault;

// The log text of each failure kind; the rung's message is the operation's
// name followed by it.
template <class Kind>
inline constexpr std::string_view kFailureText = "the request failed";
template <>
inline constexpr std::string_view kFailureText<TypedFault<IO::ConnectIsIllegalExceptionFault>> =
    "the server refused the client's connection as not legal";
template <>
inline constexpr std::string_view
    kFailureText<TypedFault<IO::APIServiceIsUnavailableExceptionFault>> =
        "the API service is not available";
template <>
inline constexpr std::string_view kFailureText<TypedFault<IO::SDServerNotConnectedExceptionFault>> =
    "the server is not connected to its SD server";
template <>
inline constexpr std::string_view
    kFailureText<TypedFault<IO::SDServerPerformFailedExceptionFault>> =
        "the SD server failed to perform the command";
template <>
inline constexpr std::string_view
    kFailureText<TypedFault<IO::AnalogOutputBoardNotAvailableExceptionFault>> =
        "the analog output board is not available";
template <>
inline constexpr std::string_view
    kFailureText<TypedFault<IO::AnalogOutputBoardNotInAppModeExceptionFault>> =
        "the analog output board is not in the application mode";
template <>
inline constexpr std::string_view kFailureText<AnyFault> = "the server answered with a fault";
template <>
inline constexpr std::string_view kFailureText<Communication> =
    "communication with the server failed";
template <>
inline constexpr std::string_view kFailureText<Timeout> = "the server did not answer in time";
template <>
inline constexpr std::string_view kFailureText<AnyError> = "the request failed";

// A rung for Kind: logs "<operation>: <failure text>" (built only when the rung
// is taken) at level 1 for an undeclared service fault, else at level 2.
template <class Kind, class R = std::monostate>
auto On(std::string_view operation, R result = {}) {
  return Rung<Kind, R>(service::OperationText{operation, kFailureText<Kind>},
                       service::LevelOf<Kind>, std::move(result));
}

// A rung for an argument fault: logs the message of the server's argument
// error itself, or a fixed text when the fault carries none.
template <class Detail, class R>
auto OnArgumentFault(std::string_view operation, R result) {
  auto message = [operation](const TypedFault<Detail>& fault) {
    const auto& detail = fault.Detail();
    if (detail && detail->Message())
      return *detail->Message();
    return std::string(operation) + ": the server refused an argument";
  };
  return Rung<TypedFault<Detail>, R>(std::move(message), service::Level2, std::move(result));
}

// The ladder of the setting fetches, which declare only the first two faults.
template <class Body>
void RunSettingFetch(const IOTarget& target, std::string_view operation, Body&& body) {
  RunIORequest(target, std::forward<Body>(body),
               On<TypedFault<IO::ConnectIsIllegalExceptionFault>>(operation),
               On<TypedFault<IO::APIServiceIsUnavailableExceptionFault>>(operation),
               On<AnyFault>(operation), On<Communication>(operation), On<Timeout>(operation),
               On<AnyError>(operation));
}

// The results of the ladder of the requests that declare the four service
// faults and the argument fault, by rung.
template <class R>
struct ArgumentLadderResults {
  R offline;        // connection not legal, service unavailable, SD server not connected
  R performFailed;  // the SD server failed to perform the command
  R argument;       // the server refused an argument
  R other;          // any other fault, communication failure, time-out, any other error
};

template <class R, class Body>
R RunWithArgumentFault(const IOTarget& target, std::string_view operation,
                       const ArgumentLadderResults<R>& results, Body&& body) {
  return RunIORequest(
      target, std::forward<Body>(body),
      On<TypedFault<IO::ConnectIsIllegalExceptionFault>>(operation, results.offline),
      On<TypedFault<IO::APIServiceIsUnavailableExceptionFault>>(operation, results.offline),
      On<TypedFault<IO::SDServerNotConnectedExceptionFault>>(operation, results.offline),
      On<TypedFault<IO::SDServerPerformFailedExceptionFault>>(operation, results.performFailed),
      OnArgumentFault<api::ArgumentException>(operation, results.argument),
      On<AnyFault>(operation, results.other), On<Communication>(operation, results.other),
      On<Timeout>(operation, results.other), On<AnyError>(operation, results.other));
}

}  // namespace tessel::plc
