/*
 * Runs the transport channel behind one client object: it checks the binding up front, creates the
 * transport on the first Open or Request, and throws transport errors through ThrowFor. Pushed
 * messages go from the transport through wire::DispatchCallback to the callback object, while
 * faults and closes reach the owner's Faulted and Closed events. mutex_ guards transport_ and
 * closedUnused_, of which at most one is set; opening, closing, aborting, requests and
 * notifications run outside it. Closing before the first use is final: a later Open or Request
 * fails as closed.
 */
#include "client/service/ServiceChannel.hpp"

#include <limits>
#include <stdexcept>

#include "client/service/ChannelErrors.hpp"
#include "tessel/client/Exceptions.hpp"
#include "transport/Error.hpp"
#include "transport/channel/DebugLog.hpp"

namespace tessel::service {
namespace {

namespace channel = transport::channel;

// The range is checked on the 64-bit value before the cast, so a zero or negative limit throws
// instead of becoming a huge unsigned size.
std::size_t SizeLimit(std::int64_t value, const char* name) {
  if (value < 1 || value > static_cast<std::int64_t>(channel::kMaxMessageSize))
    throw std::invalid_argument(std::string(name) + " must be between 1 and 2147483647");
  return static_cast<std::size_t>(value);
}

std::chrono::milliseconds TimeLimit(std::chrono::milliseconds value, const char* name) {
  if (value.count() < 0)
    throw std::invalid_argument(std::string(name) + " must not be negative");
  return value;
}

std::int32_t Quota(std::int32_t value, const char* name) {
  if (value < 1)
    throw std::invalid_argument(std::string("ReaderQuotas.") + name + " must be at least 1");
  return value;
}

channel::KeepAliveSettings KeepAliveFor(const api::NetTcpBinding::TcpKeepAlive& k) {
  channel::KeepAliveSettings s;
  s.Enabled = k.Enabled;
  // With keep-alive off the other fields are not checked, so an out-of-range Idle or Count in a
  // disabled setting raises no error.
  if (!k.Enabled)
    return s;
  // The system takes whole seconds up to 32767, and at most 127 probes.
  const auto seconds = [](std::chrono::seconds v, const char* name) {
    if (v.count() < 1 || v.count() > 32767)
      throw std::invalid_argument(std::string("KeepAlive.") + name +
                                  " must be between 1 and 32767 seconds");
    return v;
  };
  s.Idle = seconds(k.Idle, "Idle");
  s.Interval = seconds(k.Interval, "Interval");
  if (k.Count < 1 || k.Count > 127)
    throw std::invalid_argument("KeepAlive.Count must be between 1 and 127");
  s.Count = k.Count;
  return s;
}

// The first bad value throws, so a caller sees one error at a time. The constructor calls this,
// which makes a bad binding fail before any transport exists.
channel::ChannelSettings SettingsFor(const api::NetTcpBinding& binding) {
  if (binding.Security != api::SecurityMode::None)
    throw std::invalid_argument("only security mode None is supported");
  channel::ChannelSettings s;
  s.MaxReceivedMessageSize = SizeLimit(binding.MaxReceivedMessageSize, "MaxReceivedMessageSize");
  s.MaxBufferSize = SizeLimit(binding.MaxBufferSize, "MaxBufferSize");
  // Only the range is checked: the value is not passed on to the transport settings.
  SizeLimit(binding.MaxBufferPoolSize, "MaxBufferPoolSize");
  s.Time.OpenTimeout = TimeLimit(binding.OpenTimeout, "OpenTimeout");
  s.Time.SendTimeout = TimeLimit(binding.SendTimeout, "SendTimeout");
  s.Time.CloseTimeout = TimeLimit(binding.CloseTimeout, "CloseTimeout");
  s.Time.ReceiveTimeout = TimeLimit(binding.ReceiveTimeout, "ReceiveTimeout");
  s.KeepAlive = KeepAliveFor(binding.KeepAlive);
  const auto& q = binding.ReaderQuotas;
  s.ReaderQuotas.MaxDepth = Quota(q.MaxDepth, "MaxDepth");
  s.ReaderQuotas.MaxStringContentLength = Quota(q.MaxStringContentLength, "MaxStringContentLength");
  s.ReaderQuotas.MaxArrayLength = Quota(q.MaxArrayLength, "MaxArrayLength");
  s.ReaderQuotas.MaxBytesPerRead = Quota(q.MaxBytesPerRead, "MaxBytesPerRead");
  s.ReaderQuotas.MaxNameTableCharCount = Quota(q.MaxNameTableCharCount, "MaxNameTableCharCount");
  return s;
}

channel::EndpointUri EndpointFor(const api::EndpointAddress& address) {
  channel::EndpointUri e;
  if (channel::EndpointUri::Parse(address.Uri(), e))  // parsed once already
    throw std::invalid_argument("not a net.tcp address: " + address.Uri());
  return e;
}

std::shared_ptr<const api::Events::EventArgs> NoArgs() {
  static const auto args = std::make_shared<const api::Events::EventArgs>();
  return args;
}

}  // namespace

const contracts::OperationInfo& Operation(contracts::ServiceKind service, std::string_view name) {
  const auto* op = contracts::FindOperation(service, name);
  if (!op)
    throw std::logic_error("no operation " + std::string(name) + " in the contract tables");
  return *op;
}

// Members are initialised in declaration order, so a bad address is reported before a bad binding.
// owner_ is a plain reference, so the owner must outlive this object. No transport is created
// here; Transport does that on first use.
ServiceChannel::ServiceChannel(
    api::ICommunicationObject& owner, const api::NetTcpBinding& binding,
    const api::EndpointAddress& address,
    std::shared_ptr<api::APIServiceReference::IAPIServiceCallback> callback)
    : owner_(owner),
      endpoint_(EndpointFor(address)),
      settings_(SettingsFor(binding)),
      callback_(std::move(callback)) {}

ServiceChannel::~ServiceChannel() {
  std::shared_ptr<channel::DuplexSessionChannel> transport;
  {
    // The pointer is taken out under the lock but aborted outside it: DetachHandlers can wait for
    // a running Faulted notification, and a subscriber that asks for State at that moment needs
    // mutex_, so holding it here would deadlock.
    std::lock_guard lock(mutex_);
    transport = std::move(transport_);
  }
  if (transport) {
    transport->Abort();
    transport->DetachHandlers();
  }
}

std::shared_ptr<channel::DuplexSessionChannel> ServiceChannel::Transport(const Owner& self) {
  // Held through the creation, so that two threads making their first call at once get the same
  // transport.
  std::lock_guard lock(mutex_);
  // A null result means closed before any use; callers must test for it.
  if (transport_ || closedUnused_)
    return transport_;
  channel::ChannelHandlers handlers;
  if (callback_) {
    // The connection's callbacks run one at a time, in order: the forms of their records are
    // the connection's.
    handlers.Callback = [callback = callback_,
                         shapes = std::make_shared<transport::serialization::RecordShapes>()](
                            channel::InboundMessage& message) {
      bool known = false;
      try {
        known = wire::DispatchCallback(message.message, *callback, shapes.get());
      } catch (const wire::UnreadableCallback& e) {
        // A push that is dropped would leave the object model stale: the channel faults, and
        // the registration is made again.
        throw channel::UnreadableCallback(e.what());
      }
      // An unknown action does not fault the channel, unlike a known callback whose body does not
      // read: the message is dropped, and only debug logging mentions it.
      if (!known && channel::DebugEnabled())
        channel::DebugLog("dropped a one-way message with the unknown action " +
                          std::string(message.Headers().action));
    };
  }
  // While the owner is held by a shared_ptr, the notification holds it too; an owner that is
  // not waits in its destructor for a notification that runs (DetachHandlers).
  const bool shared = !self.expired();
  // The call that creates the transport settles which form is used. With a shared owner, lock()
  // either keeps it alive for the whole notification or fails because it is gone, and then nothing
  // is raised.
  handlers.Faulted = [self, shared, raw = &owner_] {
    if (!shared) {
      raw->Faulted.Raise(*raw, NoArgs());
      return;
    }
    if (auto owner = self.lock())
      owner->Faulted.Raise(*owner, NoArgs());
  };
  transport_ = channel::DuplexSessionChannel::Create(endpoint_, settings_, std::move(handlers));
  return transport_;
}

api::CommunicationState ServiceChannel::State() const noexcept {
  std::shared_ptr<channel::DuplexSessionChannel> transport;
  {
    std::lock_guard lock(mutex_);
    // Without a transport the flag alone decides: Closed after an early Close or Abort, otherwise
    // Created.
    if (!transport_)
      return closedUnused_ ? api::CommunicationState::Closed : api::CommunicationState::Created;
    transport = transport_;
  }
  switch (transport->State()) {
    case channel::ChannelState::Created:
      return api::CommunicationState::Created;
    case channel::ChannelState::Opening:
      return api::CommunicationState::Opening;
    case channel::ChannelState::Opened:
      return api::CommunicationState::Opened;
    case channel::ChannelState::Closing:
      return api::CommunicationState::Closing;
    case channel::ChannelState::Closed:
      return api::CommunicationState::Closed;
    case channel::ChannelState::Faulted:
      return api::CommunicationState::Faulted;
  }
  return api::CommunicationState::Faulted;
}

namespace {
[[noreturn]] void ThrowClosed(const channel::EndpointUri& endpoint) {
  ThrowFor({transport::WireErrc::ChannelClosed, "the channel to " + endpoint.uri + " is closed"});
}
}  // namespace

void ServiceChannel::Open(const Owner& self) {
  const auto transport = Transport(self);
  if (!transport)
    ThrowClosed(endpoint_);
  if (auto error = transport->Open())
    ThrowFor(error);
}

void ServiceChannel::Close() {
  std::shared_ptr<channel::DuplexSessionChannel> transport;
  {
    std::lock_guard lock(mutex_);
    if (!transport_) {
      if (closedUnused_)
        return;
      // Set under the same lock that Transport creates under, so a racing first call either finds
      // the flag and fails as closed, or has already made the transport that this call then
      // closes.
      closedUnused_ = true;  // never used: nothing to say to the server
    }
    transport = transport_;
  }
  if (!transport) {
    RaiseClosed();
    return;
  }
  const auto outcome = transport->Close();
  if (outcome.error)
    ThrowFor(outcome.error);
  // When several calls close the same transport, this flag decides which of them raises Closed.
  if (outcome.closedByThisCall)
    RaiseClosed();
}

void ServiceChannel::Abort() noexcept {
  std::shared_ptr<channel::DuplexSessionChannel> transport;
  {
    std::lock_guard lock(mutex_);
    if (!transport_) {
      if (closedUnused_)
        return;
      closedUnused_ = true;
    }
    transport = transport_;
  }
  if (!transport || transport->Abort())
    RaiseClosed();
}

// Called without mutex_ held, so a subscriber may call back into State, Close or Abort.
void ServiceChannel::RaiseClosed() noexcept {
  try {
    owner_.Closed.Raise(owner_, NoArgs());
  } catch (...) {
    // Abort never fails; a subscriber's exception ends its notification only.
  }
}

channel::InboundMessage ServiceChannel::Request(const Owner& self, std::string action,
                                                const transport::soap::BodyWriter& body) {
  const auto transport = Transport(self);
  if (!transport)
    ThrowClosed(endpoint_);
  transport::soap::MessageHeaders headers;
  headers.action = std::move(action);
  auto outcome = transport->Request(std::move(headers), body);
  // Transport errors are thrown, but a fault reply is not: it goes back to Call, which hands it to
  // wire::ReadReply.
  if (outcome.error)
    ThrowFor(outcome.error);
  // A service that fails with an exception that is no fault answers with the dispatcher's
  // internal-error fault and drops the session on its side; Microsoft's client faults its
  // channel then, so that the next call goes to a new session instead of a dead one. The caller
  // still gets the fault itself.
  if (outcome.reply.message.IsFault()) {
    const auto& fault = outcome.reply.message.Fault();
    // Both codes must match; any other fault leaves the session as it is.
    if (fault.code == "Receiver" && fault.subcode == "InternalServiceFault") {
      transport->FaultSession(
          {transport::WireErrc::ChannelFaulted,
           "the server at " + endpoint_.uri + " failed internally and ended the session"});
    }
  }
  // fault refers into outcome.reply, so the move has to come last. It is written out because a
  // plain return of a local's member would copy.
  return std::move(outcome.reply);
}

}  // namespace tessel::service
