#pragma once
// The client side of a service channel, as the components see it: its state,
// the graceful close, the abort, and the faulted and closed notifications.

#include <memory>

#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/events/Event.hpp"

namespace Korvax::Tessel::APIClient {

enum class CommunicationState : int {
  Created = 0,
  Opening = 1,
  Opened = 2,
  Closing = 3,
  Closed = 4,
  Faulted = 5,
};

// Thread safety: every member may be used from any thread.
class ICommunicationObject {
 public:
  ICommunicationObject() = default;
  ICommunicationObject(const ICommunicationObject&) = delete;
  ICommunicationObject& operator=(const ICommunicationObject&) = delete;
  virtual ~ICommunicationObject() = default;

  [[nodiscard]] virtual CommunicationState State() const noexcept = 0;
  // Connects now instead of on the first call. Throws CommunicationException
  // or TimeoutException.
  virtual void Open() = 0;
  // Graceful: finishes the exchange with the server and ends in Closed. Can
  // block; throws CommunicationException or TimeoutException (and then the
  // channel is Faulted).
  virtual void Close() = 0;
  // Immediate: drops the connection and ends in Closed. Never fails.
  virtual void Abort() noexcept = 0;

  // Raised once when the channel enters Faulted, on the thread that found the
  // fault (never while a lock of the channel is held).
  Events::Event<ICommunicationObject, Events::EventArgs> Faulted;
  // Raised when the channel reaches Closed, after a close or an abort.
  Events::Event<ICommunicationObject, Events::EventArgs> Closed;
};

class IClientChannel : public ICommunicationObject {};

// A weighing-service client: the service's operations and the channel's.
class IAPIServiceChannel : public APIServiceReference::IAPIService, public IClientChannel {};
// An IO-service client: the service's operations and the channel's.
class IAPIServiceIOChannel : public APIServiceIOReference::IAPIServiceIO, public IClientChannel {};

}  // namespace Korvax::Tessel::APIClient
