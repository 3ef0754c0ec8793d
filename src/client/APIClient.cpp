#include "tessel/client/APIClient.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "client/Identity.hpp"
#include "client/OperationGate.hpp"
#include "client/service/CatchLadder.hpp"
#include "client/service/ServiceAccess.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/OSEnvironment.hpp"
#include "tessel/client/QorinLogger.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace Korvax::Tessel::APIClient {

namespace {

namespace W = APIServiceReference;
using ::Qorin::Common::Toolkit::Log::QorinLogger;
using ::tessel::service::Level1;
using ::tessel::service::Level2;

// How long a disconnection waits between unregistering and aborting the
// registration channel, so that the server's last pushes can still arrive.
constexpr std::chrono::milliseconds kUnregisterWait{500};
// Connecting and disconnecting cancel a re-registration in progress.
constexpr bool kCancelRecovery = true;

constexpr std::string_view kConnect = "APIClient.ConnectToServer";
constexpr std::string_view kRecover = "APIClient: re-registration after a connection fault";
constexpr std::string_view kDisconnect = "APIClient.DisconnectFromServer";

// A rung message "<operation>: <what>", built only when the rung is taken.
auto Text(std::string_view operation, std::string_view what) {
  return [operation, what] { return std::string(operation) + ": " + std::string(what); };
}

// Stands in a log record for a thrown object that is no std::exception.
class AnyOtherError final : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override {
    return "an exception that is not a std::exception";
  }
};

// One record for a failure that no rung names (a thrown object that is no
// std::exception): "<operation>: <what>: any other error".
void LogAnyOtherError(std::string_view operation, std::string_view what) noexcept {
  try {
    QorinLogger::WriteLog(Text(operation, what)() + ": any other error", AnyOtherError(), Level2);
  } catch (...) {
    // Building the text failed (out of memory): nothing left to log it with.
  }
}

// RegisterClient under the registration ladder: true when body succeeded.
template <class Body>
bool RunRegistrationLadder(std::string_view op, Body&& body) {
  return ::tessel::service::RunLadder(
      ::tessel::service::Ladder<bool>(::tessel::service::ServiceKind::Weighing, "RegisterClient",
                                      op, false),
      std::forward<Body>(body));
}

// UnRegisterClient, which declares no fault, under its ladder.
template <class Body>
bool RunUnregistrationLadder(Body&& body) {
  return ::tessel::service::RunLadder(
      ::tessel::service::Ladder<bool>(::tessel::service::ServiceKind::Weighing, "UnRegisterClient",
                                      kDisconnect, false),
      std::forward<Body>(body));
}

std::shared_ptr<const Events::EventArgs> EmptyArgs() {
  return std::make_shared<const Events::EventArgs>();
}

// The pause before the next attempt: the one before times Backoff, at most
// MaxDelay.
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const RecoveryPolicy& policy) {
  const double next = std::min(static_cast<double>(pause.count()) * policy.Backoff,
                               static_cast<double>(policy.MaxDelay.count()));
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(next));
}

std::string Attempts(int n) {
  return std::to_string(n) + (n == 1 ? " attempt" : " attempts");
}

// The binding of a disconnection's temporary channel: the unregistration is
// part of closing the connection, so connecting and waiting for its answer
// each take no longer than the close time-out.
std::shared_ptr<const NetTcpBinding> ClosingBinding(const std::shared_ptr<const NetTcpBinding>& b) {
  NetTcpBinding closing = b ? *b : NetTcpBinding();
  closing.OpenTimeout = std::min(closing.OpenTimeout, closing.CloseTimeout);
  closing.SendTimeout = std::min(closing.SendTimeout, closing.CloseTimeout);
  return std::make_shared<const NetTcpBinding>(closing);
}

// What a cancelling operation calls to end a call or close in flight on the
// channel; it holds the channel weakly, so it keeps nothing alive.
std::function<void()> AbortOf(const std::shared_ptr<IClientChannel>& channel) {
  if (!channel)
    return [] {};
  return [weak = std::weak_ptr<IClientChannel>(channel)] {
    if (const auto c = weak.lock())
      c->Abort();
  };
}

}  // namespace

struct APIClient::Outcome {
  int serverStopping = 0;
  int connectionFailed = 0;
};

