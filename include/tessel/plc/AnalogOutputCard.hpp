#pragma once
// The client's image of the terminal's analog output card: its cached setting
// (enabled, application mode, output type, zero and span), calibration and the
// output value. GetSetting fetches the setting from the IO service and follows
// the dispatcher's analog output setting pushes from then on, also when the
// fetch failed: each push replaces the cached setting and is passed on
// through SettingChanged.
//
//   auto card = std::make_shared<AnalogOutputCard>(address, port, clientID, notify);
//   card->GetSetting();
//   if (card->CalibrateAnalogOutput(true, 4.0, 20.0)) card->SetOutputValue(12.0);
//
// Until GetSetting, after a failed one and after an answer without a setting,
// the card reads the default analog output setting: disabled, Voltage,
// application mode off, zero 0.0, span 100.0 (an answer without a setting is
// logged as a failed fetch). A push without a setting is ignored. The card
// checks no argument: the server judges values and the card's state and
// refuses by a fault, which the card logs and reports as false.
//
// Create it with std::make_shared: pushes reach only a card that a shared_ptr
// owns. Destroying the card runs Dispose.
//
// Thread safety: every member may be called from any thread at the same time.
// Pushes arrive on library worker threads, possibly several at once, while
// application threads read or calibrate; a read sees either the whole old or
// the whole new setting. A successful calibration does not write into the
// setting object it replaces (an application may hold that object through a
// SettingChanged argument): the card swaps in an updated copy. Treat setting
// objects received through events as read-only. SettingChanged is raised on
// the push's thread without any lock of the card held.
//
// After an exception: an operation that fails to obtain its channel has
// changed nothing; the card stays usable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/Enumerations.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/PLCRecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"

namespace Korvax::Tessel::APIClient {

class ClientNotify;

class AnalogOutputCard : public ServiceOverride<APIServiceIOReference::IAPIServiceIO>,
                         public std::enable_shared_from_this<AnalogOutputCard> {
 public:
  // Sends nothing and subscribes to nothing. clientNotify may be null; then no
  // push reaches the card.
  AnalogOutputCard(const std::string& apiServerIP, std::int32_t apiServerPort,
                   const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify);
  AnalogOutputCard(const AnalogOutputCard&) = delete;
  AnalogOutputCard& operator=(const AnalogOutputCard&) = delete;
  virtual ~AnalogOutputCard();

  // Fetches the setting, which becomes the cached setting. An answer without
  // a setting keeps the cached one (the default analog output setting at
  // first) and logs nothing; a failure is logged and caches the default
  // setting. In every case the push handler is subscribed
  // afterwards, so that the next push brings the setting up to date. Returns
  // false when the request failed. The client calls it once after
  // connecting; an application calls it (or APIClient::Refresh) to fetch the
  // setting again.
  bool GetSetting();

  // Calibrates the output (no range or order is checked). On success the card
  // then reads isAppModeEnabled, zero and span and true is returned; on failure
  // false, and the cached setting is unchanged.
  bool CalibrateAnalogOutput(bool isAppModeEnabled, double zero, double span);

  // Sets the output value; true when the server took it. The cached setting is
  // not consulted or changed.
  bool SetOutputValue(double outputValue);

  [[nodiscard]] double SpanValue() const;
  [[nodiscard]] double ZeroValue() const;
  [[nodiscard]] bool IsEnabled() const;
  [[nodiscard]] bool IsAppModeEnabled() const;
  [[nodiscard]] APIServiceIOReference::enumAnalogOutputType OutputType() const;

  // Raised for each analog output setting push, after the cached setting has
  // been replaced; the argument's Setting is the object the card now reads.
  Events::Event<AnalogOutputCard, Events::AnalogOutputSettingEventArgs> SettingChanged;

  // Removes the push subscription. The cached setting and the subscribers of
  // SettingChanged stay, and the card stays usable. A second call changes nothing.
  virtual void Dispose();

  // UnitTestFlag, MockAPIService: the internal service override (inherited).

 private:
  // Under mutex_: the push handler, replacing an earlier subscription.
  void SubscribeLocked();
  using SettingPtr = std::shared_ptr<APIServiceIOReference::AnalogOutputSetting>;

  void OnAnalogOutputSettingChanged(
      std::uint64_t subscription,
      const std::shared_ptr<const Events::AnalogOutputSettingEventArgs>& e);
  [[nodiscard]] SettingPtr Setting() const;

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const OptionalString clientID_;
  const std::shared_ptr<ClientNotify> clientNotify_;

  mutable std::mutex mutex_;  // guards the members below
  SettingPtr setting_;        // never null
  Events::Subscription pushSubscription_;
  // Tells the current push subscription from ended ones, so that a push still
  // being delivered after Dispose (or a newer GetSetting) changes nothing.
  std::uint64_t subscriptionId_ = 0;
};

}  // namespace Korvax::Tessel::APIClient
