/*
 * Keeps a terminal's scales, cached setting and weight window in step with the weighing service,
 * through remote calls and through events pushed by its ClientNotify dispatcher. Outside unit
 * tests each remote call gets its own channel, and a fetch refreshes a cache and returns a copy.
 * GetAllSettings unsubscribes, clears the scale table, refills it from the fetched setting and
 * subscribes again, while pushes update the caches or go on to the scale they name. mutex_ guards
 * this state but is not held during remote calls, event raising or calls into scales; generation_
 * lets a newer rebuild or a Dispose overtake an older run.
 */
#include "tessel/weighing/Terminal.hpp"

#include <utility>

#include "client/service/PushSubscription.hpp"
#include "client/service/RequestFrame.hpp"
#include "tessel/contracts/CloneData.hpp"
#include "weighing/ScaleNumbers.hpp"
#include "weighing/WeighingChannels.hpp"

namespace tessel::weighing {

// Lets the dispatcher's handlers reach their terminal without keeping it
// alive: a handler holds the terminal for the length of one push, and a
// terminal that is being destroyed is reached no more. The terminal subscribes
// in its constructor, before a weak_ptr to it can exist; so the handlers hold
// this target, which the terminal detaches when it is destroyed.
class PushTarget {
 public:
  explicit PushTarget(api::Terminal* terminal) : terminal_(terminal) {}

