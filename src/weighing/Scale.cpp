#include "tessel/weighing/Scale.hpp"

#include <exception>
#include <utility>

#include "client/service/RequestFrame.hpp"
#include "contracts/CloneInArena.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/CloneData.hpp"
#include "weighing/WeighingChannels.hpp"

namespace Korvax::Tessel::APIClient {

namespace W = APIServiceReference;
namespace wg = ::tessel::weighing;
namespace svc = ::tessel::service;

namespace {
// What the display shows when there is no weight to show.
Scale::WeightPtr Placeholder(const Scale::ScaleSettingPtr& setting) {
  auto weight = std::make_shared<W::Weight>();
  weight->SetWeightValue(0.0);
  weight->SetDigitals(0);
  weight->SetStatus(W::enumWeightStatus::INVALID_WEIGHT);
  const auto range = setting ? setting->Range1() : nullptr;
  weight->SetUnit(range ? range->RangeUnit() : W::enumWeightUnit::kilograms);
  return weight;
}
}  // namespace

Scale::Scale(const std::string& apiServerIP, std::int32_t apiServerPort, std::int32_t scaleNo,
             const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      scaleNo_(scaleNo),
      clientID_(clientID),
      clientNotify_(std::move(clientNotify)) {}

Scale::~Scale() {
  ClearState();
  // The channel ends with the scale: dropped at once rather than closed, so
  // that destroying a scale never waits for the server.
  kept_.closed.Reset();
  kept_.faulted.Reset();
  if (kept_.channel)
    kept_.channel->Abort();
}

// Service channel

// Under mutex_: a new, unopened channel with the two handlers takes the place
// of the kept one, which is handed back so that the caller drops it (without
// closing it) after unlocking.
Scale::KeptChannel Scale::SwapInNewChannel() {
  KeptChannel fresh;
  fresh.channel = wg::CreateChannel(
      apiServerIP_, apiServerPort_,
      clientNotify_ ? clientNotify_ : std::make_shared<ClientNotify>(), ChannelBinding());
  const auto ended = [self = weak_from_this()](ICommunicationObject& sender,
                                               const std::shared_ptr<const Events::EventArgs>&) {
    if (auto scale = self.lock())
      scale->OnChannelEnded(sender);
  };
  fresh.closed = fresh.channel->Closed.Subscribe(ended);
  fresh.faulted = fresh.channel->Faulted.Subscribe(ended);
  std::swap(kept_, fresh);
  return fresh;
}

// The kept channel closed or faulted: a new one takes its place at once. A
// late notice of a channel the scale no longer keeps changes nothing.
void Scale::OnChannelEnded(const ICommunicationObject& sender) {
  KeptChannel dropped;
  std::lock_guard lock(mutex_);
  const ICommunicationObject* kept = kept_.channel.get();
  if (UnitTestFlag() || kept != &sender || kept->State() == CommunicationState::Opened)
    return;
  try {
    dropped = SwapInNewChannel();
  } catch (...) {
    // No caller to tell: the next call finds the channel not open, tries again
    // and reports the failure to its caller.
  }
}

// Every remote operation: obtain the service (outside the ladder, so a
// channel that cannot be created reaches the caller), run the call under its
// ladder, then abort the channel if it faulted.
template <class Result, class Body>
Result Scale::Invoke(const svc::Ladder<Result>& ladder, Body&& body) {
  svc::WeighingService obtained;
  {
    KeptChannel dropped;
    auto serviceOverride = CurrentOverride();
    std::lock_guard lock(mutex_);
    if (serviceOverride.unitTestFlag) {
      obtained = {std::move(serviceOverride.mockAPIService), nullptr};
    } else {
      if (!kept_.channel || kept_.channel->State() != CommunicationState::Opened)
        dropped = SwapInNewChannel();
      obtained = {kept_.channel, kept_.channel};
    }
  }
  return svc::RunRequest(obtained, svc::ReleaseAbortIfFaulted, ladder, std::forward<Body>(body));
}

// Remote operations

W::enumTareResult Scale::TareScale() {
  return Invoke(
      wg::WeighingLadder("ButtonTareScale", "Scale.TareScale", W::enumTareResult::TARE_FAILED),
      [&](W::IAPIService& s) { return s.ButtonTareScale(clientID_, scaleNo_); });
}

W::enumTareResult Scale::TareScale(const WeightPtr& tareWeight) {
  if (!tareWeight)
    throw ArgumentNullError("TareScale: the tare weight is absent");
  // The two argument faults that the operation declares count as any other
  // service fault here, as for the scale's other operations.
  auto ladder = wg::WeighingLadder("KeyPadTareScale", "Scale.TareScale(Weight)",
                                   W::enumTareResult::TARE_FAILED);
  ladder.Without(svc::FaultId::ArgumentNull).Without(svc::FaultId::Argument);
  return Invoke(ladder, [&](W::IAPIService& s) {
    return s.KeyPadTareScale(clientID_, scaleNo_, tareWeight);
  });
}

W::enumTareResult Scale::ClearTare() {
  return Invoke(wg::WeighingLadder("ClearTare", "Scale.ClearTare", W::enumTareResult::TARE_FAILED),
                [&](W::IAPIService& s) { return s.ClearTare(clientID_, scaleNo_); });
}

W::enumZeroResult Scale::ZeroScale() {
  return Invoke(wg::WeighingLadder("ZeroScale", "Scale.ZeroScale", W::enumZeroResult::ZERO_FAILED),
                [&](W::IAPIService& s) { return s.ZeroScale(clientID_, scaleNo_); });
}

W::enumSwitchUnitResult Scale::SwitchUnit(W::enumWeightUnit unit) {
  return Invoke(wg::WeighingLadder("SwitchUnit", "Scale.SwitchUnit",
                                   W::enumSwitchUnitResult::SWITCHUNIT_FAILED),
                [&](W::IAPIService& s) {
                  const auto result = s.SwitchUnit(clientID_, scaleNo_, unit);
                  if (result == W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS)
                    ApplyCurrentUnit(unit);
                  return result;
                });
}

W::enumSwitchUnitResult Scale::SwitchUnit() {
  W::enumWeightUnit target;
  {
    std::lock_guard lock(mutex_);
    if (!setting_)
      return W::enumSwitchUnitResult::SWITCHUNIT_FAILED;
    // While a write of CurrentUnit is under way, its value is the one that counts.
    const auto current = pendingUnit_ ? *pendingUnit_ : setting_->CurrentUnit();
    target = current == setting_->PrimaryUnit() ? setting_->SecondUnit() : setting_->PrimaryUnit();
  }
  return SwitchUnit(target);
}

W::enumSwitchUnitResult Scale::SwitchSecondaryUnit(W::enumWeightUnit unit) {
  return Invoke(
      wg::WeighingLadder("SwitchSecondaryUnit", "Scale.SwitchSecondaryUnit",
                         W::enumSwitchUnitResult::SWITCHUNIT_FAILED),
      [&](W::IAPIService& s) { return s.SwitchSecondaryUnit(clientID_, scaleNo_, unit); });
}

Scale::ScaleSettingPtr Scale::GetScaleSetting() {
  return Invoke(wg::WeighingLadder("GetScaleSetting", "Scale.GetScaleSetting", ScaleSettingPtr{}),
                [&](W::IAPIService& s) {
                  auto setting = s.GetScaleSetting(scaleNo_, clientID_);
                  // Copied before anyone else can reach the new object.
                  auto copy = CloneData::CloneScaleSetting(setting);
                  std::lock_guard lock(mutex_);
                  setting_ = std::move(setting);
                  pendingUnit_.reset();
                  return copy;
                });
}

Scale::ScaleWeightDataPtr Scale::GetScaleWeight() {
  return Invoke(wg::WeighingLadder("GetScaleWeight", "Scale.GetScaleWeight", ScaleWeightDataPtr{}),
                [&](W::IAPIService& s) {
                  return wg::CacheAndCopy(mutex_, weightData_,
                                          s.GetScaleWeight(clientID_, scaleNo_),
                                          &CloneData::CloneScaleWeightData);
                });
}

W::enumScaleWeighingMode Scale::GetWeighingMode() {
  return Invoke(wg::WeighingLadder("GetScaleWeighingMode", "Scale.GetWeighingMode",
                                   W::enumScaleWeighingMode::INVALID_MODE),
                [&](W::IAPIService& s) { return s.GetScaleWeighingMode(clientID_, scaleNo_); });
}

W::enumZeroStatus Scale::IsAtZero() {
  return Invoke(wg::WeighingLadder("IsAtZero", "Scale.IsAtZero", W::enumZeroStatus::INVALID_STATUS),
                [&](W::IAPIService& s) { return s.IsAtZero(clientID_, scaleNo_); });
}

// The cached setting's CurrentUnit becomes unit, when a setting is cached.
// The write raises the setting's PropertyChanged, so it is made outside the
// mutex. Writes are made one at a time, in the order they arrived, by the
// first thread that finds no other writing; a thread whose write another
// thread makes waits until it is made. A write from a PropertyChanged handler
// on the writing thread is made at once, with those queued before it.
void Scale::ApplyCurrentUnit(W::enumWeightUnit unit) {
  std::unique_lock lock(mutex_);
  if (!setting_)
    return;
  const std::uint64_t ticket = ++unitWritesQueued_;
  unitWrites_.push_back({setting_, unit, ticket});
  pendingUnit_ = unit;
  const auto self = std::this_thread::get_id();
  if (unitWriterActive_ && unitWriter_ != self) {
    unitWritten_.wait(lock, [&] { return unitWritesDone_ >= ticket; });
    return;
  }
  const bool outermost = !unitWriterActive_;
  unitWriterActive_ = true;
  unitWriter_ = self;
  std::exception_ptr failure;
  while (!unitWrites_.empty()) {
    UnitWrite next = std::move(unitWrites_.front());
    unitWrites_.pop_front();
    lock.unlock();
    try {
      next.setting->SetCurrentUnit(next.unit);
    } catch (...) {
      // A throwing handler does not stop the writes queued behind it.
      if (!failure)
        failure = std::current_exception();
    }
    lock.lock();
    unitWritesDone_ = next.ticket;
    unitWritten_.notify_all();
  }
  pendingUnit_.reset();
  if (outermost) {
    unitWriterActive_ = false;
    unitWriter_ = {};
  }
  lock.unlock();
  if (failure)
    std::rethrow_exception(failure);
}

// Reads

Scale::ScaleSettingPtr Scale::Setting() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

Scale::ScaleWeightDataPtr Scale::CachedWeightData() const {
  std::lock_guard lock(mutex_);
  return weightData_;
}

Scale::ScaleWeightDataPtr Scale::CurrentScaleWeight() const {
  return CloneData::CloneScaleWeightData(CachedWeightData());
}

namespace {
// A copy of one weight of the data, null when there is no data.
Scale::WeightPtr CopyOfWeight(const Scale::ScaleWeightDataPtr& data,
                              Scale::WeightPtr (W::ScaleWeightData::*member)() const) {
  return data ? CloneData::CloneWeight(((*data).*member)()) : nullptr;
}
}  // namespace

Scale::WeightPtr Scale::GrossWeight() const {
  return CopyOfWeight(CachedWeightData(), &W::ScaleWeightData::GrossWeight);
}

Scale::WeightPtr Scale::NetWeight() const {
  return CopyOfWeight(CachedWeightData(), &W::ScaleWeightData::NetWeight);
}

Scale::WeightPtr Scale::TareWeight() const {
  return CopyOfWeight(CachedWeightData(), &W::ScaleWeightData::TareWeight);
}

Scale::WeightPtr Scale::HighSolutionWeight() const {
  return CopyOfWeight(CachedWeightData(), &W::ScaleWeightData::HighSolutionWeight);
}

Scale::WeightPtr Scale::DisplayWeight() const {
  ScaleWeightDataPtr data;
  ScaleSettingPtr setting;
  {
    std::lock_guard lock(mutex_);
    data = weightData_;
    setting = setting_;
  }
  if (!data)
    return Placeholder(setting);
  switch (data->ScaleWeighingMode()) {
    case W::enumScaleWeighingMode::GROSS_MODE:
      if (auto gross = data->GrossWeight())
        return CloneData::CloneWeight(gross);
      return Placeholder(setting);
    case W::enumScaleWeighingMode::NET_MODE:
      if (auto net = data->NetWeight())
        return CloneData::CloneWeight(net);
      return Placeholder(setting);
    case W::enumScaleWeighingMode::INVALID_MODE:
      return Placeholder(setting);
  }
  return nullptr;  // a mode value the enumeration does not name
}

// Lifecycle

void Scale::ClearState() {
  {
    std::lock_guard lock(mutex_);
    weightData_.reset();
    clientNotify_.reset();
  }
  ScaleWeightReceived.Clear();
  ScaleWeighingModeChanged.Clear();
  ScaleZeroed.Clear();
  ScaleUnitChanged.Clear();
  ScaleSecondaryUnitChanged.Clear();
}

void Scale::Dispose() {
  ClearState();
}

// Pushes

void Scale::OnScaleWeightRecevied(const ScaleWeightDataPtr& weightData) {
  if (!weightData)
    return;
  // The cache's copy, the subscribers' copy and the argument object are made in one block; each
  // is an object of its own, so dropping the cache's copy at the next push leaves what a
  // subscriber keeps untouched (the block's memory goes when both are gone).
  using Args = Events::ScaleWeightDataEventArgs;
  detail::RecordArena arena(
      detail::ScaleWeightDataBlock(2, detail::RecordArena::BytesFor<Args>()));
  auto cached = detail::CloneScaleWeightDataIn(weightData, arena);
  {
    std::lock_guard lock(mutex_);
    weightData_ = std::move(cached);
  }
  ScaleWeightReceived.RaiseWith(*this, [&]() -> std::shared_ptr<const Args> {
    return arena.Make<Args>(scaleNo_, detail::CloneScaleWeightDataIn(weightData, arena));
  });
}

void Scale::OnScaleWeighingModeChanged(W::enumScaleWeighingMode scaleWeightMode,
                                       const WeightPtr& tareWeight) {
  ScaleWeighingModeChanged.RaiseWith(*this, [&] {
    return std::make_shared<const Events::ScaleWeighingModeEventArgs>(
        scaleNo_, scaleWeightMode, CloneData::CloneWeight(tareWeight));
  });
}

void Scale::OnScaleZeroed() {
  ScaleZeroed.RaiseWith(*this,
                        [&] { return std::make_shared<const Events::ScaleNoEventArgs>(scaleNo_); });
}

void Scale::OnScaleUnitChanged(W::enumWeightUnit weightUnit) {
  ApplyCurrentUnit(weightUnit);
  ScaleUnitChanged.RaiseWith(*this, [&] {
    return std::make_shared<const Events::ScaleUnitChangedEventArgs>(scaleNo_, weightUnit);
  });
}

void Scale::OnScaleSecondaryUnitChanged(W::enumWeightUnit weightUnit) {
  ScaleSecondaryUnitChanged.RaiseWith(*this, [&] {
    return std::make_shared<const Events::ScaleUnitChangedEventArgs>(scaleNo_, weightUnit);
  });
}

}  // namespace Korvax::Tessel::APIClient
