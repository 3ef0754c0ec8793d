#pragma once
// How a component reaches a service for one operation: the override object
// while UnitTestFlag is set, else a new client channel; and the three ways of
// releasing a channel after the call.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientChannel.hpp"

namespace tessel::service {

namespace api = ::Korvax::Tessel::APIClient;

// The service object of one operation. channel is null for the override
// object: release, close, abort and watch steps leave it alone.
template <class Service>
struct ObtainedService {
  std::shared_ptr<Service> service;
  std::shared_ptr<api::IClientChannel> channel;

  // The object to call. With the override set but no override object, calling
  // fails here, inside the operation's guarded region, as any other error.
  Service& Get() const {
    if (!service)
      throw std::logic_error("no service object is set for the unit-test override");
    return *service;
  }
};

using WeighingService = ObtainedService<api::APIServiceReference::IAPIService>;
using IOService = ObtainedService<api::APIServiceIOReference::IAPIServiceIO>;

// The endpoint addresses of the two services.
std::string WeighingEndpoint(const std::string& serverAddress, std::int32_t port);
std::string IOEndpoint(const std::string& serverAddress, std::int32_t port);

// The binding that a null one stands for: the library's default.
using BindingPtr = std::shared_ptr<const api::NetTcpBinding>;

// A new, unopened client channel to the weighing service with the given
// callback object (a new ClientNotify when null) and binding (the default
// when null). Sends nothing. Throws std::invalid_argument when the address
// does not form a valid endpoint.
std::shared_ptr<api::IAPIServiceChannel> CreateWeighingChannel(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback,
    const BindingPtr& binding = nullptr);
// A new, unopened client channel to the IO service.
std::shared_ptr<api::IAPIServiceIOChannel> CreateIOChannel(const std::string& serverAddress,
                                                           std::int32_t port,
                                                           const BindingPtr& binding = nullptr);

// Obtaining the service, the first step of every remote operation; outside
// the guarded region, so its failures reach the operation's caller.
WeighingService ObtainWeighingService(
    bool unitTestFlag, const std::shared_ptr<api::APIServiceReference::IAPIService>& mock,
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback,
    const BindingPtr& binding = nullptr);
IOService ObtainIOService(bool unitTestFlag,
                          const std::shared_ptr<api::APIServiceIOReference::IAPIServiceIO>& mock,
                          const std::string& serverAddress, std::int32_t port,
                          const BindingPtr& binding = nullptr);

// Release forms. Each acts only on a real channel (a null one is left alone).
// Abort the channel. Never fails.
void ReleaseAbort(const std::shared_ptr<api::IClientChannel>& channel) noexcept;
// If Opened, close it gracefully; then, if Faulted, abort it. A failing close
// throws to the caller after the abort.
void ReleaseCloseThenAbortIfFaulted(const std::shared_ptr<api::IClientChannel>& channel);
// If Faulted, abort it; an open channel stays open. Never fails.
void ReleaseAbortIfFaulted(const std::shared_ptr<api::IClientChannel>& channel) noexcept;

}  // namespace tessel::service
