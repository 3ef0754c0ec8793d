#pragma once
// Subscribing a PLC or analog output object to a push event of the dispatcher.

#include <cstdint>
#include <memory>

#include "tessel/client/ClientNotify.hpp"
#include "tessel/events/Event.hpp"

namespace tessel::plc {

namespace api = ::Korvax::Tessel::APIClient;

// Subscribes (self.*handler)(id, args) to event. The handler holds self weakly,
// so a push delivered while the object is being destroyed reaches nothing; id
// lets the object tell this subscription from later ones.
template <class Self, class Args>
api::Events::Subscription SubscribePush(api::ClientNotify::NotifyEvent<Args>& event,
                                        std::weak_ptr<Self> self, std::uint64_t id,
                                        void (Self::*handler)(std::uint64_t,
                                                              const std::shared_ptr<const Args>&)) {
  return event.Subscribe([self = std::move(self), id, handler](
                             api::ClientNotify&, const std::shared_ptr<const Args>& e) {
    if (auto object = self.lock())
      ((*object).*handler)(id, e);
  });
}

}  // namespace tessel::plc
