/*
 * Creates weighing-service channels through one replaceable factory shared by all callers, falling
 * back to the real service channel while none is set.
 */
#include <mutex>

#include "weighing/WeighingChannels.hpp"

namespace tessel::weighing {

namespace {
std::mutex factoryMutex;
ChannelFactory& Factory() {
  static ChannelFactory factory;
  return factory;
}
}  // namespace

void SetChannelFactory(ChannelFactory factory) {
  std::lock_guard lock(factoryMutex);
  Factory() = std::move(factory);
}

std::shared_ptr<api::IAPIServiceChannel> CreateChannel(
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<W::IAPIServiceCallback> callback, const service::BindingPtr& binding) {
  // The copy lets the factory run after the mutex is released, so a slow factory, or one that
  // calls SetChannelFactory, cannot block it.
  ChannelFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = Factory();
  }
  if (factory)
    return factory(serverAddress, port, std::move(callback), binding);
  return service::CreateWeighingChannel(serverAddress, port, std::move(callback), binding);
}

}  // namespace tessel::weighing
