#pragma once
// The failure kinds of a remote call.
//
//   CommunicationException         the exchange failed: the connection did not
//                                  open or broke, or the channel is faulted,
//                                  closed or aborted
//     FaultException<>             the server answered with a SOAP fault that
//                                  the operation does not declare
//       FaultException<TDetail>    the server answered with a fault that the
//                                  operation declares; carries its detail
//   TimeoutException               no answer within the time limit; none of the above
//
// A typed fault is a service fault and a service fault is a communication
// failure, so a catch ladder tests the narrow kinds first. Every class copies
// without throwing: texts and details are shared, immutable.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace Korvax::Tessel::APIClient {

class CommunicationException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimeoutException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class TDetail = void>
class FaultException;

// A SOAP fault of the server. Code is the local name of the fault code's value
// ("Sender" or "Receiver"); Reason is the fault's reason text; Action the
// fault message's action, empty when it had none.
template <>
class FaultException<void> : public CommunicationException {
 public:
  explicit FaultException(const std::string& reason, std::string code = {}, std::string action = {})
      : CommunicationException(reason),
        info_(std::make_shared<const Info>(Info{std::move(code), std::move(action)})) {}

  [[nodiscard]] const char* Reason() const noexcept { return what(); }
  [[nodiscard]] const std::string& Code() const noexcept { return info_->code; }
  [[nodiscard]] const std::string& Action() const noexcept { return info_->action; }

 private:
  struct Info {
    std::string code;
    std::string action;
  };
  std::shared_ptr<const Info> info_;
};

// A fault that the called operation declares, with the detail record the server sent.
template <class TDetail>
class FaultException : public FaultException<void> {
 public:
  FaultException(std::shared_ptr<const TDetail> detail, const std::string& reason,
                 std::string code = {}, std::string action = {})
      : FaultException<void>(reason, std::move(code), std::move(action)),
        detail_(std::move(detail)) {}

  // Never null for faults read from the wire.
  [[nodiscard]] const std::shared_ptr<const TDetail>& Detail() const noexcept { return detail_; }

 private:
  std::shared_ptr<const TDetail> detail_;
};

// The library's own error for an argument that must not be absent or empty.
class ArgumentNullError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace Korvax::Tessel::APIClient
