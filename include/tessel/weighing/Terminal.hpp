#pragma once
// The weighing terminal as one registered client sees it: one Scale per scale
// number that the terminal reports, the terminal's current scale, its cached
// setting and weight-window state, whether its setup screen is open, and the
// routing of the weighing pushes of the dispatcher to the scales.
//
// Every remote operation opens a new channel to the weighing service for its
// one call and releases it afterwards: closed if it is open, then aborted if
// it faulted.
//
// Create terminals with std::make_shared (the client does); a terminal that no
// shared_ptr owns receives no pushes.
//
// Thread safety: every member may be called from any thread at the same time,
// also while pushes arrive on library worker threads and while GetAllSettings
// rebuilds the scale table. The caches, the table and the current scale are
// replaced as a whole, so a reader sees either the old or the new state; the
// table returned by Scales() is a snapshot that never changes (a rebuild makes
// a new one). When GetAllSettings or Dispose starts while an earlier
// GetAllSettings is still fetching, the earlier one stops before its next
// change, so the last one started decides the table. A remote operation blocks
// its caller; no lock of the terminal is held while a remote call runs or an
// event is raised, so a handler may call back into the library. Events are
// raised on the thread of the push, after the state change they report.
//
// After an exception: remote failures never reach the caller (they are logged
// and turned into the operation's failure value). A remote operation throws
// only when its channel cannot be created or when the graceful close after the
// call fails (the channel is then aborted); the terminal is unchanged apart
// from what the call itself did, and stays usable. GetAllSettings never
// throws. An exception thrown by an event handler (also one of a scale's)
// propagates to the dispatcher, and the rest of that push is not processed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/WeighingRecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"
#include "tessel/weighing/Scale.hpp"

namespace tessel::weighing {
class PushTarget;
}  // namespace tessel::weighing
namespace tessel::service {
template <class R>
class Ladder;
}  // namespace tessel::service

