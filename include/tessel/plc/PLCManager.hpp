#pragma once
// Keeps the client's image of the terminal's PLC interface card as a
// CommonPLCCard. Built with the default PLC setting (UnknownType, disabled,
// application mode off, both cyclic lengths 0); GetSetting fetches the card's
// setting from the IO service and follows the dispatcher's PLC setting pushes
// from then on, also when the fetch failed: each push replaces the card by a
// new one built on the pushed setting and is passed on through
// SettingChanged.
//
//   auto manager = std::make_shared<PLCManager>(address, port, clientID, notify);
//   manager->GetSetting();
//   auto sub = manager->SettingChanged.Subscribe([](PLCManager& m, const auto& e) { ... });
//   if (auto card = manager->PLCCard()) card->SetPlcAppIoSdkUsage(true, 8, 16);
//
// Create it with std::make_shared: pushes reach only a manager that a
// shared_ptr owns. A push without a setting is ignored (the card stays, no
// event is raised). An answer without a setting counts as a failed fetch: it
// is logged, and the card made by the constructor stays, without a push
// subscription. Destroying the manager runs Dispose.
//
// Thread safety: every member may be called from any thread at the same time.
// Pushes arrive on library worker threads, possibly several at once, while
// application threads use the card; a card replaced by a push stays valid for
// whoever holds it. SettingChanged is raised on the push's thread, without any
// lock of the manager held, so a handler may call back into the library.
//
// After an exception: a GetSetting that fails to obtain its channel has
// changed nothing. An exception thrown by a SettingChanged handler goes back
// to the dispatcher; the card has already been replaced then.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"
#include "tessel/plc/CommonPLCCard.hpp"

namespace Korvax::Tessel::APIClient {

class ClientNotify;

class PLCManager : public ServiceOverride<APIServiceIOReference::IAPIServiceIO>,
                   public std::enable_shared_from_this<PLCManager> {
 public:
  // Sends nothing and subscribes to nothing. clientNotify may be null; then no
  // push reaches the manager.
  PLCManager(const std::string& apiServerIP, std::int32_t apiServerPort,
             const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify);
  PLCManager(const PLCManager&) = delete;
  PLCManager& operator=(const PLCManager&) = delete;
  virtual ~PLCManager();

  // Fetches the card's setting; the card is replaced by one built on the
  // server's setting. An answer without a setting keeps the card (on the
  // default setting at first) and logs nothing; a failure is logged and
  // changes nothing. In every case the push handler is subscribed afterwards,
  // so that the next push brings the card up to date. Returns false when the
  // request failed. The client calls it once after connecting; an application
  // calls it (or APIClient::Refresh) to fetch the setting again. The channel
  // binding is handed to the cards it makes (the service override is not).
  bool GetSetting();

  // The current card; null after Dispose. thread-safe
  [[nodiscard]] std::shared_ptr<CommonPLCCard> PLCCard() const;

  // Raised for each PLC setting push, after the card has been replaced; the
  // argument's Setting is the object the new card reads.
  Events::Event<PLCManager, Events::PLCSettingEventArgs> SettingChanged;

  // Drops the card and the push subscription; SettingChanged keeps its
  // subscribers. A second call changes nothing.
  virtual void Dispose();

  // UnitTestFlag, MockAPIService: the internal service override (inherited),
  // used for the manager's own request only; cards are built without it.

 private:
  // Under mutex_: the push handler, replacing an earlier subscription.
  void SubscribeLocked();
  void OnPLCSettingChanged(std::uint64_t subscription,
                           const std::shared_ptr<const Events::PLCSettingEventArgs>& e);
  std::shared_ptr<CommonPLCCard> MakeCard(std::shared_ptr<APIServiceIOReference::PLCSetting> s);

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const std::string clientID_;
  const std::shared_ptr<ClientNotify> clientNotify_;

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<CommonPLCCard> card_;
  Events::Subscription pushSubscription_;
  // Tells the current push subscription from ended ones, so that a push still
  // being delivered after Dispose (or a newer GetSetting) changes nothing.
  std::uint64_t subscriptionId_ = 0;
};

}  // namespace Korvax::Tessel::APIClient
