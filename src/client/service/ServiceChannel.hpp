#pragma once
// What the two service clients share: the transport channel of one client object (created on
// its first use), its state, open, close and abort with the owner's notifications, and the
// request of one operation.

#include <memory>
#include <mutex>
#include <string>

#include "client/service/wire/OperationCodec.hpp"
#include "contracts/Operations.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "transport/channel/DuplexSessionChannel.hpp"

namespace tessel::service {

namespace api = ::Korvax::Tessel::APIClient;

// The operation of that name; a name the tables lack is a defect of the library.
const contracts::OperationInfo& Operation(contracts::ServiceKind service, std::string_view name);

// Thread safety: every member may be called from any thread at the same time.
class ServiceChannel {
 public:
  using Owner = std::weak_ptr<api::ICommunicationObject>;

  // `owner` raises the notifications; `callback` (null for the IO service) receives pushes.
  // Throws std::invalid_argument for binding settings the channel cannot keep.
  ServiceChannel(api::ICommunicationObject& owner, const api::NetTcpBinding& binding,
                 const api::EndpointAddress& address,
                 std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback);
  // Aborts the channel; no notification is raised any more.
  ~ServiceChannel();
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;

  // `self` is the owner's weak_from_this() (empty when the owner is not held by a shared_ptr):
  // the faulted notification keeps the owner alive while it runs.
  [[nodiscard]] api::CommunicationState State() const noexcept;
  void Open(const Owner& self);
  void Close();
  void Abort() noexcept;

  // One request and its reply (which may be a fault); channel failures are thrown as their
  // failure kinds.
  transport::channel::InboundMessage Request(const Owner& self, std::string action,
                                             const transport::soap::BodyWriter& body);

  template <class R, class... Args>
  R Call(const Owner& self, const contracts::OperationInfo& op, const Args&... args) {
    const auto reply = Request(self, op.RequestAction(), wire::RequestBody(op, args...));
    std::unique_lock forms(replyFormsMutex_, std::try_to_lock);
    return wire::ReadReply<R>(op, reply.message, forms.owns_lock() ? &replyForms_ : nullptr);
  }

 private:
  // The transport channel, created on first use; null once closed before any use.
  std::shared_ptr<transport::channel::DuplexSessionChannel> Transport(const Owner& self);
  void RaiseClosed() noexcept;

  api::ICommunicationObject& owner_;
  transport::channel::EndpointUri endpoint_;
  transport::channel::ChannelSettings settings_;
  std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback_;

  mutable std::mutex mutex_;
  std::shared_ptr<transport::channel::DuplexSessionChannel> transport_;
  bool closedUnused_ = false;

  // The forms of the records of this channel's replies: the replies of calls made at once on
  // several threads take turns with them, and one that finds them taken reads the general way.
  std::mutex replyFormsMutex_;
  transport::serialization::RecordShapes replyForms_;
};

}  // namespace tessel::service
