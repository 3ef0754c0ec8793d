/*
 * Fills a new binding's timeouts from the transport's defaults and splits an address text into its
 * parts, refusing one that does not parse.
 */
#include <stdexcept>

#include "tessel/client/APIServiceClient.hpp"
#include "transport/channel/Endpoint.hpp"
#include "transport/channel/Timeouts.hpp"

namespace Korvax::Tessel::APIClient {

NetTcpBinding::NetTcpBinding() {
  const auto defaults = tessel::transport::channel::DefaultTimeouts();
  OpenTimeout = defaults.OpenTimeout;
  SendTimeout = defaults.SendTimeout;
  CloseTimeout = defaults.CloseTimeout;
  ReceiveTimeout = defaults.ReceiveTimeout;
}

EndpointAddress::EndpointAddress(const std::string& uri) {
  tessel::transport::channel::EndpointUri parsed;
  // Parse gives a true value on failure, so the members are filled from parsed only after it
  // succeeded.
  if (tessel::transport::channel::EndpointUri::Parse(uri, parsed))
    throw std::invalid_argument("not a valid net.tcp endpoint address: \"" + uri + "\"");
  uri_ = std::move(parsed.uri);
  host_ = std::move(parsed.host);
  port_ = parsed.port;
  path_ = std::move(parsed.path);
}

}  // namespace Korvax::Tessel::APIClient
