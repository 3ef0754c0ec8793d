#pragma once
// What the terminal and its scales share for their remote operations: catch
// ladders written as lists of failure kinds, run in the request frame, and the
// factory of their channels.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client/service/CatchLadder.hpp"
#include "client/service/RequestFrame.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/contracts/IAPIService.hpp"

namespace tessel::weighing {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = ::Korvax::Tessel::APIClient::APIServiceReference;

// The failure kinds of the weighing operations' ladders.
using ConnectIsIllegal = service::TypedFault<W::ConnectIsIllegalExceptionFault>;
using ServiceUnavailable = service::TypedFault<W::APIServiceIsUnavailableExceptionFault>;
using ScaleNotExist = service::TypedFault<W::ScaleNotExistExceptionFault>;
using SDServerNotConnected = service::TypedFault<W::SDServerNotConnectedExceptionFault>;
using SDServerPerformFailed = service::TypedFault<W::SDServerPerformFailedExceptionFault>;
using UnitIsNotSupport = service::TypedFault<W::UnitIsNotSupportExceptionFault>;
using service::AnyError;
using service::AnyFault;
using service::Communication;
using service::Timeout;

// A catch ladder: the failure kinds that an operation tests, in this order.
template <class... Kinds>
struct Ladder {};

// The ladder of most scale operations and of the terminal's scale switch.
using ScaleOperationLadder =
    Ladder<ConnectIsIllegal, ServiceUnavailable, ScaleNotExist, SDServerNotConnected,
           SDServerPerformFailed, AnyFault, Communication, Timeout, AnyError>;

// How a log record names the rung that caught the failure.
template <class Kind>
struct KindName;
template <class TDetail>
struct KindName<api::FaultException<TDetail>> {
  static constexpr std::string_view value = TDetail::ContractName;
};
template <>
struct KindName<AnyFault> {
  static constexpr std::string_view value = "undeclared service fault";
};
template <>
struct KindName<Communication> {
  static constexpr std::string_view value = "communication failure";
};
template <>
struct KindName<Timeout> {
  static constexpr std::string_view value = "time-out";
};
template <>
struct KindName<AnyError> {
  static constexpr std::string_view value = "error";
};

// One remote operation on an obtained service, in the request frame: the
// ladder guards the call and its processing (call(service) -> result), and the
// first kind that matches a failure logs one record, "<operation>: <kind>",
// and yields `failed`; release(channel) follows in every case, and its own
// failure reaches the caller.
template <class... Kinds, class Result, class Release, class Call>
Result RunRequest(const service::WeighingService& obtained, Release&& release, Ladder<Kinds...>,
                  std::string_view operation, const Result& failed, Call&& call) {
  return service::RunRequest(
      obtained, std::forward<Release>(release),
      [&](W::IAPIService& s) -> Result { return call(s); },
      service::Rung<Kinds, Result>(service::OperationText{operation, KindName<Kinds>::value},
                                   service::LevelOf<Kinds>, failed)...);
}

// The processing of a fetch: the cache takes the fetched record (also an
// absent one) and the caller gets a copy, made before the record is published
// so that nobody else can be changing it meanwhile.
template <class T, class Clone>
std::shared_ptr<T> CacheAndCopy(std::mutex& mutex, std::shared_ptr<T>& cache,
                                std::shared_ptr<T> fetched, Clone&& clone) {
  auto copy = clone(fetched);
  std::lock_guard lock(mutex);
  cache = std::move(fetched);
  return copy;
}

// Creates the weighing-service channels of the terminal and the scales: a new,
// unopened channel with the given callback object. Unit tests replace it to
// watch how channels are kept, replaced and released.
using ChannelFactory = std::function<std::shared_ptr<api::IAPIServiceChannel>(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<W::IAPIServiceCallback> callback)>;

// An empty factory restores the real one. thread-safe
void SetChannelFactory(ChannelFactory factory);
// thread-safe; throws what the factory throws
std::shared_ptr<api::IAPIServiceChannel> CreateChannel(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<W::IAPIServiceCallback> callback);

}  // namespace tessel::weighing