struct APIClient::ServiceOverride {
  bool unitTestFlag = false;
  std::shared_ptr<W::IAPIService> mockAPIService;
  std::shared_ptr<APIServiceIOReference::IAPIServiceIO> mockAPIIOService;
  ChannelFactory channelFactory;
  std::shared_ptr<const NetTcpBinding> binding;  // null: the default
};

namespace {

// The object to call. With the override set but no object, the call fails
// here, inside the guarded region, as any other error.
W::IAPIService& Call(const std::shared_ptr<W::IAPIService>& service) {
  if (!service)
    throw std::logic_error("no service object is set for the unit-test override");
  return *service;
}

}  // namespace

// ---------------------------------------------------------------- lifetime

APIClient::APIClient() : APIClient(kDefaultServerAddress, kDefaultServerPort) {}

APIClient::APIClient(const std::string& apiServerIP, std::int32_t apiServerPort)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      gate_(std::make_unique<::tessel::client::OperationGate>()),
      hostAddress_(OSEnvironment().GetIPAddress()) {}

APIClient::APIClient(const std::string& clientDesription) : APIClient() {
  description_ = clientDesription;
}

APIClient::~APIClient() {
  // No handler may reach this object any more (they hold it weakly), and the
  // server is to see the registration's connection end.
  faultWatch_.Reset();
  stoppingSubscription_.Reset();
  cancelShutDownSubscription_.Reset();
  ::tessel::service::ReleaseAbort(registration_.channel);
}

// ---------------------------------------------------------------- public operations

bool APIClient::ConnectToServer(const OptionalString& clientDesc) {
  if (weak_from_this().expired())
    throw std::logic_error(
        "APIClient.ConnectToServer: the client must be owned by a std::shared_ptr "
        "(create it with std::make_shared)");
  return Gated(kCancelRecovery, [&] { return Connect(clientDesc); });
}

bool APIClient::DisconnectFromServer() {
  return Gated(kCancelRecovery, [&] { return Disconnect(); });
}

void APIClient::Dispose() noexcept {
  constexpr std::string_view op = "APIClient.Dispose";
  try {
    Gated(kCancelRecovery, [&] {
      // A client whose re-registration this call cancelled was connected as
      // far as the application knew: it is disconnected too.
      if (isConnected_ || std::exchange(recoveryCancelled_, false))
        Disconnect();
      return true;
    });
  } catch (const std::exception& e) {
    QorinLogger::WriteLog(std::string(op) + ": disconnecting failed", e, Level2);
  } catch (...) {
    LogAnyOtherError(op, "disconnecting failed");
  }
}

bool APIClient::IsConnected() const noexcept {
  return isConnected_;
}

std::shared_ptr<Terminal> APIClient::Terminal() const {
  std::lock_guard lock(mutex_);
  return terminal_;
}

std::shared_ptr<DiscreteIOManager> APIClient::IOManager() const {
  std::lock_guard lock(mutex_);
  return ioManager_;
}

std::shared_ptr<PLCManager> APIClient::PLCManager() const {
  std::lock_guard lock(mutex_);
  return plcManager_;
}

std::shared_ptr<AnalogOutputCard> APIClient::AnalogOutputCard() const {
  std::lock_guard lock(mutex_);
  return analogOutputCard_;
}

// ---------------------------------------------------------------- internal properties

