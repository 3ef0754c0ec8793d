#pragma once
// The frame of one remote operation. The service is obtained first, outside
// the guarded region, so that a failure to obtain it reaches the caller; then
// the call and the processing of its answer run under the operation's catch
// ladder; then the channel is released with the component's release form, in
// every case. A release form that fails (a graceful close) throws to the
// caller.
//
//   const auto obtained = ObtainWeighingService(...);
//   return RunRequest(obtained, ReleaseAbortIfFaulted, ladder,
//                     [&](IAPIService& s) { return s.IsAtZero(id, no); });
//
// The IO components, which open a new channel for every request and abort it
// afterwards, use RunIORequest, which also obtains the service.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "client/service/CatchLadder.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::service {

// Runs call(service) on the obtained service under the ladder, then
// release(obtained.channel). Returns what the call or the ladder gives.
template <class Service, class Release, class R, class Call>
R RunRequest(const ObtainedService<Service>& obtained, Release&& release, const Ladder<R>& ladder,
             Call&& call) {
  R result = [&]() -> R {
    try {
      return RunLadder(ladder, [&]() -> R { return call(obtained.Get()); });
    } catch (...) {
      release(obtained.channel);  // the ladder failed to log (out of memory)
      throw;
    }
  }();
  release(obtained.channel);
  return result;
}

// Where an IO-service request goes: the component's service override as read
// at the start of the operation, and its server address and port.
struct IOTarget {
  api::ServiceOverride<api::APIServiceIOReference::IAPIServiceIO>::OverrideState serviceOverride;
  const std::string& serverAddress;
  std::int32_t serverPort;
};

// One IO-service request: the override object or a new channel, the call
// under the ladder, and the channel aborted afterwards.
template <class R, class Call>
R RunIORequest(const IOTarget& target, const Ladder<R>& ladder, Call&& call) {
  const IOService obtained =
      ObtainIOService(target.serviceOverride.unitTestFlag, target.serviceOverride.mockAPIService,
                      target.serverAddress, target.serverPort, target.serviceOverride.binding);
  return RunRequest(obtained, ReleaseAbort, ladder, std::forward<Call>(call));
}

// The same, with the ladder of the operation: operation is its name in the
// IO service, name what the records call it, failed its failure value.
template <class R, class Call>
R RunIORequest(const IOTarget& target, std::string_view operation, std::string_view name, R failed,
               Call&& call) {
  return RunIORequest(target, Ladder<R>(ServiceKind::IO, operation, name, std::move(failed)),
                      std::forward<Call>(call));
}

}  // namespace tessel::service
