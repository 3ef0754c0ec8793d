/*
 * Keeps the setting of an analog output card up to date from three sources: a fetch, pushes from
 * the server and the card's own calibration. Each source replaces the setting pointer under mutex_
 * and leaves the old record unwritten, so records already handed out stay as they were. GetSetting
 * also starts the push subscription, so no pushes are followed before its first call. Numbered
 * subscriptions let the card ignore pushes that belong to an earlier one.
 */
#include "tessel/plc/AnalogOutputCard.hpp"

#include <utility>

#include "client/service/PushSubscription.hpp"
#include "client/service/RequestFrame.hpp"
#include "plc/CardSettings.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/contracts/CloneData.hpp"

namespace Korvax::Tessel::APIClient {

namespace {
namespace IO = APIServiceIOReference;
namespace svc = ::tessel::service;
}  // namespace

// Starts with the default setting, so the getters have a record to read before any fetch.
// Subscribing has to wait, since weak_from_this is still empty during construction.
AnalogOutputCard::AnalogOutputCard(const std::string& apiServerIP, std::int32_t apiServerPort,
                                   const std::string& clientID,
                                   std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      clientNotify_(std::move(clientNotify)),
      setting_(tessel::plc::DefaultAnalogOutputSetting()) {}

AnalogOutputCard::~AnalogOutputCard() {
  AnalogOutputCard::Dispose();
}

// The caller holds mutex_, so the number and the subscription change together. After a second call
// the number is 2, and a push still arriving with 1 is dropped. The weak pointer keeps the
// subscription from owning the card.
void AnalogOutputCard::SubscribeLocked() {
  if (!clientNotify_)
    return;
  const std::uint64_t id = ++subscriptionId_;
  pushSubscription_ = svc::SubscribePush(
      clientNotify_->AnalogOutputSettingChanged, weak_from_this(),
      [id](AnalogOutputCard& card, const auto& e) { card.OnAnalogOutputSettingChanged(id, e); });
}

// Returns whether the server answered, not whether the setting changed. A failed request puts the
// defaults in place of the cached setting. SettingChanged is not raised here.
bool AnalogOutputCard::GetSetting() {
  auto fallback = tessel::plc::DefaultAnalogOutputSetting();
  const bool answered = svc::RunIORequest(
      svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_}, "GetAnalogOutputSetting",
      "AnalogOutputCard.GetSetting", false, [&](IO::IAPIServiceIO& service) {
        // An answer without a setting tells nothing: the cached one stays.
        if (auto setting = service.GetAnalogOutputSetting(clientID_)) {
          std::lock_guard lock(mutex_);
          setting_ = std::move(setting);
        }
        return true;
      });
  // Following the pushes in every case: the next one brings the setting up
  // to date.
  std::lock_guard lock(mutex_);
  if (!answered)
    setting_ = std::move(fallback);
  SubscribeLocked();
  return answered;
}

void AnalogOutputCard::OnAnalogOutputSettingChanged(
    std::uint64_t subscription,
    const std::shared_ptr<const Events::AnalogOutputSettingEventArgs>& e) {
  // A push without a setting tells nothing: the cached setting stays.
  if (!e || !e->Setting())
    return;
  const auto& setting = e->Setting();
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a push cannot overwrite the setting once Dispose or a newer
    // subscription has moved the number on.
    if (subscription != subscriptionId_)
      return;
    setting_ = setting;
  }
  SettingChanged.RaiseWith(
      *this, [&] { return std::make_shared<const Events::AnalogOutputSettingEventArgs>(setting); });
}

// If the service call throws, the cached setting stays as it was. After calibrating the default
// 0.0 and 100.0 to 4.0 and 20.0, Setting() gives a new record, while one fetched earlier still
// reads 0.0 and 100.0.
bool AnalogOutputCard::CalibrateAnalogOutput(bool isAppModeEnabled, double zero, double span) {
  return svc::RunIORequest(
      svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_}, "CalibrateAnalogOutput",
      "AnalogOutputCard.CalibrateAnalogOutput", false, [&](IO::IAPIServiceIO& service) {
        service.CalibrateAnalogOutput(clientID_, isAppModeEnabled, zero, span);
        std::lock_guard lock(mutex_);
        tessel::plc::ChangeSetting(setting_, &CloneData::CloneAnalogOutputSetting,
                                   [&](IO::AnalogOutputSetting& updated) {
                                     updated.SetIsAppModeEnabled(isAppModeEnabled);
                                     updated.SetZeroValue(zero);
                                     updated.SetSpanValue(span);
                                   });
        return true;
      });
}

// The value is sent as given, without a check against zero and span, and is not cached.
bool AnalogOutputCard::SetOutputValue(double outputValue) {
  return svc::RunIORequest(svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
                           "SetAnalogOutputValue", "AnalogOutputCard.SetOutputValue", false,
                           [&](IO::IAPIServiceIO& service) {
                             service.SetAnalogOutputValue(clientID_, outputValue);
                             return true;
                           });
}

AnalogOutputCard::SettingPtr AnalogOutputCard::Setting() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

// Each getter takes its own snapshot. To read zero and span that belong together, call Setting()
// once and use that record.
double AnalogOutputCard::SpanValue() const {
  return Setting()->SpanValue();
}
double AnalogOutputCard::ZeroValue() const {
  return Setting()->ZeroValue();
}
bool AnalogOutputCard::IsEnabled() const {
  return Setting()->IsEnabled();
}
bool AnalogOutputCard::IsAppModeEnabled() const {
  return Setting()->IsAppModeEnabled();
}
IO::enumAnalogOutputType AnalogOutputCard::OutputType() const {
  return Setting()->OutputType();
}

void AnalogOutputCard::Dispose() {
  Events::Subscription subscription;
  {
    std::lock_guard lock(mutex_);
    subscription = std::move(pushSubscription_);
    // Makes a push already on its way fail the number check.
    ++subscriptionId_;
  }
  // Done after the lock is released, since the push handler takes the same mutex.
  subscription.Reset();
}

}  // namespace Korvax::Tessel::APIClient
