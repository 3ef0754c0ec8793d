#pragma once
// The owner of the client's discrete IO boards.
//
// GetAllSettingFromServer (called by the client connection once it has
// registered) reads the IO setting, makes one LocalIOBoard or RemoteIOBoard
// per slot that the setting lists and subscribes to the IO status pushes of
// the dispatcher. Each push is routed to the boards (local boards first, then
// remote ones; each board raises its port events) and then handed on through
// the manager's own NewIOStatusReached, with the dispatcher's argument
// object, for every push, also one that matched no board. The manager also
// asks the server to start or stop these pushes (SetNeedIOStatus) and sets
// the server's automatic reset of input edge events.
//
// Create the manager with std::make_shared: its push handler holds it weakly,
// so that a push arriving while the manager is destroyed does no harm.
//
// Setting data that the operations need but the server may leave out:
//   - a setting without IODevices, or with a board type whose slot list is
//     absent, gives no boards of that type; the setting is cached as sent;
//   - a slot listed twice for one board type gets one board (the first);
//   - a push without a status map, a board type without a slot map or a slot
//     without a status reaches no board; the manager's event is raised all the
//     same. A status without its input or output map updates what it holds.
//
// Thread safety: every member may be called from any thread, also while
// pushes arrive. The board maps and the cached setting are guarded by the
// manager's own mutex, never held during a request or while an event is
// raised. The maps are immutable snapshots: LocalIOBoards and RemoteIOBoards
// return the current one, which a later GetAllSettingFromServer or Dispose
// replaces rather than changes. Pushes are routed, and all events raised, on
// the thread that delivers the push. When GetAllSettingFromServer or Dispose
// runs on two threads at once, the one that finishes last decides the boards.
//
// After an exception: a request whose channel cannot be obtained throws that
// failure to the caller (GetAllSettingFromServer then leaves the manager
// cleared: no boards, no push subscription, the earlier setting cached). An
// exception from a handler of a board's event does not keep the push from the
// other ports, the other boards and the manager's own event: they all get it,
// and then the first such exception propagates to the push's deliverer. An
// exception from a handler of the manager's event propagates at once, and
// its later handlers miss that push. The manager stays usable in every case.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/events/EventArgs.hpp"
#include "tessel/io/IOBoard.hpp"

namespace Korvax::Tessel::APIClient {

class DiscreteIOManager : public ServiceOverride<APIServiceIOReference::IAPIServiceIO>,
                          public std::enable_shared_from_this<DiscreteIOManager> {
 public:
  // slot number -> board, in the order of the setting's slot list
  using LocalIOBoardMap =
      Dictionary<std::uint8_t, std::shared_ptr<::Korvax::Tessel::APIClient::LocalIOBoard>>;
  using RemoteIOBoardMap =
      Dictionary<std::uint8_t, std::shared_ptr<::Korvax::Tessel::APIClient::RemoteIOBoard>>;
  using IOSettingPtr = std::shared_ptr<APIServiceIOReference::IOSetting>;

  // Sends no request and subscribes to nothing. clientNotify may be null;
  // then no push reaches the manager.
  DiscreteIOManager(const std::string& apiServerIP, std::int32_t apiServerPort,
                    const std::string& clientID, std::shared_ptr<ClientNotify> clientNotify);
  DiscreteIOManager(const DiscreteIOManager&) = delete;
  DiscreteIOManager& operator=(const DiscreteIOManager&) = delete;
  virtual ~DiscreteIOManager() = default;

  // Clears the boards, reads the setting, builds the boards (with the
  // manager's service override and channel binding), caches the setting and
  // subscribes to the pushes. The client calls it once after connecting; an
  // application calls it (or APIClient::Refresh) to rebuild a manager that
  // came out incomplete. Returns the setting, or null when the request failed
  // or the server sent none: the manager then has no boards and keeps its
  // earlier setting, but is subscribed all the same, so that its
  // NewIOStatusReached keeps following the pushes. thread-safe
  IOSettingPtr GetAllSettingFromServer();

  // The current boards (never null). thread-safe
  [[nodiscard]] std::shared_ptr<const LocalIOBoardMap> LocalIOBoards() const;
  [[nodiscard]] std::shared_ptr<const RemoteIOBoardMap> RemoteIOBoards() const;
  // The board in a slot, or null. thread-safe
  [[nodiscard]] std::shared_ptr<::Korvax::Tessel::APIClient::LocalIOBoard> LocalIOBoard(
      std::uint8_t slotNo) const;
  [[nodiscard]] std::shared_ptr<::Korvax::Tessel::APIClient::RemoteIOBoard> RemoteIOBoard(
      std::uint8_t slotNo) const;

  // The server's automatic reset of edge events, from the cached setting;
  // true while no setting is cached. No request. thread-safe
  [[nodiscard]] bool AutoResetRisingEdgeEvents() const;
  [[nodiscard]] bool AutoResetFallingEdgeEvents() const;
  // Sets the server's automatic reset of edge events; when the server agrees
  // and a setting is cached, the cached values follow. false on failure.
  // thread-safe
  bool SetAutoResetEdgeEventBehavior(bool autoResetRisingEdge, bool autoResetFallingEdge);
  // Tells the server whether this client wants IO status pushes; the
  // server's answer, false on failure. thread-safe
  bool SetNeedIOStatus(bool needFlag);
  // Internal: the value of the last SetNeedIOStatus that the server accepted
  // (answered true), none before the first; the client sends it again after
  // a re-registration. thread-safe
  [[nodiscard]] std::optional<bool> LastNeedIOStatus() const;

  // Removes the push subscription, disposes the local boards and empties both
  // maps (remote boards are dropped without being disposed: an application
  // that holds one keeps its last state). The cached setting and the
  // subscribers of NewIOStatusReached stay; GetAllSettingFromServer
  // configures the manager again. thread-safe
  virtual void Dispose();

  // UnitTestFlag, MockAPIService: the library-internal service override
  // (inherited), handed to every board that the manager makes afterwards,
  // with the channel binding.
  // thread-safe

  // Every IO status push, after the boards have merged it. Sender: the
  // manager; the argument is the dispatcher's.
  Events::Event<DiscreteIOManager, Events::IOStatusEventArgs> NewIOStatusReached;

 private:
  void OnNewIOStatusReached(const std::shared_ptr<const Events::IOStatusEventArgs>& e);
  void ClearBoards();

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const OptionalString clientID_;
  const std::shared_ptr<ClientNotify> clientNotify_;

  mutable std::mutex mutex_;
  std::shared_ptr<const LocalIOBoardMap> localBoards_;
  std::shared_ptr<const RemoteIOBoardMap> remoteBoards_;
  IOSettingPtr setting_;
  Events::Subscription pushSubscription_;
  bool routing_ = false;  // pushes reach the boards and subscribers
  std::optional<bool> lastNeedIOStatus_;
};

}  // namespace Korvax::Tessel::APIClient
