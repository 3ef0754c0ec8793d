#pragma once
// Subscribing a component to a push event of the dispatcher without keeping
// the component alive: the handler reaches the component only while it lives.

#include <functional>
#include <memory>
#include <utility>

#include "tessel/client/ClientNotify.hpp"
#include "tessel/events/Event.hpp"

namespace tessel::service {

namespace api = ::Korvax::Tessel::APIClient;

// Subscribes handle(component, args) to event. owner.lock() yields the
// component (a std::shared_ptr, null once it is gone) for the length of one
// push: owner is a std::weak_ptr, or any value with such a lock(). handle is a
// member function of the component or a callable taking it first.
template <class Args, class Owner, class Handle>
api::Events::Subscription SubscribePush(api::ClientNotify::NotifyEvent<Args>& event, Owner owner,
                                        Handle handle) {
  return event.Subscribe([owner = std::move(owner), handle = std::move(handle)](
                             api::ClientNotify&, const std::shared_ptr<const Args>& e) {
    if (const auto component = owner.lock())
      std::invoke(handle, *component, e);
  });
}

}  // namespace tessel::service
