#pragma once
// One request of an IO component: obtain the IO service (outside the guarded
// region, so that its failures reach the caller), run the call and the
// processing of its answer under the operation's catch ladder, and abort a
// channel opened for the call in every case.
//
// The rungs that every IO ladder shares (the two connection faults first; an
// undeclared fault, a communication failure, a time-out and any other error
// last) are built here, with log texts of the form "<operation>: <what>".

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "client/service/CatchLadder.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::io {

namespace api = ::Korvax::Tessel::APIClient;
namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;

// Where a request goes: the override (flag and object) or a new channel to
// the address and port.
struct ServiceTarget {
  bool unitTestFlag;
  std::shared_ptr<IO::IAPIServiceIO> mock;
  const std::string& serverAddress;
  std::int32_t serverPort;
};

// The log text of a rung, built only when the rung is taken.
struct RungText {
  const char* operation;
  const char* what;
  std::string operator()() const { return std::string(operation) + ": " + what; }
};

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
          RungText{operation, "the server refused this client's connection as illegal"},
          service::Level2, neutral),
      service::Rung<TypedFault<IO::APIServiceIsUnavailableExceptionFault>>(
          RungText{operation, "the API service is unavailable"}, service::Level2, neutral));
}

// The last four rungs of every IO ladder.
template <class R>
auto GeneralRungs(const char* operation, const R& neutral) {
  return std::make_tuple(
      service::Rung<service::AnyFault>(RungText{operation, "the server answered with a fault"},
                                       service::Level1, neutral),
      service::Rung<service::Communication>(
          RungText{operation, "the communication with the server failed"}, service::Level2,
          neutral),
      service::Rung<service::Timeout>(RungText{operation, "the server did not answer in time"},
                                      service::Level2, neutral),
      service::Rung<service::AnyError>(RungText{operation, "the request failed"}, service::Level2,
                                       neutral));
}

// Aborts a channel opened for one call when the request ends.
class AbortOnExit {
 public:
  explicit AbortOnExit(std::shared_ptr<api::IClientChannel> channel)
      : channel_(std::move(channel)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { service::ReleaseAbort(channel_); }

 private:
  std::shared_ptr<api::IClientChannel> channel_;
};

// Runs call(service) under the ladder of the tuple of rungs.
template <class Call, class RungTuple>
auto RunIORequest(const ServiceTarget& target, Call&& call, const RungTuple& rungs) {
  auto obtained = service::ObtainIOService(target.unitTestFlag, target.mock, target.serverAddress,
                                           target.serverPort);
  AbortOnExit release(obtained.channel);
  return std::apply(
      [&](const auto&... rung) {
        return service::RunLadder([&] { return call(obtained.Get()); }, rung...);
      },
      rungs);
}

}  // namespace tessel::io
