#pragma once
// What the terminal and its scales share for their remote operations: their
// ladders, the factory of their weighing-service channels and the processing
// of a fetch.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "client/service/CatchLadder.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/contracts/IAPIService.hpp"

namespace tessel::weighing {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = ::Korvax::Tessel::APIClient::APIServiceReference;

// The ladder of a weighing operation: operation is its name in the weighing
// service, name what its records call it, failed its failure value.
template <class R>
service::Ladder<R> WeighingLadder(std::string_view operation, std::string_view name, R failed) {
  return service::Ladder<R>(service::ServiceKind::Weighing, operation, name, std::move(failed));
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
// unopened channel with the given callback object and binding (null: the
// library's default). Unit tests replace it to watch how channels are kept,
// replaced and released, and which binding they get.
using ChannelFactory = std::function<std::shared_ptr<api::IAPIServiceChannel>(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<W::IAPIServiceCallback> callback, const service::BindingPtr& binding)>;

// An empty factory restores the real one. thread-safe
void SetChannelFactory(ChannelFactory factory);
// thread-safe; throws what the factory throws
std::shared_ptr<api::IAPIServiceChannel> CreateChannel(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<W::IAPIServiceCallback> callback, const service::BindingPtr& binding);

}  // namespace tessel::weighing
