#pragma once
// The client's connection to the terminal's API server, and the object model
// it builds: ConnectToServer registers the client with the weighing service
// and then builds and fills the four components (Terminal, IOManager,
// PLCManager, AnalogOutputCard); DisconnectFromServer unregisters it and
// releases them.
//
//   auto client = std::make_shared<APIClient>("192.168.10.20", 19001);
//   auto sub = client->ServerConnectionFailed.Subscribe([](APIClient&, const auto&) { ... });
//   if (client->ConnectToServer("filling line 3")) {
//     auto scale = client->Terminal()->CurrentScale();
//     ...
//     client->DisconnectFromServer();
//   }
//
// The registration is made on a duplex channel whose callback object is a new
// dispatcher (ClientNotify) for each ConnectToServer; every component is
// given that dispatcher, so that the server's pushes reach it. The client ID
// is a random GUID made on the first connection and kept for the life of the
// object (one whose credential for that first registration holds only
// characters that an XML message can carry). The host address reported to
// the server is OSEnvironment's setting.
//
// Connection faults: when the registration channel faults, the client
// re-registers on a new channel with the same dispatcher, as the recovery
// policy says (SetRecoveryPolicy; by default up to three attempts without a
// pause). Each failed attempt writes one log record, and the recovery one
// when it starts and one when it ends (succeeded at attempt N, failed after
// N attempts, or cancelled). IsConnected is false while it runs. The
// components and subscriptions stay as they are, so pushes keep reaching
// them over the new channel, which is watched for faults in turn; after a
// success the client sends again the last SetNeedWeightData of the terminal
// and the last accepted SetNeedIOStatus of the IO manager, since the new
// registration starts without them. When the last attempt has failed,
// ServerConnectionFailed is raised; the application may then call
// ConnectToServer again. ConnectToServer, DisconnectFromServer and Dispose
// cancel a recovery in progress (its pause ends at once and the call in
// flight on its channel is aborted); it then ends without
// ServerConnectionFailed. When the server announces that it stops, the client
// disconnects and then raises ServerStopping. OperatorCancelShutDown passes
// on the server's report of the operator's answer to a terminal shutdown. The
// three events carry an empty argument object.
//
// Time limits: every channel the client builds uses its binding (SetBinding).
// RegisterClient takes at most the open and the send limit; each component
// fetch of ConnectToServer takes at most the same (a fetch that times out
// leaves its component with its defaults, and the later fetches are still
// made, since one slow answer says little about the next), so a server that
// accepts the registration and then answers nothing makes ConnectToServer
// take about one send limit per fetch (3 + the number of scales + 3 fetches).
// The unregistration of DisconnectFromServer and Dispose is part of closing:
// connecting and waiting for its answer each take at most the close limit.
//
// Create the client with std::make_shared: the handlers that the library's
// threads run (stop notice, connection fault) hold it weakly, so that they do
// nothing once it is gone. ConnectToServer throws std::logic_error for a
// client that no shared_ptr owns. Destroying the client does not unregister
// it: call Dispose or DisconnectFromServer first. It drops the components and
// aborts the registration channel, so the server forgets the registration
// when it sees the connection end.
//
// Thread safety: every member may be called from any thread. Connecting,
// disconnecting, Dispose, the re-registration after a fault and the handling
// of the stop notice run one at a time: each waits for the one in progress.
// A stop notice or connection fault that arrives on the very thread that is
// connecting or disconnecting (possible only with a stand-in service that
// pushes from inside a call) is handled when that operation ends, on that
// thread. ConnectToServer and DisconnectFromServer must not be called from
// inside a handler that the client's own connecting or disconnecting runs on
// the same thread (they throw std::logic_error then); ServerStopping,
// ServerConnectionFailed and every component event are raised with no
// operation in progress, so their handlers may connect, disconnect or
// dispose. The re-registration runs on the library thread that reports the
// fault, the stop notice's disconnection (with its 500 ms wait) on the
// library thread that delivers the notice; their events are raised there.
// A re-registration occupies that library thread for its whole length,
// pauses included: the library has only a few such threads (shared by every
// channel of the process), so a process with many clients should keep long
// recovery policies to the clients that need them.
//
// After an exception: ConnectToServer throws ArgumentNullError when the host
// address setting is empty (before anything is sent; client ID, host address
// and description have been updated), the failure to create the registration
// channel (the earlier registration channel has been aborted then), and
// anything that escapes the building of a component (the client is then
// registered and the components built so far are in place). Failed remote
// calls never throw: they are logged and reported by the result.
// DisconnectFromServer throws only when the temporary channel cannot be
// created, before anything changed (but a re-registration in progress has
// been cancelled). Dispose never throws. An exception thrown
// by a handler of the client's events goes back to the thread that raised it
// (the library thread, or the caller of the operation at whose end it was
// raised). The client stays usable in every case.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientChannel.hpp"
#include "tessel/client/RecoveryPolicy.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/events/Event.hpp"

namespace tessel::client {
class OperationGate;
}  // namespace tessel::client

