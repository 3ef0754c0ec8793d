#pragma once
// The gateway's configuration: terminals, broker, topics, weight policy,
// queue and recovery settings, read from a TOML file.
//
// A file that cannot be used raises ConfigError with the line of the
// offending entry (0 when the cause is not tied to a line) and the cause.
// Unknown keys are errors, so that a misspelt setting does not silently fall
// back to its default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/client/RecoveryPolicy.hpp"

namespace tessel::gateway {

class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::uint32_t line, const std::string& cause)
      : std::runtime_error(cause), line_(line) {}
  [[nodiscard]] std::uint32_t Line() const noexcept { return line_; }

 private:
  std::uint32_t line_;
};

struct TerminalConfig {
  std::string name;  // one topic level: no '/', '+', '#'
  std::string host;
  std::int32_t port = 19001;
  std::string description;
};

enum class MqttVersion { V311, V5 };

struct BrokerConfig {
  std::string host = "127.0.0.1";
  int port = 1883;
  bool tls = false;  // mqtts:// URL
  std::string clientId = "tessel-gateway";
  std::string username;
  // Never logged or printed. Read from TESSEL_GATEWAY_PASSWORD, else from
  // password_file, else from the password entry.
  std::string password;
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  int keepAliveSeconds = 30;
  MqttVersion version = MqttVersion::V5;
};

enum class WeightPolicy { EveryPush, OnChange };

struct GatewayConfig {
  std::vector<TerminalConfig> terminals;
  BrokerConfig broker;
  std::string prefix = "tessel";
  int qos = 1;        // state, settings, events, answers
  int weightQos = 0;  // weights
  // Whether commands for terminals this gateway does not serve get an
  // error answer. Off when several gateways share one prefix (shards).
  bool answerUnknownTerminals = true;
  WeightPolicy weightPolicy = WeightPolicy::EveryPush;
  double maxWeightsPerSecond = 0;  // per scale; 0: no limit
  // Ask a connected terminal for weight pushes again after this long
  // without one; 0 turns the watchdog off.
  std::chrono::milliseconds weightWatchdog{std::chrono::seconds(10)};
  std::size_t queueWeights = 10000;  // weights waiting for the broker
  std::chrono::milliseconds statsInterval{std::chrono::seconds(10)};
  ::Korvax::Tessel::APIClient::RecoveryPolicy recovery{
      .MaxAttempts = 3,
      .InitialDelay = std::chrono::milliseconds(0),
      .Backoff = 1.0,
      .MaxDelay = std::chrono::seconds(30)};
  // The pause between two connection attempts of the gateway itself once
  // the library gave up: starts at reconnectDelay, doubles up to the
  // recovery's MaxDelay.
  std::chrono::milliseconds reconnectDelay{std::chrono::seconds(1)};
  std::optional<std::chrono::milliseconds> openTimeout;
  std::optional<std::chrono::milliseconds> sendTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  std::optional<std::chrono::milliseconds> closeTimeout;
};

// Reads and checks the file; throws ConfigError.
GatewayConfig LoadConfig(const std::string& path);

// Whether text is usable as one topic level of a terminal name.
bool IsTopicLevel(const std::string& text);

}  // namespace tessel::gateway
