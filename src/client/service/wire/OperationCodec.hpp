// The typed layer over the SOAP messages: request bodies of the operations, their replies and
// faults, and the callbacks of the weighing service. The service clients call it; it knows the
// operation tables and the record types, and turns what does not read into the failure kinds.
//
// Failures, all thrown:
//   FaultException<T>       a fault whose detail element is a fault the operation declares,
//                           T being that fault's record (or argument-error) type of the
//                           operation's own service, read from the detail
//   FaultException<>        any other fault (also a declared one whose detail does not read);
//                           Reason() is the fault's reason text, Code() its code's local name
//   CommunicationException  a request that cannot be written (an enumeration value without a
//                           member name), or a reply or callback that does not read (malformed,
//                           not the operation's element, an unknown enumeration name, a missing
//                           number, bool or enumeration value, ...); the
//                           message names the operation and why
//
// Thread safety: every function may be called from any thread; a message is only read.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

#include "client/service/wire/DataContracts.hpp"
#include "contracts/Operations.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "transport/serialization/DataContractSerializer.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::service::wire {

namespace soap = tessel::transport::soap;
namespace binxml = tessel::transport::binxml;

namespace detail {
void CheckArity(const contracts::OperationInfo& op, std::size_t count);
void WriteRequest(binxml::Writer& writer, const contracts::OperationInfo& op,
                  std::span<const ser::ConstParameter> params);
void ReadReplyBody(const contracts::OperationInfo& op, const soap::IncomingMessage& reply,
                   const ser::TypeDesc* resultType, void* result, ser::RecordShapes* shapes);
[[noreturn]] void ThrowFault(const contracts::OperationInfo& op,
                             const soap::IncomingMessage& reply);
}  // namespace detail

/// Writes <Op xmlns="http://tempuri.org/"><param1>..</param1>...</Op>: the parameters in the
/// operation's order, with the wire names of the operation tables. The arguments are copied into
/// the returned writer (records by shared_ptr), so it may outlive them; the writer throws
/// CommunicationException for a value that cannot be written. Throws std::logic_error at once
/// when the number of arguments is not the operation's.
template <class... Args>
soap::BodyWriter RequestBody(const contracts::OperationInfo& op, const Args&... args) {
  detail::CheckArity(op, sizeof...(Args));
  return [&op, values = std::tuple<Args...>(args...)](binxml::Writer& writer) {
    std::apply(
        [&](const Args&... value) {
          std::size_t i = 0;
          const std::array<ser::ConstParameter, sizeof...(Args)> params{
              ser::ConstParameter{op.parameters[i++], &DescribeParameter<Args>(), &value}...};
          (void)i;
          detail::WriteRequest(writer, op, params);
        },
        values);
  };
}

/// Reads the reply of `op`: its result (R = void for none). A fault becomes FaultException<T>
/// when its detail is a fault the operation declares (the record type of the operation's own
/// service, read from the detail), else FaultException<>; the reason text is kept. A reply that
/// does not read (malformed, wrong element, unknown enumeration name) throws
/// CommunicationException naming why. A reply without its result element throws
/// CommunicationException too when R has no absent value (a number, bool or enumeration): a
/// default the server never sent must not pass for its answer; a record, list, map or string
/// result left out is absent (null).
/// With `shapes` (of one connection's replies, used by one read at a time), the records of a form
/// that came before are read by that form.
template <class R>
R ReadReply(const contracts::OperationInfo& op, const soap::IncomingMessage& reply,
            ser::RecordShapes* shapes = nullptr) {
  if (reply.IsFault())
    detail::ThrowFault(op, reply);
  if constexpr (std::is_void_v<R>) {
    detail::ReadReplyBody(op, reply, nullptr, nullptr, shapes);
  } else {
    R result{};
    detail::ReadReplyBody(op, reply, &DescribeParameter<R>(), &result, shapes);
    return result;
  }
}

/// A callback message that does not read, told apart from what the callback's target throws.
class UnreadableCallback : public Korvax::Tessel::APIClient::CommunicationException {
 public:
  using CommunicationException::CommunicationException;
};

/// Decodes a callback message by its action and calls the matching operation of `target`.
/// Returns false (and calls nothing) for an action that names no callback; throws
/// UnreadableCallback (and calls nothing) for a callback that does not read, also one that
/// leaves out a number, bool or enumeration parameter (records and strings left out are
/// absent). Exceptions thrown by `target` propagate unchanged.
/// With `shapes` (one per connection, its callbacks read one at a time), the records of a form
/// that came before are read by that form.
bool DispatchCallback(const soap::IncomingMessage& message,
                      Korvax::Tessel::APIClient::APIServiceReference::IAPIServiceCallback& target,
                      transport::serialization::RecordShapes* shapes = nullptr);

}  // namespace tessel::service::wire
