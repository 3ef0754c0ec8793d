// The typed layer over the SOAP messages: request bodies of the operations, their replies and
// faults, and the callbacks of the weighing service.
#pragma once

#include <stdexcept>

#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::contracts {
struct OperationInfo;
}

namespace tessel::service::wire {

namespace soap = tessel::transport::soap;
namespace binxml = tessel::transport::binxml;

/// Writes <Op xmlns="http://tempuri.org/"><param1>..</param1>...</Op>: the parameters in the
/// operation's order, with the wire names of the operation tables. The arguments are copied into
/// the returned writer (records by shared_ptr), so it may outlive them.
template <class... Args>
soap::BodyWriter RequestBody(const contracts::OperationInfo& op, const Args&... args) {
  (void)op;
  ((void)args, ...);
  return [](binxml::Writer&) {
    throw Korvax::Tessel::APIClient::CommunicationException(
        "request encoding is not implemented yet");
  };
}

/// Reads the reply of `op`: its result (R = void for none). A fault becomes FaultException<T>
/// when its detail is a fault the operation declares (the record type of the operation's own
/// service, read from the detail), else FaultException<>; the reason text is kept. A reply that
/// does not read (malformed, wrong element, unknown enumeration name) throws
/// CommunicationException naming why.
template <class R>
R ReadReply(const contracts::OperationInfo& op, const soap::IncomingMessage& reply) {
  (void)op;
  (void)reply;
  throw Korvax::Tessel::APIClient::CommunicationException("reply decoding is not implemented yet");
}

/// Decodes a callback message by its action and calls the matching operation of `target`.
/// Returns false (and calls nothing) for an action that names no callback; throws
/// CommunicationException for a callback that does not read. Exceptions thrown by `target`
/// propagate unchanged.
bool DispatchCallback(const soap::IncomingMessage& message,
                      Korvax::Tessel::APIClient::APIServiceReference::IAPIServiceCallback& target);

}  // namespace tessel::service::wire
