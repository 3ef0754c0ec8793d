#pragma once
// What the terminal and its scales share for their remote operations: catch
// ladders written as lists of failure kinds, the frame that runs a ladder over
// one call and then releases the channel, and the factory of their channels.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/service/CatchLadder.hpp"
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

// The log message of a rung, "<operation>: <kind>", built only when taken.
struct RungText {
  std::string_view operation;
  std::string_view kind;
  std::string operator()() const {
    std::string text(operation);
    text.append(": ").append(kind);
    return text;
  }
};

// A fault the operation does not declare is logged at level 1, every other
// failure at level 2.
template <class Kind>
constexpr service::LogLevel LevelOf() {
  return std::is_same_v<Kind, AnyFault> ? service::Level1 : service::Level2;
}

// Runs body under the ladder: the first kind that matches a failure logs one
// record and yields `failed`.
template <class... Kinds, class Result, class Body>
auto RunLadder(Ladder<Kinds...>, std::string_view operation, const Result& failed, Body&& body) {
  return service::RunLadder(
      std::forward<Body>(body),
      service::Rung<Kinds, Result, RungText>(RungText{operation, KindName<Kinds>::value},
                                             LevelOf<Kinds>(), failed)...);
}

// One remote operation on an obtained service: the ladder guards the call and
// its processing (call(service) -> result); release(channel) follows in every
// case, also when a failure escapes the ladder, and its own failure reaches
// the caller.
template <class LadderT, class Result, class Release, class Call>
Result CallAndRelease(const service::WeighingService& obtained, Release&& release, LadderT ladder,
                      std::string_view operation, const Result& failed, Call&& call) {
  Result result = [&] {
    try {
      return RunLadder(ladder, operation, failed, [&]() -> Result { return call(obtained.Get()); });
    } catch (...) {
      release(obtained.channel);
      throw;
    }
  }();
  release(obtained.channel);
  return result;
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
