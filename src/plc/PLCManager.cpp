/*
 * Holds the current card and swaps in a new one whenever a setting arrives, either as the answer
 * to a request or as a push from the server. Cards are not updated in place here: each setting
 * gets a fresh card, exchanged under the mutex, and the old one is disposed of after the lock is
 * released. A subscription number, raised with each new subscription and on disposal, lets late
 * pushes be recognized and dropped. Pushes are followed only once GetSetting has been called.
 */
#include "tessel/plc/PLCManager.hpp"

#include <utility>

#include "client/service/PushSubscription.hpp"
#include "client/service/RequestFrame.hpp"
#include "plc/CardSettings.hpp"
#include "tessel/client/ClientNotify.hpp"

namespace Korvax::Tessel::APIClient {

// MakeCard reads the address, client id and notifier members, so they must be initialized before
// card_. No subscription is made here, because weak_from_this yields an empty pointer until a
// shared_ptr owns the object.
PLCManager::PLCManager(const std::string& apiServerIP, std::int32_t apiServerPort,
                       const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      clientNotify_(std::move(clientNotify)),
      card_(MakeCard(tessel::plc::DefaultPLCSetting())) {}

PLCManager::~PLCManager() {
  PLCManager::Dispose();
}

std::shared_ptr<CommonPLCCard> PLCManager::MakeCard(
    std::shared_ptr<APIServiceIOReference::PLCSetting> setting) {
  auto card = std::make_shared<CommonPLCCard>(apiServerIP_, apiServerPort_, clientID_,
                                              std::move(setting), clientNotify_);
  card->SetChannelBinding(ChannelBinding());
  return card;
}

// The caller must hold mutex_. The handler keeps the number it was created with: when the counter
// goes from 1 to 2, a push still under way with 1 no longer matches and is ignored.
void PLCManager::SubscribeLocked() {
  if (!clientNotify_)
    return;
  const std::uint64_t id = ++subscriptionId_;
  pushSubscription_ = tessel::service::SubscribePush(
      clientNotify_->PLCSettingChanged, weak_from_this(),
      [id](PLCManager& manager, const auto& e) { manager.OnPLCSettingChanged(id, e); });
}

// Returns true when the server answered, even if the answer held no setting, and false when the
// request failed.
bool PLCManager::GetSetting() {
  namespace svc = ::tessel::service;
  const OptionalString clientID(clientID_);
  const bool answered = svc::RunIORequest(
      svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_}, "GetPLCCardSettingFromServer",
      "PLCManager.GetSetting", false, [&](APIServiceIOReference::IAPIServiceIO& service) {
        // An answer without a setting tells nothing: the card stays.
        if (auto setting = service.GetPLCCardSettingFromServer(clientID)) {
          auto card = MakeCard(std::move(setting));
          std::shared_ptr<CommonPLCCard> previous;
          {
            // Only the exchange is done under the lock; the old card is disposed of outside it, so
            // that no card code runs while mutex_ is held.
            std::lock_guard lock(mutex_);
            previous = std::exchange(card_, std::move(card));
          }
          if (previous)
            previous->Dispose();
        }
        return true;
      });
  // Following the pushes in every case: the next one brings the card up to
  // date. A card kept from before (the default one) gets the binding too.
  std::lock_guard lock(mutex_);
  // The card can be null here, since Dispose moves it out.
  if (card_)
    card_->SetChannelBinding(ChannelBinding());
  SubscribeLocked();
  return answered;
}

void PLCManager::OnPLCSettingChanged(std::uint64_t subscription,
                                     const std::shared_ptr<const Events::PLCSettingEventArgs>& e) {
  // A push without a setting tells nothing: the card stays.
  if (!e || !e->Setting())
    return;
  const auto& setting = e->Setting();
  auto card = MakeCard(setting);
  std::shared_ptr<CommonPLCCard> previous;
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the exchange, so a push cannot slip in a card after Dispose
    // or a newer subscription has raised the number. The card built above is then simply dropped
    // and no event is raised.
    if (subscription != subscriptionId_)
      return;
    previous = std::exchange(card_, std::move(card));
  }
  if (previous)
    previous->Dispose();
  // Raised after the exchange and outside the lock, so a handler can call PLCCard() and find the
  // new card already in place.
  SettingChanged.RaiseWith(
      *this, [&] { return std::make_shared<const Events::PLCSettingEventArgs>(setting); });
}

std::shared_ptr<CommonPLCCard> PLCManager::PLCCard() const {
  std::lock_guard lock(mutex_);
  return card_;
}

// May run more than once, as the destructor calls it again: the second pass finds no card. Raising
// the number makes pushes already under way fail their check, and the subscription is ended
// outside the lock so that a handler waiting for mutex_ can proceed.
void PLCManager::Dispose() {
  std::shared_ptr<CommonPLCCard> card;
  Events::Subscription subscription;
  {
    std::lock_guard lock(mutex_);
    card = std::move(card_);
    card_.reset();
    subscription = std::move(pushSubscription_);
    ++subscriptionId_;
  }
  if (card)
    card->Dispose();
  subscription.Reset();
}

}  // namespace Korvax::Tessel::APIClient