bool APIClient::UnitTestFlag() const {
  std::lock_guard lock(mutex_);
  return unitTestFlag_;
}
void APIClient::SetUnitTestFlag(bool value) {
  std::lock_guard lock(mutex_);
  unitTestFlag_ = value;
}
std::shared_ptr<W::IAPIService> APIClient::MockAPIService() const {
  std::lock_guard lock(mutex_);
  return mockAPIService_;
}
void APIClient::SetMockAPIService(std::shared_ptr<W::IAPIService> value) {
  std::lock_guard lock(mutex_);
  mockAPIService_ = std::move(value);
}
std::shared_ptr<APIServiceIOReference::IAPIServiceIO> APIClient::MockAPIIOService() const {
  std::lock_guard lock(mutex_);
  return mockAPIIOService_;
}
void APIClient::SetMockAPIIOService(std::shared_ptr<APIServiceIOReference::IAPIServiceIO> value) {
  std::lock_guard lock(mutex_);
  mockAPIIOService_ = std::move(value);
}
NetTcpBinding APIClient::Binding() const {
  std::lock_guard lock(mutex_);
  return binding_ ? *binding_ : NetTcpBinding();
}
void APIClient::SetBinding(const NetTcpBinding& binding) {
  auto value = std::make_shared<const NetTcpBinding>(binding);
  // Building a channel (which sends nothing) reports what is wrong with the
  // binding now rather than at the next connection.
  (void)::tessel::service::CreateIOChannel(kDefaultServerAddress, kDefaultServerPort, value);
  std::lock_guard lock(mutex_);
  binding_ = std::move(value);
}
RecoveryPolicy APIClient::Recovery() const {
  std::lock_guard lock(mutex_);
  return recoveryPolicy_;
}
void APIClient::SetRecoveryPolicy(const RecoveryPolicy& policy) {
  if (policy.MaxAttempts < 0)
    throw std::invalid_argument("RecoveryPolicy.MaxAttempts must not be negative");
  if (policy.InitialDelay.count() < 0 || policy.MaxDelay.count() < 0)
    throw std::invalid_argument("RecoveryPolicy: a delay must not be negative");
  if (!std::isfinite(policy.Backoff) || policy.Backoff < 1.0)
    throw std::invalid_argument("RecoveryPolicy.Backoff must be a finite factor of at least 1");
  std::lock_guard lock(mutex_);
  recoveryPolicy_ = policy;
}
void APIClient::SetChannelFactory(ChannelFactory factory) {
  std::lock_guard lock(mutex_);
  channelFactory_ = std::move(factory);
}
void APIClient::SetAssemblyObserver(AssemblyObserver observer) {
  std::lock_guard lock(mutex_);
  assemblyObserver_ = std::move(observer);
}

APIClient::ServiceOverride APIClient::Override() const {
  std::lock_guard lock(mutex_);
  return {unitTestFlag_, mockAPIService_, mockAPIIOService_, channelFactory_, binding_};
}

void APIClient::Observe(std::string_view step) const {
  AssemblyObserver observer;
  {
    std::lock_guard lock(mutex_);
    observer = assemblyObserver_;
  }
  if (observer)
    observer(step);
}

// ---------------------------------------------------------------- serialization

// Runs body as the one operation in progress; then what was deferred to its
// end; then, with no operation in progress, raises the events that came of it.
//
// With kCancelRecovery, a re-registration in progress is cancelled first: its
// pause ends, its call or close in flight is aborted, and it ends without
// ServerConnectionFailed.
template <class Body>
bool APIClient::Gated(bool cancelRecovery, Body&& body) {
  if (!(cancelRecovery ? gate_->EnterCancelling() : gate_->Enter()))
    throw std::logic_error(
        "APIClient: connecting or disconnecting was asked for from inside the client's own "
        "connecting or disconnecting, on the same thread");
  Outcome outcome;
  std::exception_ptr failure;
  bool result = false;
  try {
    result = body();
  } catch (...) {
    failure = std::current_exception();
  }
  RunPending(outcome);
  gate_->Leave();
  Raise(outcome);
  if (failure)
    std::rethrow_exception(failure);
  return result;
}

void APIClient::RunPending(Outcome& outcome) {
  for (;;) {
    if (pendingStop_ != 0) {
      if (std::exchange(pendingStop_, 0) == shutdownGeneration_) {
        DisconnectLogged("APIClient: server stop notice");
        ++outcome.serverStopping;
      }
    } else if (pendingRecovery_ != 0) {
      if (std::exchange(pendingRecovery_, 0) == watchGeneration_ &&
          Recover() == RecoveryEnd::Failed)
        ++outcome.connectionFailed;
    } else {
      return;
    }
  }
}

void APIClient::Raise(const Outcome& outcome) {
  for (int i = 0; i < outcome.serverStopping; ++i)
    ServerStopping.RaiseWith(*this, EmptyArgs);
  for (int i = 0; i < outcome.connectionFailed; ++i)
    ServerConnectionFailed.RaiseWith(*this, EmptyArgs);
}

// ---------------------------------------------------------------- connecting

void APIClient::RefreshIdentity() {
  hostAddress_ = OSEnvironment().GetIPAddress();
  // Made once, so that its credential for this first registration can be
  // sent in an XML message.
  if (clientID_.empty())
    clientID_ = ::tessel::client::NewClientIDFor(hostAddress_, description_);
}

