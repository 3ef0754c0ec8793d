#pragma once
// The frame of one remote operation. The service is obtained first, outside
// the guarded region, so that a failure to obtain it reaches the caller; then
// the call and the processing of its answer run under the operation's catch
// ladder; then the channel is released with the component's release form, in
// every case: after the ladder has given its result, and also when a failure
// escapes the ladder. A release form that fails (a graceful close) throws to
// the caller.
//
//   const auto obtained = ObtainIOService(...);
//   return RunRequest(obtained, ReleaseAbort,
//                     [&](IAPIServiceIO& s) { return s.SetNeedIOStatus(id, need); },
//                     Rung<...>(...), ...);
//
// The IO components, which open a new channel for every request and abort it
// afterwards, use RunIORequest, which also obtains the service.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "client/service/CatchLadder.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::service {

// Runs call(service) on the obtained service under the rungs, then
// release(obtained.channel). Returns what the call or the taken rung gives.
template <class Service, class Release, class Call, class... Rungs>
auto RunRequest(const ObtainedService<Service>& obtained, Release&& release, Call&& call,
                const Rungs&... rungs) -> std::invoke_result_t<Call&, Service&> {
  using R = std::invoke_result_t<Call&, Service&>;
  const auto guarded = [&]() -> R {
    try {
      return RunLadder([&]() -> R { return call(obtained.Get()); }, rungs...);
    } catch (...) {
      release(obtained.channel);
      throw;
    }
  };
  if constexpr (std::is_void_v<R>) {
    guarded();
    release(obtained.channel);
  } else {
    R result = guarded();
    release(obtained.channel);
    return result;
  }
}

// Where an IO-service request goes: the component's service override as read
// at the start of the operation, and its server address and port.
struct IOTarget {
  api::ServiceOverride<api::APIServiceIOReference::IAPIServiceIO>::OverrideState serviceOverride;
  const std::string& serverAddress;
  std::int32_t serverPort;
};

// One IO-service request: the override object or a new channel, the call
// under the rungs, and the channel aborted afterwards.
template <class Call, class... Rungs>
auto RunIORequest(const IOTarget& target, Call&& call, const Rungs&... rungs) {
  const IOService obtained =
      ObtainIOService(target.serviceOverride.unitTestFlag, target.serviceOverride.mockAPIService,
                      target.serverAddress, target.serverPort, target.serviceOverride.binding);
  return RunRequest(obtained, ReleaseAbort, std::forward<Call>(call), rungs...);
}

}  // namespace tessel::service
