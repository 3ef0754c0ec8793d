// Placeholder until the net.tcp service clients land: creating a channel
// fails as an unreachable server would.
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/Exceptions.hpp"

namespace tessel::service {

std::shared_ptr<api::IAPIServiceChannel> CreateWeighingChannel(
    const std::string&, std::int32_t,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback>) {
  throw api::CommunicationException("the net.tcp transport is not built yet");
}

std::shared_ptr<api::IAPIServiceIOChannel> CreateIOChannel(const std::string&, std::int32_t) {
  throw api::CommunicationException("the net.tcp transport is not built yet");
}

}  // namespace tessel::service