namespace Korvax::Tessel::APIClient {

class ClientNotify;
class Terminal;
class DiscreteIOManager;
class PLCManager;
class AnalogOutputCard;

class APIClient : public std::enable_shared_from_this<APIClient> {
 public:
  using ClientEvent = Events::Event<APIClient, Events::EventArgs>;

  static constexpr const char* kDefaultServerAddress = "127.0.0.1";
  static constexpr std::int32_t kDefaultServerPort = 19001;

  // The default server address and port, an empty description.
  APIClient();
  // The given server address and port, unchecked.
  APIClient(const std::string& apiServerIP, std::int32_t apiServerPort);
  // The default server; a description that ConnectToServer replaces.
  explicit APIClient(const std::string& clientDesription);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;
  ~APIClient();

  // Registers the client under the description (absent counts as empty) and
  // builds the components. An open registration is dropped first (aborted,
  // not unregistered); the components of an earlier connection are replaced.
  // True when the server accepted the registration, also when a component
  // could not fetch its state (see Refresh); false after one log record when
  // it did not (components of an earlier connection then stay).
  bool ConnectToServer(const OptionalString& clientDesc);
  // Cancels a re-registration in progress, unregisters the client on a
  // temporary channel (within the close time-out), waits 500 ms, aborts the
  // registration channel and disposes the components (terminal, IO manager,
  // PLC manager, analog output card). True also when no connection was ever
  // started (nothing is sent then); false after one log record when the
  // unregistration failed: the components and the registration then stay,
  // and the client still watches for connection faults and the stop notice.
  bool DisconnectFromServer();
  // Disconnects when connected or re-registering (the re-registration is
  // cancelled); logs what goes wrong instead of throwing, also an exception
  // that is no std::exception ("any other error"). Returns within the close
  // time-out (plus the 500 ms wait of a successful disconnection). The client
  // can connect again afterwards.
  void Dispose() noexcept;
  // Whether the client counts itself registered. thread-safe
  [[nodiscard]] bool IsConnected() const noexcept;

  // Fetches the state of the components of the current connection from the
  // server again: the terminal's scale table, the IO manager's boards, the
  // PLC card's and the analog output card's settings. For an object model
  // that came out incomplete: ConnectToServer's result tells only whether the
  // server accepted the registration; when a component could not fetch its
  // state, each failed fetch is logged by its operation and then one more
  // record at level 2, "APIClient.ConnectToServer: the object model is
  // incomplete", says so. Every component follows the server's pushes all the
  // same. Returns true when every component came out complete; false (after
  // the same one record) when one did not, and without a record when no
  // components have been built. Components obtained before are rebuilt in
  // place (the terminal's Scale and the IO manager's board objects are
  // replaced, as by their own refills). Serialized with connecting and
  // disconnecting; throws std::logic_error when called from inside either
  // on the same thread.
  bool Refresh();

  // The components; null before the first successful connection and after a
  // disconnection. thread-safe
  [[nodiscard]] std::shared_ptr<::Korvax::Tessel::APIClient::Terminal> Terminal() const;
  [[nodiscard]] std::shared_ptr<DiscreteIOManager> IOManager() const;
  [[nodiscard]] std::shared_ptr<::Korvax::Tessel::APIClient::PLCManager> PLCManager() const;
  [[nodiscard]] std::shared_ptr<::Korvax::Tessel::APIClient::AnalogOutputCard> AnalogOutputCard()
      const;

  // The binding of every channel this client builds: the registration
  // channel, the temporary channel of a disconnection and the components'
  // channels (time limits, keep-alive, size limits, reader quotas). The
  // default is NetTcpBinding(). A change applies to channels built after it;
  // set it before ConnectToServer. SetBinding throws std::invalid_argument
  // for a value that no channel could use. thread-safe
  [[nodiscard]] NetTcpBinding Binding() const;
  void SetBinding(const NetTcpBinding& binding);
  // How the client re-registers after its registration channel faulted; the
  // default is three attempts without a pause. A change applies to the next
  // recovery. SetRecoveryPolicy throws std::invalid_argument for a negative
  // MaxAttempts or delay and for a Backoff that is not a finite factor of at
  // least 1. thread-safe
  [[nodiscard]] ::Korvax::Tessel::APIClient::RecoveryPolicy Recovery() const;
  void SetRecoveryPolicy(const ::Korvax::Tessel::APIClient::RecoveryPolicy& policy);

  // After the server announced that it stops and the client has disconnected.
  ClientEvent ServerStopping;
  // When the server reports the operator's answer to a terminal shutdown.
  ClientEvent OperatorCancelShutDown;
  // When re-registering after a connection fault failed as often as the
  // recovery policy allows (never with MaxAttempts 0).
  ClientEvent ServerConnectionFailed;