APIClient::RegistrationService APIClient::CreateService(
    const std::shared_ptr<ClientNotify>& callback, bool closing) const {
  ServiceOverride o = Override();
  if (closing)
    o.binding = ClosingBinding(o.binding);
  if (o.channelFactory) {
    auto channel = o.channelFactory(apiServerIP_, apiServerPort_, callback);
    return {channel, channel};
  }
  if (o.unitTestFlag)
    return {std::move(o.mockAPIService), nullptr};
  auto channel =
      ::tessel::service::CreateWeighingChannel(apiServerIP_, apiServerPort_, callback, o.binding);
  return {channel, channel};
}

bool APIClient::Connect(const OptionalString& clientDesc) {
  description_ = clientDesc.value_or(std::string());
  RefreshIdentity();
  const std::string credential =
      ::tessel::client::RegistrationCredential(clientID_, hostAddress_, description_);

  // An earlier registration is dropped without unregistering; its components
  // stay until this connection builds new ones.
  if (registrationStarted_) {
    RemoveFaultWatch();
    ::tessel::service::ReleaseAbort(registration_.channel);
    isConnected_ = false;
  }
  registration_ = {};
  registrationStarted_ = false;
  recoveryCancelled_ = false;
  RemoveShutdownHandlers();
  dispatcher_ = std::make_shared<ClientNotify>();

  registration_ = CreateService(dispatcher_);
  registrationStarted_ = true;
  const bool registered = RunRegistrationLadder(kConnect, [&] {
    Call(registration_.service).RegisterClient(clientID_, hostAddress_, description_, credential);
    isConnected_ = true;
    return true;
  });
  if (!registered)
    return false;

  SubscribeShutdownHandlers();
  if (registration_.channel)
    WatchRegistration();
  BuildComponents();
  return true;
}

void APIClient::SubscribeShutdownHandlers() {
  const std::uint64_t generation = ++shutdownGeneration_;
  const std::weak_ptr<APIClient> weak = weak_from_this();
  stoppingSubscription_ = dispatcher_->ServerStopping.Subscribe(
      [weak, generation](ClientNotify&, const std::shared_ptr<const Events::ClientIDEventArgs>&) {
        if (const auto self = weak.lock())
          self->OnServerStopping(generation);
      });
  cancelShutDownSubscription_ = dispatcher_->OperatorCancelShutDown.Subscribe(
      [weak](ClientNotify&, const std::shared_ptr<const Events::ShutdownResponseEventArgs>&) {
        if (const auto self = weak.lock())
          self->OperatorCancelShutDown.RaiseWith(*self, EmptyArgs);
      });
}

void APIClient::RemoveShutdownHandlers() {
  stoppingSubscription_.Reset();
  cancelShutDownSubscription_.Reset();
  ++shutdownGeneration_;
}

void APIClient::WatchRegistration() {
  const std::uint64_t generation = ++watchGeneration_;
  const std::weak_ptr<APIClient> weak = weak_from_this();
  const auto& channel = registration_.channel;
  faultWatch_ = channel->Faulted.Subscribe(
      [weak, generation](ICommunicationObject&, const std::shared_ptr<const Events::EventArgs>&) {
        if (const auto self = weak.lock())
          self->OnRegistrationFaulted(generation);
      });
  // A fault between the registration's answer and the subscription would
  // otherwise go unnoticed: it is handled when the current operation ends.
  if (channel->State() == CommunicationState::Faulted)
    pendingRecovery_ = generation;
}

void APIClient::RemoveFaultWatch() {
  faultWatch_.Reset();
  ++watchGeneration_;
}

// ---------------------------------------------------------------- components

