#pragma once
// One terminal behind the gateway: its APIClient, the subscriptions that
// turn the object model's events into MQTT messages, and the thread that
// connects, watches the connection and performs the terminal's commands one
// at a time.
//
// State on PREFIX/NAME/state (retained): "connected" once registered and
// subscribed; "disconnected" with a reason while the client is not
// registered (the library recovering after a fault, or the gateway retrying
// after the library gave up); "stopping" when the terminal announced that it
// stops. After the library's recovery gave up (ServerConnectionFailed) or
// the terminal stopped, the gateway connects again, pausing between attempts
// from `recovery.reconnect_delay_ms` doubling up to `recovery.max_delay_ms`.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.hpp"
#include "Config.hpp"
#include "Mqtt.hpp"

namespace tessel::gateway {

class TerminalSink;

class TerminalLink {
 public:
  TerminalLink(const TerminalConfig& terminal, const GatewayConfig& config, MqttSession& mqtt);
  ~TerminalLink();
  TerminalLink(const TerminalLink&) = delete;
  TerminalLink& operator=(const TerminalLink&) = delete;

  void Start();
  // Asks the thread to unregister and end; Join waits for it. Separate, so
  // that all terminals disconnect at the same time.
  void RequestStop();
  void Join();

  [[nodiscard]] const std::string& Name() const noexcept { return terminal_.name; }
  // Queues a command for the terminal's thread; false (nothing queued) when
  // too many are waiting. thread-safe
  bool Submit(Command command);

 private:
  void Run();
  void TryConnect();
  void Attach();
  void Detach();
  void Supervise();
  void PublishInitial();
  void Perform(const Command& command);

  const TerminalConfig terminal_;
  const GatewayConfig& config_;
  MqttSession& mqtt_;
  const std::shared_ptr<TerminalSink> sink_;
  std::shared_ptr<::Korvax::Tessel::APIClient::APIClient> client_;
  std::thread thread_;

  // Worker thread only.
  bool attached_ = false;
  bool libraryConnected_ = false;  // what the state topic last said
  std::chrono::milliseconds retry_;
  std::chrono::steady_clock::time_point nextAttempt_;
  std::chrono::steady_clock::time_point nextWatchdog_;
  std::vector<::Korvax::Tessel::APIClient::Events::Subscription> subscriptions_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::deque<Command> commands_;
  bool stop_ = false;
  bool lost_ = false;      // ServerConnectionFailed arrived
  bool stopping_ = false;  // ServerStopping arrived
};

}  // namespace tessel::gateway