  // Internal: the service override, set before ConnectToServer. While the
  // flag is set, registering and unregistering go to MockAPIService instead
  // of a channel (nothing is watched or aborted then), and the components are
  // built with the flag and MockAPIService (terminal) or MockAPIIOService (IO
  // manager, PLC manager, analog output card). thread-safe
  [[nodiscard]] bool UnitTestFlag() const;
  void SetUnitTestFlag(bool value);
  [[nodiscard]] std::shared_ptr<APIServiceReference::IAPIService> MockAPIService() const;
  void SetMockAPIService(std::shared_ptr<APIServiceReference::IAPIService> value);
  [[nodiscard]] std::shared_ptr<APIServiceIOReference::IAPIServiceIO> MockAPIIOService() const;
  void SetMockAPIIOService(std::shared_ptr<APIServiceIOReference::IAPIServiceIO> value);

  // Internal, for the library's tests: when set, the registration channel and
  // the temporary channel of a disconnection are made by this factory (also
  // while UnitTestFlag is set) instead of as net.tcp channels, and are
  // watched, closed and aborted like real ones. thread-safe
  using ChannelFactory = std::function<std::shared_ptr<IAPIServiceChannel>(
      const std::string& apiServerIP, std::int32_t apiServerPort,
      std::shared_ptr<APIServiceReference::IAPIServiceCallback> callback)>;
  void SetChannelFactory(ChannelFactory factory);
  // Internal, for the library's tests: told "<Component> filled" after each
  // component is built and filled, and "<Component> disposed" after each one
  // is disposed. thread-safe
  using AssemblyObserver = std::function<void(std::string_view step)>;
  void SetAssemblyObserver(AssemblyObserver observer);

 private:
  struct Outcome;               // events to raise once an operation has ended
  struct ServiceOverride;       // what the override and the seams held at a step
  struct RegistrationService {  // the service object of the registration or a temporary channel
    std::shared_ptr<APIServiceReference::IAPIService> service;
    std::shared_ptr<IClientChannel> channel;  // null for the override object
  };

  enum class RecoveryEnd { Succeeded, Failed, Cancelled };

  template <class Body>
  bool Gated(bool cancelRecovery, Body&& body);
  void RunPending(Outcome& outcome);
  void Raise(const Outcome& outcome);

  bool Connect(const OptionalString& clientDesc);
  bool Disconnect();
  RecoveryEnd Recover();
  std::optional<bool> Attempt();
  void RenewRequests();
  void DisconnectLogged(std::string_view operation) noexcept;

  void RefreshIdentity();
  [[nodiscard]] ServiceOverride Override() const;
  // closing: for the temporary channel of a disconnection (its time limits
  // are those of a close).
  RegistrationService CreateService(const std::shared_ptr<ClientNotify>& callback,
                                    bool closing = false) const;
  void SubscribeShutdownHandlers();
  void RemoveShutdownHandlers();
  void WatchRegistration();
  void RemoveFaultWatch();
  void BuildComponents();
  void ReleaseComponents();
  void Observe(std::string_view step) const;

  void OnServerStopping(std::uint64_t generation);
  void OnRegistrationFaulted(std::uint64_t generation);

  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;

  // Serializes connecting, disconnecting, re-registration and the stop
  // notice. The members from here to mutex_ are used only by the thread that
  // holds it.
  const std::unique_ptr<::tessel::client::OperationGate> gate_;
  std::string clientID_;
  std::string hostAddress_;
  std::string description_;
  bool registrationStarted_ = false;  // a registration channel exists
  RegistrationService registration_;
  std::shared_ptr<ClientNotify> dispatcher_;
  Events::Subscription stoppingSubscription_;
  Events::Subscription cancelShutDownSubscription_;
  Events::Subscription faultWatch_;
  // Tell current handlers from removed ones that may still be running.
  std::uint64_t shutdownGeneration_ = 0;
  std::uint64_t watchGeneration_ = 0;
  // A stop notice or fault delivered on the thread of the operation in
  // progress, handled when it ends: the generation it came with, 0 for none.
  std::uint64_t pendingStop_ = 0;
  std::uint64_t pendingRecovery_ = 0;
  // A re-registration was cancelled by a connecting or disconnecting
  // operation that has not run yet.
  bool recoveryCancelled_ = false;

  std::atomic<bool> isConnected_{false};

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<::Korvax::Tessel::APIClient::Terminal> terminal_;
  std::shared_ptr<DiscreteIOManager> ioManager_;
  std::shared_ptr<::Korvax::Tessel::APIClient::PLCManager> plcManager_;
  std::shared_ptr<::Korvax::Tessel::APIClient::AnalogOutputCard> analogOutputCard_;
  bool unitTestFlag_ = false;
  std::shared_ptr<APIServiceReference::IAPIService> mockAPIService_;
  std::shared_ptr<APIServiceIOReference::IAPIServiceIO> mockAPIIOService_;
  ChannelFactory channelFactory_;
  AssemblyObserver assemblyObserver_;
  std::shared_ptr<const NetTcpBinding> binding_;
  ::Korvax::Tessel::APIClient::RecoveryPolicy recoveryPolicy_;
};

}  // namespace Korvax::Tessel::APIClient