namespace {

// Builds one component, sets its override, exposes it, fills it.
template <class Component, class Make, class Fill>
void BuildOne(std::mutex& mutex, std::shared_ptr<Component>& slot, bool unitTestFlag,
              const auto& mock, const std::shared_ptr<const NetTcpBinding>& binding, Make&& make,
              Fill&& fill) {
  std::shared_ptr<Component> component = make();
  component->SetUnitTestFlag(unitTestFlag);
  component->SetMockAPIService(mock);
  component->SetChannelBinding(binding);
  {
    std::lock_guard lock(mutex);
    slot = component;
  }
  fill(*component);
}

// Fills one component from the server: true when it came out complete (the
// component's fetches succeeded; each failure has been logged by its ladder).
bool Fill(::Korvax::Tessel::APIClient::Terminal& terminal) {
  const bool built = terminal.GetAllSettings();
  terminal.GetWeightWindowStatus();
  return built;
}
bool Fill(DiscreteIOManager& manager) {
  return manager.GetAllSettingFromServer() != nullptr;
}
bool Fill(::Korvax::Tessel::APIClient::PLCManager& manager) {
  return manager.GetSetting();
}
bool Fill(::Korvax::Tessel::APIClient::AnalogOutputCard& card) {
  return card.GetSetting();
}

// The one record that tells the application that the object model is
// incomplete after connecting or refreshing.
void ReportIncompleteModel(std::string_view operation) {
  const std::runtime_error incomplete(
      "a component could not fetch its state from the server; APIClient::Refresh fetches it "
      "again");
  QorinLogger::WriteLog(std::string(operation) + ": the object model is incomplete", incomplete,
                        Level2);
}

template <class Component>
std::shared_ptr<Component> TakeOne(std::mutex& mutex, std::shared_ptr<Component>& slot) {
  std::lock_guard lock(mutex);
  return std::exchange(slot, nullptr);
}

}  // namespace

void APIClient::BuildComponents() {
  const ServiceOverride o = Override();
  bool complete = true;
  BuildOne(
      mutex_, terminal_, o.unitTestFlag, o.mockAPIService, o.binding,
      [&] {
        return std::make_shared<::Korvax::Tessel::APIClient::Terminal>(apiServerIP_, apiServerPort_,
                                                                       dispatcher_, clientID_);
      },
      [&](::Korvax::Tessel::APIClient::Terminal& terminal) { complete &= Fill(terminal); });
  Observe("Terminal filled");
  BuildOne(
      mutex_, ioManager_, o.unitTestFlag, o.mockAPIIOService, o.binding,
      [&] {
        return std::make_shared<DiscreteIOManager>(apiServerIP_, apiServerPort_, clientID_,
                                                   dispatcher_);
      },
      [&](DiscreteIOManager& manager) { complete &= Fill(manager); });
  Observe("IOManager filled");
  BuildOne(
      mutex_, plcManager_, o.unitTestFlag, o.mockAPIIOService, o.binding,
      [&] {
        return std::make_shared<::Korvax::Tessel::APIClient::PLCManager>(
            apiServerIP_, apiServerPort_, clientID_, dispatcher_);
      },
      [&](::Korvax::Tessel::APIClient::PLCManager& manager) { complete &= Fill(manager); });
  Observe("PLCManager filled");
  BuildOne(
      mutex_, analogOutputCard_, o.unitTestFlag, o.mockAPIIOService, o.binding,
      [&] {
        return std::make_shared<::Korvax::Tessel::APIClient::AnalogOutputCard>(
            apiServerIP_, apiServerPort_, clientID_, dispatcher_);
      },
      [&](::Korvax::Tessel::APIClient::AnalogOutputCard& card) { complete &= Fill(card); });
  Observe("AnalogOutputCard filled");
  if (!complete)
    ReportIncompleteModel(kConnect);
}

void APIClient::ReleaseComponents() {
  if (const auto terminal = TakeOne(mutex_, terminal_)) {
    terminal->Dispose();
    Observe("Terminal disposed");
  }
  if (const auto manager = TakeOne(mutex_, ioManager_)) {
    manager->Dispose();
    Observe("IOManager disposed");
  }
  if (const auto manager = TakeOne(mutex_, plcManager_)) {
    manager->Dispose();
    Observe("PLCManager disposed");
  }
  if (const auto card = TakeOne(mutex_, analogOutputCard_)) {
    card->Dispose();
    Observe("AnalogOutputCard disposed");
  }
}

// ---------------------------------------------------------------- disconnecting

