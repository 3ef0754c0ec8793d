#include "tessel/io/DiscreteIOManager.hpp"

#include <exception>
#include <utility>

#include "client/service/PushSubscription.hpp"
#include "client/service/RequestFrame.hpp"

namespace Korvax::Tessel::APIClient {
namespace {

namespace IO = APIServiceIOReference;
namespace svc = ::tessel::service;

// Makes one board per listed slot, in list order; a slot listed again keeps
// its first board.
template <class Board, class Map>
std::shared_ptr<const Map> MakeBoards(const IO::IOSetting::DeviceMap& devices,
                                      IO::enumIOBoardType type, const std::string& address,
                                      std::int32_t port, const std::string& clientID,
                                      const std::shared_ptr<ClientNotify>& clientNotify,
                                      const svc::IOTarget& target) {
  auto boards = std::make_shared<Map>();
  const auto* slots = devices ? devices->Find(type) : nullptr;
  if (slots == nullptr || !*slots)
    return boards;
  for (const std::uint8_t slot : **slots) {
    if (boards->Contains(slot))
      continue;
    auto board = std::make_shared<Board>(address, port, clientID, slot, clientNotify);
    board->SetUnitTestFlag(target.serviceOverride.unitTestFlag);
    board->SetMockAPIService(target.serviceOverride.mockAPIService);
    board->SetChannelBinding(target.serviceOverride.binding);
    boards->Add(slot, std::move(board));
  }
  return boards;
}

// Hands each slot of one board type to its board; slots without a board,
// and a board type without a slot map, are skipped. A board whose handler
// throws does not keep the push from the boards after it: the first
// exception is kept in failure.
template <class Map>
void Route(const IO::IOStatusMap& statuses, IO::enumIOBoardType type, const Map& boards,
           std::exception_ptr& failure) {
  const auto* slots = statuses.Find(type);
  if (slots == nullptr || !*slots)
    return;
  for (const auto& [slot, status] : **slots) {
    if (const auto* board = boards.Find(slot)) {
      try {
        (*board)->SetIOStatus(status);
      } catch (...) {
        if (!failure)
          failure = std::current_exception();
      }
    }
  }
}

}  // namespace

DiscreteIOManager::DiscreteIOManager(const std::string& apiServerIP, std::int32_t apiServerPort,
                                     const std::string& clientID,
                                     std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      clientNotify_(std::move(clientNotify)),
      localBoards_(std::make_shared<const LocalIOBoardMap>()),
      remoteBoards_(std::make_shared<const RemoteIOBoardMap>()) {}

std::shared_ptr<const DiscreteIOManager::LocalIOBoardMap> DiscreteIOManager::LocalIOBoards() const {
  std::lock_guard lock(mutex_);
  return localBoards_;
}

std::shared_ptr<const DiscreteIOManager::RemoteIOBoardMap> DiscreteIOManager::RemoteIOBoards()
    const {
  std::lock_guard lock(mutex_);
  return remoteBoards_;
}

std::shared_ptr<APIClient::LocalIOBoard> DiscreteIOManager::LocalIOBoard(
    std::uint8_t slotNo) const {
  const auto boards = LocalIOBoards();
  const auto* board = boards->Find(slotNo);
  return board ? *board : nullptr;
}

std::shared_ptr<APIClient::RemoteIOBoard> DiscreteIOManager::RemoteIOBoard(
    std::uint8_t slotNo) const {
  const auto boards = RemoteIOBoards();
  const auto* board = boards->Find(slotNo);
  return board ? *board : nullptr;
}

bool DiscreteIOManager::AutoResetRisingEdgeEvents() const {
  std::lock_guard lock(mutex_);
  return setting_ ? setting_->AutoResetRisingEdgeEvents() : true;
}

bool DiscreteIOManager::AutoResetFallingEdgeEvents() const {
  std::lock_guard lock(mutex_);
  return setting_ ? setting_->AutoResetFallingEdgeEvents() : true;
}

void DiscreteIOManager::ClearBoards() {
  Events::Subscription subscription;
  std::shared_ptr<const LocalIOBoardMap> local;
  {
    std::lock_guard lock(mutex_);
    routing_ = false;
    subscription = std::move(pushSubscription_);
    local = std::exchange(localBoards_, std::make_shared<const LocalIOBoardMap>());
    remoteBoards_ = std::make_shared<const RemoteIOBoardMap>();
  }
  subscription.Reset();
  for (const auto& [slot, board] : *local)
    board->Dispose();
}

DiscreteIOManager::IOSettingPtr DiscreteIOManager::GetAllSettingFromServer() {
  ClearBoards();
  const svc::IOTarget target{CurrentOverride(), apiServerIP_, apiServerPort_};
  auto setting = svc::RunIORequest(
      target, "GetIOSetting", "DiscreteIOManager.GetAllSettingFromServer", IOSettingPtr{},
      [&](IO::IAPIServiceIO& service) { return service.GetIOSetting(clientID_); });

  // Without a setting there are no boards, but the manager follows the pushes
  // all the same (its subscribers see them), and the earlier setting stays.
  auto local = std::make_shared<const LocalIOBoardMap>();
  auto remote = std::make_shared<const RemoteIOBoardMap>();
  if (setting) {
    const auto devices = setting->IODevices();
    local = MakeBoards<APIClient::LocalIOBoard, LocalIOBoardMap>(
        devices, IO::enumIOBoardType::LocalIO, apiServerIP_, apiServerPort_, *clientID_,
        clientNotify_, target);
    remote = MakeBoards<APIClient::RemoteIOBoard, RemoteIOBoardMap>(
        devices, IO::enumIOBoardType::RemoteIO, apiServerIP_, apiServerPort_, *clientID_,
        clientNotify_, target);
  }

  // Install the boards, the setting and the subscription in one step. The
  // boards of a rebuild or Dispose that ran meanwhile on another thread are
  // replaced (and the local ones disposed), so that at most one subscription
  // exists.
  std::shared_ptr<const LocalIOBoardMap> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(localBoards_, std::move(local));
    remoteBoards_ = std::move(remote);
    if (setting)
      setting_ = setting;
    pushSubscription_.Reset();
    if (clientNotify_) {
      pushSubscription_ = svc::SubscribePush(clientNotify_->NewIOStatusReached, weak_from_this(),
                                             &DiscreteIOManager::OnNewIOStatusReached);
    }
    routing_ = true;
  }
  for (const auto& [slot, board] : *replaced)
    board->Dispose();
  return setting;
}

void DiscreteIOManager::OnNewIOStatusReached(
    const std::shared_ptr<const Events::IOStatusEventArgs>& e) {
  std::shared_ptr<const LocalIOBoardMap> local;
  std::shared_ptr<const RemoteIOBoardMap> remote;
  {
    std::lock_guard lock(mutex_);
    if (!routing_)
      return;  // a push that was under way when the manager was cleared
    local = localBoards_;
    remote = remoteBoards_;
  }
  std::exception_ptr failure;
  if (e && e->IOStatuses()) {
    Route(*e->IOStatuses(), IO::enumIOBoardType::LocalIO, *local, failure);
    Route(*e->IOStatuses(), IO::enumIOBoardType::RemoteIO, *remote, failure);
  }
  // The manager's event follows also when a board's handler threw; that
  // exception then goes on to the push's deliverer.
  if (failure) {
    try {
      NewIOStatusReached.Raise(*this, e);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  NewIOStatusReached.Raise(*this, e);
}

bool DiscreteIOManager::SetNeedIOStatus(bool needFlag) {
  return svc::RunIORequest(
      svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_}, "SetNeedIOStatus",
      "DiscreteIOManager.SetNeedIOStatus", false, [&](IO::IAPIServiceIO& service) {
        const bool accepted = service.SetNeedIOStatus(clientID_, needFlag);
        if (accepted) {
          std::lock_guard lock(mutex_);
          lastNeedIOStatus_ = needFlag;
        }
        return accepted;
      });
}

std::optional<bool> DiscreteIOManager::LastNeedIOStatus() const {
  std::lock_guard lock(mutex_);
  return lastNeedIOStatus_;
}

// The cached setting is replaced, not changed: a setting handed out by
// GetAllSettingFromServer is never written to behind its holder's back.
bool DiscreteIOManager::SetAutoResetEdgeEventBehavior(bool autoResetRisingEdge,
                                                      bool autoResetFallingEdge) {
  return svc::RunIORequest(svc::IOTarget{CurrentOverride(), apiServerIP_, apiServerPort_},
                           "SetAutoResetEdgeEventBehavior",
                           "DiscreteIOManager.SetAutoResetEdgeEventBehavior", false,
                           [&](IO::IAPIServiceIO& service) {
                             const bool answer = service.SetAutoResetEdgeEventBehavior(
                                 clientID_, autoResetRisingEdge, autoResetFallingEdge);
                             if (answer) {
                               std::lock_guard lock(mutex_);
                               if (setting_) {
                                 auto updated = std::make_shared<IO::IOSetting>();
                                 updated->SetIODevices(setting_->IODevices());
                                 updated->SetAutoResetFallingEdgeEvents(autoResetFallingEdge);
                                 updated->SetAutoResetRisingEdgeEvents(autoResetRisingEdge);
                                 updated->SetExtensionData(setting_->ExtensionData());
                                 setting_ = std::move(updated);
                               }
                             }
                             return answer;
                           });
}

void DiscreteIOManager::Dispose() {
  ClearBoards();
}

}  // namespace Korvax::Tessel::APIClient
