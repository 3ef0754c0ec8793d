#pragma once
// The catch ladders of the IO components. The rungs that every IO ladder
// shares (the two connection faults first; an undeclared fault, a
// communication failure, a time-out and any other error last) are built here,
// with log texts of the form "<operation>: <what>"; a request runs in the IO
// request frame with a tuple of them.

#include <string>
#include <tuple>

#include "client/service/CatchLadder.hpp"
#include "client/service/RequestFrame.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::io {

namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;

// A rung whose text names a number (a slot or a port): "<operation>: <before><number><after>".
struct RungTextWithNumber {
  const char* operation;
  const char* before;
  unsigned number;
  const char* after;
  std::string operator()() const {
    return std::string(operation) + ": " + before + std::to_string(number) + after;
  }
};

// Rungs 1 and 2 of every IO ladder.
template <class R>
auto ConnectionRungs(const char* operation, const R& neutral) {
  using service::TypedFault;
  return std::make_tuple(
      service::Rung<TypedFault<IO::ConnectIsIllegalExceptionFault>>(
          service::OperationText{operation,
                                 "the server refused this client's connection as illegal"},
          service::Level2, neutral),
      service::Rung<TypedFault<IO::APIServiceIsUnavailableExceptionFault>>(
          service::OperationText{operation, "the API service is unavailable"}, service::Level2,
          neutral));
}

// The last four rungs of every IO ladder.
template <class R>
auto GeneralRungs(const char* operation, const R& neutral) {
  return std::make_tuple(
      service::Rung<service::AnyFault>(
          service::OperationText{operation, "the server answered with a fault"}, service::Level1,
          neutral),
      service::Rung<service::Communication>(
          service::OperationText{operation, "the communication with the server failed"},
          service::Level2, neutral),
      service::Rung<service::Timeout>(
          service::OperationText{operation, "the server did not answer in time"}, service::Level2,
          neutral),
      service::Rung<service::AnyError>(service::OperationText{operation, "the request failed"},
                                       service::Level2, neutral));
}

// Runs call(service) as one IO request under the ladder of the tuple of rungs.
template <class Call, class RungTuple>
auto RunIORequest(const service::IOTarget& target, Call&& call, const RungTuple& rungs) {
  return std::apply(
      [&](const auto&... rung) { return service::RunIORequest(target, call, rung...); }, rungs);
}

}  // namespace tessel::io