bool APIClient::Disconnect() {
  const auto callback = dispatcher_ ? dispatcher_ : std::make_shared<ClientNotify>();
  const RegistrationService temporary = CreateService(callback, true);
  recoveryCancelled_ = false;
  if (!registrationStarted_) {
    ::tessel::service::ReleaseAbort(temporary.channel);  // unused: nothing is sent
    return true;
  }
  const bool unregistered = RunUnregistrationLadder([&] {
    Call(temporary.service).UnRegisterClient(clientID_);
    isConnected_ = false;
    return true;
  });
  ::tessel::service::ReleaseAbort(temporary.channel);
  // Still registered as far as the client knows: it keeps watching the
  // registration channel and the stop notice.
  if (!unregistered)
    return false;

  // Notices that arrive from now on are no longer the client's concern.
  RemoveFaultWatch();
  RemoveShutdownHandlers();
  std::this_thread::sleep_for(kUnregisterWait);
  // Aborted but kept, so that a later disconnection runs every step again.
  ::tessel::service::ReleaseAbort(registration_.channel);
  ReleaseComponents();
  dispatcher_.reset();
  return true;
}

void APIClient::DisconnectLogged(std::string_view operation) noexcept {
  try {
    Disconnect();
  } catch (const std::exception& e) {
    QorinLogger::WriteLog(std::string(operation) + ": disconnecting failed", e, Level2);
  } catch (...) {
    LogAnyOtherError(operation, "disconnecting failed");
  }
}

// ---------------------------------------------------------------- server notices

void APIClient::OnServerStopping(std::uint64_t generation) {
  if (!gate_->Enter()) {
    pendingStop_ = generation;  // this thread is connecting or disconnecting
    return;
  }
  Outcome outcome;
  if (generation == shutdownGeneration_) {
    DisconnectLogged("APIClient: server stop notice");
    ++outcome.serverStopping;
  }
  RunPending(outcome);
  gate_->Leave();
  Raise(outcome);
}

void APIClient::OnRegistrationFaulted(std::uint64_t generation) {
  if (!gate_->Enter()) {
    pendingRecovery_ = generation;  // this thread is connecting or disconnecting
    return;
  }
  Outcome outcome;
  if (generation == watchGeneration_ && Recover() == RecoveryEnd::Failed)
    ++outcome.connectionFailed;
  RunPending(outcome);
  gate_->Leave();
  Raise(outcome);
}

// ---------------------------------------------------------------- fault recovery

// Re-registers on a new channel that carries the same dispatcher, so the
// components and the shutdown handlers keep receiving pushes, as often and
// with the pauses that the recovery policy asks for. Writes one record when
// it starts and one when it ends. After a success the new channel is watched
// in turn and the push requests of the components are sent again.
APIClient::RecoveryEnd APIClient::Recover() {
  const RecoveryPolicy policy = Recovery();
  const std::string limit = policy.MaxAttempts == 0
                                ? std::string("attempts until the client disconnects")
                                : "up to " + Attempts(policy.MaxAttempts);
  const CommunicationException cause("the registration channel faulted");
  QorinLogger::WriteLog(std::string(kRecover) + ": started (" + limit + ")", cause, Level2);

  RecoveryEnd end = RecoveryEnd::Failed;
  int attempt = 0;
  try {
    RemoveFaultWatch();
    std::chrono::milliseconds pause = std::min(policy.InitialDelay, policy.MaxDelay);
    for (;;) {
      if (gate_->CancelRequested()) {
        end = RecoveryEnd::Cancelled;
        break;
      }
      ++attempt;
      const std::optional<bool> registered = Attempt();
      if (!registered)
        break;  // no attempt can succeed
      if (*registered) {
        end = RecoveryEnd::Succeeded;
        break;
      }
      if (gate_->CancelRequested()) {
        end = RecoveryEnd::Cancelled;
        break;
      }
      if (policy.MaxAttempts != 0 && attempt >= policy.MaxAttempts)
        break;
      if (!gate_->WaitUnlessCancelled(pause)) {
        end = RecoveryEnd::Cancelled;
        break;
      }
      pause = NextPause(pause, policy);
    }
  } catch (const std::exception& e) {
    QorinLogger::WriteLog(std::string(kRecover) + ": failed", e, Level2);
    end = RecoveryEnd::Failed;
  } catch (...) {
    LogAnyOtherError(kRecover, "failed");
    end = RecoveryEnd::Failed;
  }
  gate_->Disarm();

  switch (end) {
    case RecoveryEnd::Succeeded:
      QorinLogger::WriteLog(
          std::string(kRecover) + ": succeeded at attempt " + std::to_string(attempt), cause,
          Level2);
      RenewRequests();
      break;
    case RecoveryEnd::Cancelled:
      isConnected_ = false;
      recoveryCancelled_ = true;
      QorinLogger::WriteLog(std::string(kRecover) + ": cancelled after " + Attempts(attempt) +
                                ", as the client connects or disconnects",
                            cause, Level2);
      break;
    case RecoveryEnd::Failed:
      isConnected_ = false;
      QorinLogger::WriteLog(std::string(kRecover) + ": failed after " + Attempts(attempt), cause,
                            Level2);
      break;
  }
  return end;
}

