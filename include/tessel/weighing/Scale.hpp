#pragma once
// One scale of the weighing terminal, identified by its scale number: tare (as
// the terminal's tare key does, or with a given tare weight), clear tare,
// zero, unit switching, and the reads of its setting, weight, weighing mode
// and at-zero state. It caches its setting and its latest weight data, derives
// the weight to display from them, and raises events for the pushes that the
// Terminal routes to it.
//
// A scale keeps one channel to the weighing service for all its calls. A
// channel that is not open when a call needs it is replaced by a new one (a
// channel that was created and not yet used counts as not open), and so is one
// that reports that it closed or faulted, at once. After each call the channel
// is aborted if it faulted; an open channel stays open.
//
// Create scales with std::make_shared (the Terminal does); a scale that no
// shared_ptr owns does not follow its channel's notifications.
//
// Thread safety: every member may be called from any thread at the same time.
// Pushes (the On... operations) arrive on library worker threads, several at
// once. A remote operation blocks its caller until the answer; no lock of the
// scale is held while a remote call runs or an event is raised, so a handler
// may call back into the library. Events are raised on the thread of the push,
// after the state change they report. Every read hands out a copy that the
// caller owns, except Setting(): that is the scale's own object, whose
// CurrentUnit the scale writes when a unit push or a successful SwitchUnit
// arrives. The scale makes those writes one at a time, in the order they
// arrive, each raising the object's PropertyChanged on the writing thread
// with no lock of the scale held; when two arrive at once, the second is made
// by the thread that is writing, right after its own, and its own thread
// waits until it is made. So SwitchUnit returns, and a unit push raises
// ScaleUnitChanged, only after Setting()->CurrentUnit() shows the new unit.
// Reading CurrentUnit (or any number, bool or enumeration of the setting) on
// another thread while the scale writes it is safe: such members are read and
// written as whole values. A PropertyChanged handler may change the unit
// itself (its write is made at once, on its thread), but must not wait for
// another thread that changes the unit of the same scale.
//
// After an exception: remote failures never reach the caller (they are logged
// and turned into the operation's failure value). A remote operation throws
// only when its channel cannot be created, and TareScale(weight) when the
// weight is absent; the scale is unchanged and stays usable. An exception
// thrown by an event handler (also one of the setting's PropertyChanged)
// propagates to the code that raised it: the push, or the SwitchUnit call,
// which then returns SWITCHUNIT_FAILED after logging it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"

namespace tessel::service {
template <class R>
class Ladder;
}  // namespace tessel::service

