/*
 * Builds the endpoint addresses of the two services, picks the object that an operation calls, and
 * releases its channel afterwards. The Obtain functions return a service together with its
 * channel, and that channel is what the caller later passes to one of the release functions. The
 * override path returns before any address is formed, so a bad server address goes unnoticed
 * there.
 */
#include "client/service/ServiceAccess.hpp"

#include <stdexcept>

#include "transport/channel/Endpoint.hpp"

namespace tessel::service {
namespace {

// net.tcp://HOST:PORT/PATH; an IPv6 literal host goes in brackets. A server address that is
// not a host alone ("10.0.0.5/x", "host:80", "net.tcp://host") would form another address
// than the one meant, so it is refused like any address that forms none.
std::string Endpoint(const std::string& serverAddress, std::int32_t port, const char* path) {
  if (!transport::channel::IsHostText(serverAddress))
    throw std::invalid_argument("not a host name or address: \"" + serverAddress + "\"");
  const bool ipv6 = serverAddress.find(':') != std::string::npos && serverAddress.front() != '[';
  const std::string host = ipv6 ? "[" + serverAddress + "]" : serverAddress;
  return "net.tcp://" + host + ":" + std::to_string(port) + path;
}

}  // namespace

std::string WeighingEndpoint(const std::string& serverAddress, std::int32_t port) {
  return Endpoint(serverAddress, port, "/APIService");
}

std::string IOEndpoint(const std::string& serverAddress, std::int32_t port) {
  return Endpoint(serverAddress, port, "/APIServiceIO");
}

WeighingService ObtainWeighingService(
    bool unitTestFlag, const std::shared_ptr<api::APIServiceReference::IAPIService>& mock,
    const std::string& serverAddress, std::int32_t port,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback,
    const BindingPtr& binding) {
  if (unitTestFlag)
    return {mock, nullptr};
  auto channel = CreateWeighingChannel(serverAddress, port, std::move(callback), binding);
  // The same object fills both fields, once as the service to call and once as the channel to
  // release; either pointer keeps it alive.
  return {channel, channel};
}

IOService ObtainIOService(bool unitTestFlag,
                          const std::shared_ptr<api::APIServiceIOReference::IAPIServiceIO>& mock,
                          const std::string& serverAddress, std::int32_t port,
                          const BindingPtr& binding) {
  if (unitTestFlag)
    return {mock, nullptr};
  auto channel = CreateIOChannel(serverAddress, port, binding);
  return {channel, channel};
}

void ReleaseAbort(const std::shared_ptr<api::IClientChannel>& channel) noexcept {
  if (channel)
    channel->Abort();
}

void ReleaseCloseThenAbortIfFaulted(const std::shared_ptr<api::IClientChannel>& channel) {
  if (!channel)
    return;
  try {
    if (channel->State() == api::CommunicationState::Opened)
      channel->Close();
  } catch (...) {
    // The abort has to come before the rethrow, since the check after the try block is not reached
    // when Close throws.
    if (channel->State() == api::CommunicationState::Faulted)
      channel->Abort();
    throw;
  }
  // Reached when Close succeeded or was skipped; a channel that was already Faulted on entry is
  // aborted here.
  if (channel->State() == api::CommunicationState::Faulted)
    channel->Abort();
}

void ReleaseAbortIfFaulted(const std::shared_ptr<api::IClientChannel>& channel) noexcept {
  if (channel && channel->State() == api::CommunicationState::Faulted)
    channel->Abort();
}

}  // namespace tessel::service
