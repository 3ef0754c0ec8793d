#include "tessel/plc/AnalogOutputCard.hpp"

#include <stdexcept>
#include <utility>

#include "client/service/PushSubscription.hpp"
#include "plc/DefaultSettings.hpp"
#include "plc/IORequest.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/contracts/CloneData.hpp"

namespace Korvax::Tessel::APIClient {

namespace {
using tessel::plc::On;
using tessel::plc::TypedFault;
namespace IO = APIServiceIOReference;
}  // namespace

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

void AnalogOutputCard::GetSetting() {
  const auto target = tessel::service::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_};
  auto fallback = tessel::plc::DefaultAnalogOutputSetting();
  bool fetched = false;
  tessel::plc::RunSettingFetch(
      target, "AnalogOutputCard.GetSetting", [&](IO::IAPIServiceIO& service) {
        auto setting = service.GetAnalogOutputSetting(clientID_);
        if (!setting)
          throw std::runtime_error("the server's answer holds no analog output setting");
        std::lock_guard lock(mutex_);
        setting_ = std::move(setting);
        if (clientNotify_) {
          const std::uint64_t id = ++subscriptionId_;
          pushSubscription_ = tessel::service::SubscribePush(
              clientNotify_->AnalogOutputSettingChanged, weak_from_this(),
              [id](AnalogOutputCard& card, const auto& e) {
                card.OnAnalogOutputSettingChanged(id, e);
              });
        }
        fetched = true;
      });
  if (!fetched) {
    std::lock_guard lock(mutex_);
    setting_ = std::move(fallback);
  }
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
    if (subscription != subscriptionId_)
      return;
    setting_ = setting;
  }
  SettingChanged.RaiseWith(
      *this, [&] { return std::make_shared<const Events::AnalogOutputSettingEventArgs>(setting); });
}

bool AnalogOutputCard::CalibrateAnalogOutput(bool isAppModeEnabled, double zero, double span) {
  return tessel::plc::RunWithArgumentFault<bool>(
      tessel::service::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
      "AnalogOutputCard.CalibrateAnalogOutput", {false, false, false, false},
      [&](IO::IAPIServiceIO& service) {
        service.CalibrateAnalogOutput(clientID_, isAppModeEnabled, zero, span);
        // A new setting object, so that one an application holds is never
        // written while it may read it; the card swaps it in whole.
        std::lock_guard lock(mutex_);
        auto updated = CloneData::CloneAnalogOutputSetting(setting_);
        updated->SetIsAppModeEnabled(isAppModeEnabled);
        updated->SetZeroValue(zero);
        updated->SetSpanValue(span);
        setting_ = std::move(updated);
        return true;
      });
}

bool AnalogOutputCard::SetOutputValue(double outputValue) {
  constexpr std::string_view operation = "AnalogOutputCard.SetOutputValue";
  return tessel::service::RunIORequest(
      tessel::service::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
      [&](IO::IAPIServiceIO& service) {
        service.SetAnalogOutputValue(clientID_, outputValue);
        return true;
      },
      On<TypedFault<IO::ConnectIsIllegalExceptionFault>>(operation, false),
      On<TypedFault<IO::APIServiceIsUnavailableExceptionFault>>(operation, false),
      On<TypedFault<IO::SDServerNotConnectedExceptionFault>>(operation, false),
      On<TypedFault<IO::SDServerPerformFailedExceptionFault>>(operation, false),
      tessel::plc::OnArgumentFault<ArgumentOutOfRangeException>(operation, false),
      On<TypedFault<IO::AnalogOutputBoardNotAvailableExceptionFault>>(operation, false),
      On<TypedFault<IO::AnalogOutputBoardNotInAppModeExceptionFault>>(operation, false),
      On<tessel::plc::AnyFault>(operation, false), On<tessel::plc::Communication>(operation, false),
      On<tessel::plc::Timeout>(operation, false), On<tessel::plc::AnyError>(operation, false));
}

AnalogOutputCard::SettingPtr AnalogOutputCard::Setting() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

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
    ++subscriptionId_;
  }
  subscription.Reset();
}

}  // namespace Korvax::Tessel::APIClient