namespace Korvax::Tessel::APIClient {

class Scale : public ServiceOverride<APIServiceReference::IAPIService>,
              public std::enable_shared_from_this<Scale> {
 public:
  template <class Args>
  using ScaleEvent = Events::Event<Scale, Args>;
  using WeightPtr = std::shared_ptr<APIServiceReference::Weight>;
  using ScaleSettingPtr = std::shared_ptr<APIServiceReference::ScaleSetting>;
  using ScaleWeightDataPtr = std::shared_ptr<APIServiceReference::ScaleWeightData>;

  // Stores the values; makes no remote call and creates no channel.
  Scale(const std::string& apiServerIP, std::int32_t apiServerPort, std::int32_t scaleNo,
        const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify);
  Scale(const Scale&) = delete;
  Scale& operator=(const Scale&) = delete;
  // Performs the steps of Dispose and aborts the channel.
  virtual ~Scale();

  // Remote operations. Each returns the server's answer, or its failure value
  // after one log record when the call fails.
  APIServiceReference::enumTareResult TareScale();  // TARE_FAILED
  // Throws ArgumentNullError for an absent weight, before any call.
  APIServiceReference::enumTareResult TareScale(const WeightPtr& tareWeight);  // TARE_FAILED
  APIServiceReference::enumTareResult ClearTare();                             // TARE_FAILED
  APIServiceReference::enumZeroResult ZeroScale();                             // ZERO_FAILED
  // On SWITCHUNIT_SUCCESS the cached setting's CurrentUnit becomes unit.
  APIServiceReference::enumSwitchUnitResult SwitchUnit(
      APIServiceReference::enumWeightUnit unit);  // SWITCHUNIT_FAILED
  // Toggles between the cached setting's primary and second unit: the second
  // unit when CurrentUnit is the primary one, else the primary unit.
  // SWITCHUNIT_FAILED at once, without a call, when no setting is cached.
  APIServiceReference::enumSwitchUnitResult SwitchUnit();
  // Changes nothing cached.
  APIServiceReference::enumSwitchUnitResult SwitchSecondaryUnit(
      APIServiceReference::enumWeightUnit unit);  // SWITCHUNIT_FAILED
  // The cached setting becomes the server's answer; returns a copy of it.
  // Null on failure, and the cache keeps its value.
  ScaleSettingPtr GetScaleSetting();
  // The cached weight data becomes the server's answer (also an absent one);
  // returns a copy of it and raises no event. Null on failure, and the cache
  // keeps its value.
  ScaleWeightDataPtr GetScaleWeight();
  APIServiceReference::enumScaleWeighingMode GetWeighingMode();  // INVALID_MODE
  APIServiceReference::enumZeroStatus IsAtZero();                // INVALID_STATUS

  // Reads without a remote call.
  [[nodiscard]] std::int32_t ScaleNumber() const noexcept { return scaleNo_; }
  // The cached setting object itself (see Thread safety), null when none.
  [[nodiscard]] ScaleSettingPtr Setting() const;
  // Copies of the cached weight data and its weights; null when no data is
  // cached or the member is absent.
  [[nodiscard]] ScaleWeightDataPtr CurrentScaleWeight() const;
  [[nodiscard]] WeightPtr GrossWeight() const;
  [[nodiscard]] WeightPtr NetWeight() const;
  [[nodiscard]] WeightPtr TareWeight() const;
  [[nodiscard]] WeightPtr HighSolutionWeight() const;
  // The weight to show, computed afresh at every read: a copy of the gross
  // weight in GROSS_MODE, of the net weight in NET_MODE; a placeholder (0.0,
  // 0 digits, INVALID_WEIGHT, the unit of the setting's Range1, else
  // kilograms) without weight data, in INVALID_MODE or when that weight is
  // absent; null for any other mode value.
  [[nodiscard]] WeightPtr DisplayWeight() const;

  // Empties the weight cache, drops every subscriber of the five events and
  // forgets the dispatcher. The cached setting and the channel remain; remote
  // operations keep working.
  virtual void Dispose();

  ScaleEvent<Events::ScaleWeightDataEventArgs> ScaleWeightReceived;
  ScaleEvent<Events::ScaleWeighingModeEventArgs> ScaleWeighingModeChanged;
  ScaleEvent<Events::ScaleNoEventArgs> ScaleZeroed;
  ScaleEvent<Events::ScaleUnitChangedEventArgs> ScaleUnitChanged;
  ScaleEvent<Events::ScaleUnitChangedEventArgs> ScaleSecondaryUnitChanged;

  // Internal: the pushes that the Terminal routes to this scale.
  // Absent data changes nothing; else the cache takes a copy and the event
  // carries another.
  void OnScaleWeightRecevied(const ScaleWeightDataPtr& weightData);
  // The event carries a copy of the tare weight; nothing cached changes.
  void OnScaleWeighingModeChanged(APIServiceReference::enumScaleWeighingMode scaleWeightMode,
                                  const WeightPtr& tareWeight);
  void OnScaleZeroed();
  // The cached setting's CurrentUnit becomes weightUnit, then the event.
  void OnScaleUnitChanged(APIServiceReference::enumWeightUnit weightUnit);
  void OnScaleSecondaryUnitChanged(APIServiceReference::enumWeightUnit weightUnit);

  // UnitTestFlag, MockAPIService: the internal service override (inherited).
  // While the flag is set, every call goes to the MockAPIService object and no
  // channel is created, watched or released.

 private:
  // The kept channel with the scale's two handlers on it.
  struct KeptChannel {
    std::shared_ptr<IAPIServiceChannel> channel;
    Events::Subscription closed;
    Events::Subscription faulted;
  };
  // A write of CurrentUnit waiting for its turn.
  struct UnitWrite {
    ScaleSettingPtr setting;
    APIServiceReference::enumWeightUnit unit;
    std::uint64_t ticket;
  };

  KeptChannel SwapInNewChannel();
  void OnChannelEnded(const ICommunicationObject& sender);
  template <class Result, class Body>
  Result Invoke(const ::tessel::service::Ladder<Result>& ladder, Body&& body);
  void ApplyCurrentUnit(APIServiceReference::enumWeightUnit unit);
  ScaleWeightDataPtr CachedWeightData() const;
  void ClearState();

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const std::int32_t scaleNo_;
  const OptionalString clientID_;

  mutable std::mutex mutex_;  // guards every member below
  std::shared_ptr<ClientNotify> clientNotify_;
  ScaleSettingPtr setting_;
  ScaleWeightDataPtr weightData_;  // never changed once cached
  KeptChannel kept_;
  // Writes of CurrentUnit are made outside the mutex, one at a time, by the
  // thread that finds no other writing (unitWriter_); pendingUnit_ is the
  // latest one queued for the current setting_ while a writer is at work.
  // Each write has a ticket; the thread that queued it waits until
  // unitWritesDone_ reaches it.
  std::deque<UnitWrite> unitWrites_;
  bool unitWriterActive_ = false;
  std::thread::id unitWriter_;
  std::uint64_t unitWritesQueued_ = 0;
  std::uint64_t unitWritesDone_ = 0;
  std::condition_variable unitWritten_;
  std::optional<APIServiceReference::enumWeightUnit> pendingUnit_;
};

}  // namespace Korvax::Tessel::APIClient