// One attempt: drops the earlier channel (closing it gracefully while it is
// open) and registers on a new one. True when registered (the new channel is
// then watched), false after a failure that the ladder logged, nothing when
// no attempt can succeed (no credential for the client's values).
std::optional<bool> APIClient::Attempt() {
  RefreshIdentity();
  std::string credential;
  try {
    credential = ::tessel::client::RegistrationCredential(clientID_, hostAddress_, description_);
  } catch (const std::exception& e) {
    // The same values would fail every attempt.
    QorinLogger::WriteLog(std::string(kRecover) + ": no registration credential", e, Level2);
    return std::nullopt;
  }

  if (registrationStarted_) {
    const auto& channel = registration_.channel;
    if (channel && channel->State() == CommunicationState::Opened && gate_->Arm(AbortOf(channel))) {
      try {
        channel->Close();
      } catch (const std::exception& e) {
        QorinLogger::WriteLog(
            std::string(kRecover) + ": closing the earlier registration channel failed", e, Level2);
        channel->Abort();
      }
      gate_->Disarm();
    } else {
      ::tessel::service::ReleaseAbort(channel);
    }
    isConnected_ = false;
  }
  registration_ = {};
  registrationStarted_ = false;

  const bool registered = RunRegistrationLadder(kRecover, [&] {
    registration_ = CreateService(dispatcher_);
    registrationStarted_ = true;
    // A cancelling operation aborts the call in flight; once it has asked,
    // the call is not started.
    if (!gate_->Arm(AbortOf(registration_.channel)))
      return false;
    Call(registration_.service).RegisterClient(clientID_, hostAddress_, description_, credential);
    isConnected_ = true;
    return true;
  });
  gate_->Disarm();
  if (registered && registration_.channel)
    WatchRegistration();
  return registered;
}

// Sends again what the components had asked the server for, since a new
// registration starts without it. A failure is logged by the component.
void APIClient::RenewRequests() {
  try {
    if (const auto terminal = Terminal(); terminal && !gate_->CancelRequested()) {
      if (const auto need = terminal->LastNeedWeightData())
        terminal->SetNeedWeightData(*need);
    }
    if (const auto manager = IOManager(); manager && !gate_->CancelRequested()) {
      if (const auto need = manager->LastNeedIOStatus())
        manager->SetNeedIOStatus(*need);
    }
  } catch (const std::exception& e) {
    QorinLogger::WriteLog(std::string(kRecover) + ": asking again for the pushes failed", e,
                          Level2);
  } catch (...) {
    LogAnyOtherError(kRecover, "asking again for the pushes failed");
  }
}

// ---------------------------------------------------------------- refreshing

bool APIClient::Refresh() {
  return Gated(!kCancelRecovery, [&] {
    std::shared_ptr<::Korvax::Tessel::APIClient::Terminal> terminal;
    std::shared_ptr<DiscreteIOManager> ioManager;
    std::shared_ptr<::Korvax::Tessel::APIClient::PLCManager> plcManager;
    std::shared_ptr<::Korvax::Tessel::APIClient::AnalogOutputCard> analogOutputCard;
    {
      std::lock_guard lock(mutex_);
      terminal = terminal_;
      ioManager = ioManager_;
      plcManager = plcManager_;
      analogOutputCard = analogOutputCard_;
    }
    if (!terminal && !ioManager && !plcManager && !analogOutputCard)
      return false;  // nothing was built yet
    bool complete = true;
    if (terminal)
      complete &= Fill(*terminal);
    if (ioManager)
      complete &= Fill(*ioManager);
    if (plcManager)
      complete &= Fill(*plcManager);
    if (analogOutputCard)
      complete &= Fill(*analogOutputCard);
    if (!complete)
      ReportIncompleteModel("APIClient.Refresh");
    return complete;
  });
}

}  // namespace Korvax::Tessel::APIClient
