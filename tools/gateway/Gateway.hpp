#pragma once
// The gateway: the broker session, one link per terminal, and the routing of
// commands from the broker to the terminals.
#include <map>
#include <memory>
#include <string>

#include "Config.hpp"
#include "Mqtt.hpp"
#include "TerminalLink.hpp"

namespace tessel::gateway {

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void Start();
  // Unregisters from every terminal (all at once), publishes their state and
  // the gateway's, and disconnects from the broker.
  void Stop();

 private:
  void OnCommand(IncomingMessage&& message);
  void Answer(const std::string& topic, const std::string& correlation, const std::string& name,
              const Json& id, const CommandError& error);

  const GatewayConfig config_;
  std::unique_ptr<MqttSession> mqtt_;
  std::map<std::string, std::unique_ptr<TerminalLink>> links_;
  bool stopped_ = false;
};

}  // namespace tessel::gateway