namespace Korvax::Tessel::APIClient {

class Terminal : public ServiceOverride<APIServiceReference::IAPIService>,
                 public std::enable_shared_from_this<Terminal> {
 public:
  template <class Args>
  using TerminalEvent = Events::Event<Terminal, Args>;
  using ScalePtr = std::shared_ptr<::Korvax::Tessel::APIClient::Scale>;
  // Scale number to scale, in the order in which the numbers first occur in
  // the setting's ScaleNos.
  using ScaleTable = Dictionary<std::int32_t, ScalePtr>;
  using TerminalSettingPtr = std::shared_ptr<APIServiceReference::TerminalSetting>;
  using WeightWindowPtr = std::shared_ptr<APIServiceReference::WeightWindow>;

  // Stores the values and, when a dispatcher is given, subscribes to its
  // weighing pushes. Makes no remote call; the scale table stays absent.
  Terminal(const std::string& apiServerIP, std::int32_t apiServerPort,
           std::shared_ptr<ClientNotify> clientNotify, const std::string& clientID);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // The table's scale for scaleNo; null without a table or such an entry.
  [[nodiscard]] ScalePtr Scale(std::int32_t scaleNo) const;
  // The scale table, null before the first GetAllSettings.
  [[nodiscard]] std::shared_ptr<const ScaleTable> Scales() const;
  [[nodiscard]] ScalePtr CurrentScale() const;

  // Remote operations. Each returns the server's answer, or its failure value
  // after one log record when the call fails.
  // Nothing local changes: the switch shows when the server's push arrives.
  APIServiceReference::enumSwitchScaleResult SwitchCurrentScale(
      std::int32_t scaleNo);  // SWITCHSCALE_FAILED
  // True on success; the cached window state does not change. False at once,
  // without a call, for an absent argument.
  bool SetWeightWindowStatus(const WeightWindowPtr& weightWindowStatus);
  // Whether this client wants weight pushes. True on success.
  bool SetNeedWeightData(bool need);
  // Internal: the value of the last SetNeedWeightData that succeeded, none
  // before the first; the client sends it again after a re-registration.
  // thread-safe
  [[nodiscard]] std::optional<bool> LastNeedWeightData() const;
  // The cache becomes the server's answer; returns a copy of it. Null on
  // failure, and the cache keeps its value.
  TerminalSettingPtr GetTerminalSetting();
  WeightWindowPtr GetWeightWindowStatus();

  // Copies of the caches, null when nothing is cached.
  [[nodiscard]] TerminalSettingPtr TerminalSetting() const;
  [[nodiscard]] WeightWindowPtr WeightWindow() const;
  // The last pushed setup-screen status, false until one arrives.
  [[nodiscard]] bool SetupUIIsOpen() const;

  // Unsubscribes from the dispatcher, clears the scale table (disposing its
  // scales) and forgets the dispatcher. The caches stay readable and remote
  // operations keep working, but no push reaches the terminal any more.
  void Dispose();

  // A push switched the current scale to a scale of the table.
  TerminalEvent<Events::ScaleSwitchedEventArgs> CurrentScaleSwitched;
  TerminalEvent<Events::SetupUIStatusEventArgs> SetupUIStatusChanged;
  // Raised with the pushed state itself, also when it is absent.
  TerminalEvent<Events::WeightWindowStatusEventArgs> WeightWindowChanged;

  // Rebuilds the scale table from the server: unsubscribes, clears the table,
  // fetches the terminal setting, creates one Scale per number of its
  // ScaleNos (each given the service override and the channel binding, each
  // fetching its setting), takes the current scale from the setting, and
  // subscribes again. The client calls it once after connecting; an
  // application calls it (or APIClient::Refresh) to rebuild a terminal that
  // came out incomplete. Returns true when the table is complete: the
  // setting was fetched and every scale fetched its own. A fetch that fails
  // is logged by its operation; the rebuild then stops early (the setting) or
  // keeps the scale without a setting (a scale's), keeps what it built, and
  // subscribes again all the same, so that the terminal keeps following the
  // pushes. Scale objects obtained before a rebuild are disposed by it.
  // Never throws.
  bool GetAllSettings();
  // Internal: disposes and removes every scale; no current scale, and the
  // cached setting's CurrentScaleNo becomes 0.
  void ClearAllScales();

  // UnitTestFlag, MockAPIService: the internal service override (inherited).
  // While the flag is set, every call goes to the MockAPIService object and no
  // channel is created or released; GetAllSettings hands it to the scales,
  // and the channel binding with it.

 private:
  // What a call and a new scale are given: the override and the dispatcher.
  struct ServiceSetup {
    bool unitTestFlag;
    std::shared_ptr<APIServiceReference::IAPIService> mockAPIService;
    std::shared_ptr<const NetTcpBinding> binding;
    std::shared_ptr<ClientNotify> clientNotify;
  };
  [[nodiscard]] ServiceSetup CurrentServiceSetup() const;
  template <class Result, class Body>
  Result Invoke(const ::tessel::service::Ladder<Result>& ladder, Body&& body);
  bool FillScaleTable(std::uint64_t run);
  void SubscribeToDispatcher(std::uint64_t run);
  void UnsubscribeFromDispatcher();
  // Under mutex_: the cached setting with another CurrentScaleNo.
  void SetCachedCurrentScaleNo(std::int32_t scaleNo);
  [[nodiscard]] bool Superseded(std::uint64_t run) const;

  void OnCurrentScaleSwitched(const std::shared_ptr<const Events::ScaleSwitchedEventArgs>& e);
  void OnScaleUnitChanged(const std::shared_ptr<const Events::ScaleUnitChangedEventArgs>& e);
  void OnScaleSecondaryUnitChanged(
      const std::shared_ptr<const Events::ScaleUnitChangedEventArgs>& e);
  void OnScaleWeighingModeChanged(
      const std::shared_ptr<const Events::ScaleWeighingModeEventArgs>& e);
  void OnScaleZeroed(const std::shared_ptr<const Events::ScaleNoEventArgs>& e);
  void OnSetupUIStatusChanged(const std::shared_ptr<const Events::SetupUIStatusEventArgs>& e);
  void OnWeighingDataReceived(const std::shared_ptr<const Events::TerminalWeightDataEventArgs>& e);
  void OnWeightWindowChanged(const std::shared_ptr<const Events::WeightWindowStatusEventArgs>& e);

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const OptionalString clientID_;
  // How the dispatcher's handlers reach this terminal; outlives it.
  const std::shared_ptr<::tessel::weighing::PushTarget> pushTarget_;

  mutable std::mutex mutex_;  // guards every member below
  std::shared_ptr<ClientNotify> clientNotify_;
  // The cached records are never changed once cached: a change caches a
  // changed copy.
  TerminalSettingPtr setting_;
  WeightWindowPtr weightWindow_;
  std::shared_ptr<const ScaleTable> scales_;
  ScalePtr currentScale_;
  bool setupUIIsOpen_ = false;
  std::optional<bool> lastNeedWeightData_;
  std::vector<Events::Subscription> subscriptions_;
  // Counts the runs of GetAllSettings and Dispose; a run whose number is no
  // longer the latest stops.
  std::uint64_t generation_ = 0;
};

}  // namespace Korvax::Tessel::APIClient
