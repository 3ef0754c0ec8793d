// The service channels of the components: a weighing-service client with the component's
// dispatcher as callback object (a new one when it holds none), or an IO-service client, each
// to the component's own server address and port with the library's binding.
#include <memory>

#include "client/service/ServiceAccess.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/APIServiceIOClient.hpp"
#include "tessel/client/ClientNotify.hpp"

namespace tessel::service {

std::shared_ptr<api::IAPIServiceChannel> CreateWeighingChannel(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback,
    const BindingPtr& binding) {
  if (!callback)
    callback = std::make_shared<api::ClientNotify>();
  return std::make_shared<api::APIServiceClient>(
      std::move(callback), binding ? *binding : api::NetTcpBinding(),
      api::EndpointAddress(WeighingEndpoint(serverAddress, port)));
}

std::shared_ptr<api::IAPIServiceIOChannel> CreateIOChannel(const std::string& serverAddress,
                                                           std::int32_t port,
                                                           const BindingPtr& binding) {
  return std::make_shared<api::APIServiceIOClient>(
      binding ? *binding : api::NetTcpBinding(),
      api::EndpointAddress(IOEndpoint(serverAddress, port)));
}

}  // namespace tessel::service