  std::shared_ptr<api::Terminal> Lock() const {
    std::lock_guard lock(mutex_);
    // The result is null while the terminal's constructor still runs and again once its last
    // shared owner is gone, even before Detach. The mutex makes a concurrent Detach wait until
    // terminal_ has been used here.
    return terminal_ ? terminal_->weak_from_this().lock() : nullptr;
  }
  void Detach() {
    std::lock_guard lock(mutex_);
    terminal_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  api::Terminal* terminal_;
};

// What a handler holds: the target, locked for the length of one push.
struct PushOwner {
  std::shared_ptr<const PushTarget> target;
  std::shared_ptr<api::Terminal> lock() const { return target->Lock(); }
};

}  // namespace tessel::weighing

namespace Korvax::Tessel::APIClient {

namespace W = APIServiceReference;
namespace wg = ::tessel::weighing;
namespace svc = ::tessel::service;

Terminal::Terminal(const std::string& apiServerIP, std::int32_t apiServerPort,
                   std::shared_ptr<ClientNotify> clientNotify, const std::string& clientID)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      pushTarget_(std::make_shared<wg::PushTarget>(this)),
      clientNotify_(std::move(clientNotify)) {
  // generation_ can be read without the lock because nothing else can reach the terminal before
  // this first subscription.
  SubscribeToDispatcher(generation_);
}

Terminal::~Terminal() {
  // The members, mutex_ and the subscriptions among them, are destroyed only after this body, so a
  // push arriving in between must already find no terminal.
  pushTarget_->Detach();
}

// Lookups

Terminal::ScalePtr Terminal::Scale(std::int32_t scaleNo) const {
  std::lock_guard lock(mutex_);
  // Find points into the table, so the shared pointer is copied out before the lock ends and
  // another thread can replace the table.
  const ScalePtr* scale = scales_ ? scales_->Find(scaleNo) : nullptr;
  return scale ? *scale : nullptr;
}

// A published table is not changed again: writers fill a copy and swap it in, so a caller can walk
// this snapshot without the lock.
std::shared_ptr<const Terminal::ScaleTable> Terminal::Scales() const {
  std::lock_guard lock(mutex_);
  return scales_;
}

Terminal::ScalePtr Terminal::CurrentScale() const {
  std::lock_guard lock(mutex_);
  return currentScale_;
}

Terminal::TerminalSettingPtr Terminal::TerminalSetting() const {
  // Only the pointer is taken under the lock. Cloning afterwards works because a cached setting is
  // replaced as a whole, not edited in place.
  std::unique_lock lock(mutex_);
  auto setting = setting_;
  lock.unlock();
  return CloneData::CloneTerminalSetting(setting);
}

Terminal::WeightWindowPtr Terminal::WeightWindow() const {
  std::unique_lock lock(mutex_);
  auto window = weightWindow_;
  lock.unlock();
  return CloneData::CloneWeightWindow(window);
}

bool Terminal::SetupUIIsOpen() const {
  std::lock_guard lock(mutex_);
  return setupUIIsOpen_;
}

// Remote operations

Terminal::ServiceSetup Terminal::CurrentServiceSetup() const {
  auto serviceOverride = CurrentOverride();
  std::lock_guard lock(mutex_);
  return {serviceOverride.unitTestFlag, std::move(serviceOverride.mockAPIService),
          std::move(serviceOverride.binding), clientNotify_};
}

// Every remote operation: a new channel for this one call (created outside
// the ladder, so a failure to create it reaches the caller), the call under
// its ladder, then close and abort if faulted (a failing close reaches the
// caller too).
template <class Result, class Body>
Result Terminal::Invoke(const svc::Ladder<Result>& ladder, Body&& body) {
  // One snapshot serves the whole call, so mutex_ is free during the remote work and a Dispose
  // meanwhile cannot take the callback away.
  const auto setup = CurrentServiceSetup();
  svc::WeighingService obtained{setup.mockAPIService, nullptr};
  if (!setup.unitTestFlag) {
    // After Dispose there is no dispatcher left, and a fresh ClientNotify then serves as the
    // callback object.
    auto channel = wg::CreateChannel(
        apiServerIP_, apiServerPort_,
        setup.clientNotify ? setup.clientNotify : std::make_shared<ClientNotify>(), setup.binding);
    obtained = {channel, channel};
  }
  return svc::RunRequest(obtained, svc::ReleaseCloseThenAbortIfFaulted, ladder,
                         std::forward<Body>(body));
}

// Success does not move currentScale_ here; that happens in OnCurrentScaleSwitched when the switch
// is pushed, or in a rebuild.
W::enumSwitchScaleResult Terminal::SwitchCurrentScale(std::int32_t scaleNo) {
  return Invoke(wg::WeighingLadder("SwitchScale", "Terminal.SwitchCurrentScale",
                                   W::enumSwitchScaleResult::SWITCHSCALE_FAILED),
                [&](W::IAPIService& s) { return s.SwitchScale(clientID_, scaleNo); });
}

bool Terminal::SetWeightWindowStatus(const WeightWindowPtr& weightWindowStatus) {
  if (!weightWindowStatus)
    return false;
  return Invoke(
      wg::WeighingLadder("SetWeightWindowStatus", "Terminal.SetWeightWindowStatus", false),
      [&](W::IAPIService& s) {
        s.SetWeightWindowStatus(clientID_, weightWindowStatus);
        return true;
      });
}

bool Terminal::SetNeedWeightData(bool need) {
  return Invoke(wg::WeighingLadder("SetNeedWeightData", "Terminal.SetNeedWeightData", false),
                [&](W::IAPIService& s) {
                  s.SetNeedWeightData(clientID_, need);
                  // Reached only when the service call did not throw, so a failed request leaves
                  // the last successful value in place.
                  std::lock_guard lock(mutex_);
                  lastNeedWeightData_ = need;
                  return true;
                });
}

std::optional<bool> Terminal::LastNeedWeightData() const {
  std::lock_guard lock(mutex_);
  return lastNeedWeightData_;
}

Terminal::TerminalSettingPtr Terminal::GetTerminalSetting() {
  return Invoke(
      wg::WeighingLadder("GetTerminalSetting", "Terminal.GetTerminalSetting", TerminalSettingPtr{}),
      [&](W::IAPIService& s) {
        // A failing call throws before CacheAndCopy runs and leaves the cached setting as it was;
        // an absent reply replaces it with null.
        return wg::CacheAndCopy(mutex_, setting_, s.GetTerminalSetting(clientID_),
                                &CloneData::CloneTerminalSetting);
      });
}

Terminal::WeightWindowPtr Terminal::GetWeightWindowStatus() {
  return Invoke(wg::WeighingLadder("GetWeightWindowStatus", "Terminal.GetWeightWindowStatus",
                                   WeightWindowPtr{}),
                [&](W::IAPIService& s) {
                  return wg::CacheAndCopy(mutex_, weightWindow_, s.GetWeightWindowStatus(clientID_),
                                          &CloneData::CloneWeightWindow);
                });
}

// The scale table

bool Terminal::Superseded(std::uint64_t run) const {
  // Needs mutex_ held. GetAllSettings and Dispose each raise generation_, so run 3 is superseded
  // as soon as the value is 4.
  return run != generation_;
}

void Terminal::SetCachedCurrentScaleNo(std::int32_t scaleNo) {
  if (!setting_)
    return;
  // Needs mutex_ held. The setting is replaced by a changed clone because TerminalSetting() may be
  // cloning the old object without the lock.
  auto changed = CloneData::CloneTerminalSetting(setting_);
  changed->SetCurrentScaleNo(scaleNo);
  setting_ = std::move(changed);
}

// True means that this run fetched the terminal setting and every scale's setting and was still
// the latest when the fill ended. Failures turn into false instead of reaching the caller.
bool Terminal::GetAllSettings() {
  std::uint64_t run;
  {
    std::lock_guard lock(mutex_);
    // Taking a new number overtakes a run still in progress, which then stops at its next
    // Superseded check instead of mixing its scales into this table.
    run = ++generation_;
  }
  bool complete = false;
  try {
    UnsubscribeFromDispatcher();
    ClearAllScales();
    complete = FillScaleTable(run);
  } catch (...) {
    // The rebuild ends where it failed; what it built stays.
  }
  // Subscribed again in every case: the setup-screen and weight-window pushes
  // need no table, and a failed fill must not leave the terminal deaf.
  try {
    SubscribeToDispatcher(run);
  } catch (...) {
    complete = false;  // out of memory: no subscription could be made
  }
  return complete;
}

// Steps of GetAllSettings between clearing and subscribing: true when the
// setting was fetched and every scale fetched its own.
bool Terminal::FillScaleTable(std::uint64_t run) {
  {
    std::lock_guard lock(mutex_);
    if (Superseded(run))
      return false;
    // ClearAllScales leaves an absent table absent, so a first run creates the empty one that the
    // loop below copies.
    if (!scales_)
      scales_ = std::make_shared<const ScaleTable>();
    currentScale_.reset();
  }
  // Called without mutex_, because CacheAndCopy locks it. The call also fills setting_, from which
  // the current scale is chosen at the end.
  const auto setting = GetTerminalSetting();
  if (!setting)
    return false;
  const auto scaleNos = setting->ScaleNos();
  if (!scaleNos)
    return false;
  bool complete = true;
  // Each piece gets its own scale and fetch: "1-2-2" creates three scales, and the third takes the
  // second's place under number 2.
  for (const std::int32_t number : wg::ParseScaleNumbers(*scaleNos)) {
    auto setup = CurrentServiceSetup();
    auto scale = std::make_shared<APIClient::Scale>(apiServerIP_, apiServerPort_, number,
                                                    *clientID_, std::move(setup.clientNotify));
    // The override must be in place before GetScaleSetting, the scale's first remote call, which
    // would otherwise create a real channel in a unit test.
    scale->SetUnitTestFlag(setup.unitTestFlag);
    scale->SetMockAPIService(std::move(setup.mockAPIService));
    scale->SetChannelBinding(std::move(setup.binding));
    // A scale whose setting could not be fetched still enters the table; only the result turns
    // false.
    if (!scale->GetScaleSetting())
      complete = false;
    // A scale replaced by a repeated number is released with the old table.
    std::shared_ptr<const ScaleTable> previous;
    // The lock is declared after scale and previous and so ends before them: a dropped scale's
    // destructor, which aborts its channel, does not run under mutex_.
    std::lock_guard lock(mutex_);
    if (Superseded(run))
      return false;
    // Readers may be walking the old table, so each scale goes into a copy. Callers can therefore
    // see the table grow one scale at a time.
    auto table = std::make_shared<ScaleTable>(*scales_);
    table->Set(number, std::move(scale));
    previous = std::exchange(scales_, std::move(table));
  }
  std::lock_guard lock(mutex_);
  if (Superseded(run))
    return false;
  // The cache is read again, since another fetch may have replaced it or left it null. If it names
  // scale 5 and the table holds 1, 2 and 3, currentScale_ is left alone and the result is
  // unaffected.
  const ScalePtr* current = setting_ ? scales_->Find(setting_->CurrentScaleNo()) : nullptr;
  if (current)
    currentScale_ = *current;
  return complete;
}

void Terminal::ClearAllScales() {
  // Keeps the old table alive past the lock, so that the scales, which lock their own mutex and
  // clear their events, are disposed without holding mutex_.
  std::shared_ptr<const ScaleTable> cleared;
  {
    std::lock_guard lock(mutex_);
    cleared = scales_;
    if (scales_)
      scales_ = std::make_shared<const ScaleTable>();
    currentScale_.reset();
    // The cached setting stays but no longer names a dropped scale; in a rebuild the next fetch
    // brings the number back.
    SetCachedCurrentScaleNo(0);
  }
  if (cleared) {
    for (const auto& entry : *cleared)
      entry.second->Dispose();
  }
}

void Terminal::Dispose() {
  {
    std::lock_guard lock(mutex_);
    // This must come first: a rebuild still running can then add no scale or subscription after
    // the steps below have removed them.
    ++generation_;
  }
  UnsubscribeFromDispatcher();
  ClearAllScales();
  std::lock_guard lock(mutex_);
  // From here on SubscribeToDispatcher finds no dispatcher and returns early, so a later
  // GetAllSettings can fill the table but receives no pushes.
  clientNotify_.reset();
}

// Dispatcher subscriptions

void Terminal::SubscribeToDispatcher(std::uint64_t run) {
  std::shared_ptr<ClientNotify> notify;
  {
    std::lock_guard lock(mutex_);
    if (Superseded(run))
      return;
    notify = clientNotify_;
  }
  if (!notify)
    return;
  const wg::PushOwner owner{pushTarget_};
  // The subscriptions are made without mutex_, so the check above may be out of date once all
  // eight exist; it is repeated before they are installed.
  std::vector<Events::Subscription> fresh;
  fresh.reserve(8);
  fresh.push_back(
      svc::SubscribePush(notify->CurrentScaleSwitched, owner, &Terminal::OnCurrentScaleSwitched));
  fresh.push_back(
      svc::SubscribePush(notify->ScaleUnitChanged, owner, &Terminal::OnScaleUnitChanged));
  fresh.push_back(svc::SubscribePush(notify->ScaleSecondaryUnitChanged, owner,
                                     &Terminal::OnScaleSecondaryUnitChanged));
  fresh.push_back(svc::SubscribePush(notify->ScaleWeighingModeChanged, owner,
                                     &Terminal::OnScaleWeighingModeChanged));
  fresh.push_back(svc::SubscribePush(notify->ScaleZeroed, owner, &Terminal::OnScaleZeroed));
  fresh.push_back(
      svc::SubscribePush(notify->SetupUIStatusChanged, owner, &Terminal::OnSetupUIStatusChanged));
  fresh.push_back(
      svc::SubscribePush(notify->WeighingDataReceived, owner, &Terminal::OnWeighingDataReceived));
  fresh.push_back(
      svc::SubscribePush(notify->WeightWindowChanged, owner, &Terminal::OnWeightWindowChanged));
  // Receives the set that loses: the one installed before if this run is current, the new one if
  // it was overtaken. It is reset after unlocking, as the push handlers take mutex_ too.
  std::vector<Events::Subscription> previous;
  {
    std::lock_guard lock(mutex_);
    // A run overtaken meanwhile drops what it made.
    previous = Superseded(run) ? std::move(fresh) : std::exchange(subscriptions_, std::move(fresh));
  }
  for (auto& subscription : previous)
    subscription.Reset();
}

void Terminal::UnsubscribeFromDispatcher() {
  std::vector<Events::Subscription> previous;
  {
    std::lock_guard lock(mutex_);
    // The exchange hands each subscription to one caller only, so a rebuild and a Dispose at the
    // same time do not reset the same one.
    previous = std::exchange(subscriptions_, {});
  }
  for (auto& subscription : previous)
    subscription.Reset();
}

// Pushes

void Terminal::OnCurrentScaleSwitched(
    const std::shared_ptr<const Events::ScaleSwitchedEventArgs>& e) {
  {
    std::lock_guard lock(mutex_);
    // A switch to a number outside the table is dropped whole: no cache changes and no event is
    // raised.
    const ScalePtr* scale = scales_ ? scales_->Find(e->NewScaleNo()) : nullptr;
    if (!scale)
      return;
    currentScale_ = *scale;
    SetCachedCurrentScaleNo(e->NewScaleNo());
  }
  // Raised after unlocking, since a handler may call CurrentScale() or TerminalSetting(), which
  // lock the same non-recursive mutex.
  CurrentScaleSwitched.Raise(*this, e);
}

void Terminal::OnScaleUnitChanged(
    const std::shared_ptr<const Events::ScaleUnitChangedEventArgs>& e) {
  // Scale() has released mutex_ by the time the scale is called, which matters because the scale
  // may wait for another thread's unit write and raises events. The returned pointer keeps the
  // scale alive even if a rebuild drops it meanwhile.
  if (auto scale = Scale(e->ScaleNo()))
    scale->OnScaleUnitChanged(e->Unit());
}

void Terminal::OnScaleSecondaryUnitChanged(
    const std::shared_ptr<const Events::ScaleUnitChangedEventArgs>& e) {
  if (auto scale = Scale(e->ScaleNo()))
    scale->OnScaleSecondaryUnitChanged(e->Unit());
}

void Terminal::OnScaleWeighingModeChanged(
    const std::shared_ptr<const Events::ScaleWeighingModeEventArgs>& e) {
  if (auto scale = Scale(e->ScaleNo()))
    scale->OnScaleWeighingModeChanged(e->WeighingMode(), e->TareWeight());
}

void Terminal::OnScaleZeroed(const std::shared_ptr<const Events::ScaleNoEventArgs>& e) {
  if (auto scale = Scale(e->ScaleNo()))
    scale->OnScaleZeroed();
}

void Terminal::OnSetupUIStatusChanged(
    const std::shared_ptr<const Events::SetupUIStatusEventArgs>& e) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the event, so a handler that asks SetupUIIsOpen() already sees the new status.
    setupUIIsOpen_ = e->Status();
  }
  SetupUIStatusChanged.Raise(*this, e);
}

void Terminal::OnWeighingDataReceived(
    const std::shared_ptr<const Events::TerminalWeightDataEventArgs>& e) {
  const auto& weights = e->WeightList();
  // One snapshot serves the whole list, so a rebuild cannot change the table under the loop;
  // weights for numbers it lacks are skipped.
  const auto table = Scales();
  if (!weights || !table)
    return;
  for (const auto& [number, data] : *weights) {
    if (const ScalePtr* scale = table->Find(number))
      (*scale)->OnScaleWeightRecevied(data);
  }
}

void Terminal::OnWeightWindowChanged(
    const std::shared_ptr<const Events::WeightWindowStatusEventArgs>& e) {
  // A push without a window leaves the cached one in place, yet the event is still raised. The
  // cache takes a clone, so it shares no object with the arguments that handlers receive.
  if (const auto& window = e->WeightWindowStatus()) {
    auto cached = CloneData::CloneWeightWindow(window);
    std::lock_guard lock(mutex_);
    weightWindow_ = std::move(cached);
  }
  WeightWindowChanged.Raise(*this, e);
}

}  // namespace Korvax::Tessel::APIClient
