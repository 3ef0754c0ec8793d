#include "tessel/io/DiscreteIOManager.hpp"

#include <utility>

#include "client/service/PushSubscription.hpp"
#include "io/IORequest.hpp"

namespace Korvax::Tessel::APIClient {
namespace {

namespace IO = APIServiceIOReference;

// Makes one board per listed slot, in list order; a slot listed again keeps
// its first board.
template <class Board, class Map>
std::shared_ptr<const Map> MakeBoards(const IO::IOSetting::DeviceMap& devices,
                                      IO::enumIOBoardType type, const std::string& address,
                                      std::int32_t port, const std::string& clientID,
                                      const std::shared_ptr<ClientNotify>& clientNotify,
                                      bool unitTestFlag,
                                      const std::shared_ptr<IO::IAPIServiceIO>& mock) {
  auto boards = std::make_shared<Map>();
  const auto* slots = devices ? devices->Find(type) : nullptr;
  if (slots == nullptr || !*slots)
    return boards;
  for (const std::uint8_t slot : **slots) {
    if (boards->Contains(slot))
      continue;
    auto board = std::make_shared<Board>(address, port, clientID, slot, clientNotify);
    board->SetUnitTestFlag(unitTestFlag);
    board->SetMockAPIService(mock);
    boards->Add(slot, std::move(board));
  }
  return boards;
}

// Hands each slot of one board type to its board; slots without a board,
// and a board type without a slot map, are skipped.
template <class Map>
void Route(const IO::IOStatusMap& statuses, IO::enumIOBoardType type, const Map& boards) {
  const auto* slots = statuses.Find(type);
  if (slots == nullptr || !*slots)
    return;
  for (const auto& [slot, status] : **slots) {
    if (const auto* board = boards.Find(slot))
      (*board)->SetIOStatus(status);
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

// The manager's catch ladder: the connection faults, then the general rungs.
template <class R, class Call>
R DiscreteIOManager::Request(const char* operation, R neutral, Call&& call) {
  const tessel::service::IOTarget target{CurrentOverride(), apiServerIP_, apiServerPort_};
  return tessel::io::RunIORequest(target, std::forward<Call>(call),
                                  std::tuple_cat(tessel::io::ConnectionRungs(operation, neutral),
                                                 tessel::io::GeneralRungs(operation, neutral)));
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
  auto setting =
      Request("GetAllSettingFromServer", IOSettingPtr{},
              [&](IO::IAPIServiceIO& service) { return service.GetIOSetting(clientID_); });
  if (!setting)
    return nullptr;

  const auto serviceOverride = CurrentOverride();
  const bool unitTestFlag = serviceOverride.unitTestFlag;
  const auto& mock = serviceOverride.mockAPIService;
  const auto devices = setting->IODevices();
  auto local = MakeBoards<APIClient::LocalIOBoard, LocalIOBoardMap>(
      devices, IO::enumIOBoardType::LocalIO, apiServerIP_, apiServerPort_, *clientID_,
      clientNotify_, unitTestFlag, mock);
  auto remote = MakeBoards<APIClient::RemoteIOBoard, RemoteIOBoardMap>(
      devices, IO::enumIOBoardType::RemoteIO, apiServerIP_, apiServerPort_, *clientID_,
      clientNotify_, unitTestFlag, mock);

  // Install the boards, the setting and the subscription in one step. The
  // boards of a rebuild or Dispose that ran meanwhile on another thread are
  // replaced (and the local ones disposed), so that at most one subscription
  // exists.
  std::shared_ptr<const LocalIOBoardMap> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(localBoards_, std::move(local));
    remoteBoards_ = std::move(remote);
    setting_ = setting;
    pushSubscription_.Reset();
    if (clientNotify_) {
      pushSubscription_ =
          tessel::service::SubscribePush(clientNotify_->NewIOStatusReached, weak_from_this(),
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
  if (e && e->IOStatuses()) {
    Route(*e->IOStatuses(), IO::enumIOBoardType::LocalIO, *local);
    Route(*e->IOStatuses(), IO::enumIOBoardType::RemoteIO, *remote);
  }
  NewIOStatusReached.Raise(*this, e);
}

bool DiscreteIOManager::SetNeedIOStatus(bool needFlag) {
  return Request("SetNeedIOStatus", false, [&](IO::IAPIServiceIO& service) {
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
  return Request("SetAutoResetEdgeEventBehavior", false, [&](IO::IAPIServiceIO& service) {
    const bool answer =
        service.SetAutoResetEdgeEventBehavior(clientID_, autoResetRisingEdge, autoResetFallingEdge);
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
