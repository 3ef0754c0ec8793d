#include "client/service/wire/OperationCodec.hpp"

namespace tessel::service::wire {

bool DispatchCallback(const soap::IncomingMessage& message,
                      Korvax::Tessel::APIClient::APIServiceReference::IAPIServiceCallback& target) {
  (void)message;
  (void)target;
  return false;
}

}  // namespace tessel::service::wire
