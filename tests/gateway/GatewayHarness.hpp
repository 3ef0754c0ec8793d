// What the gateway's tests run: a real Mosquitto broker on a free loopback port, the gateway
// as a child process, and an MQTT client that records what arrives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Arrivals.hpp"

struct mosquitto;

namespace tessel::test {

// The broker executable, empty when Mosquitto is not installed.
std::string MosquittoPath();
// A port that was free on 127.0.0.1 a moment ago.
int FreeLoopbackPort();

// A directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  // Writes a file readable by its owner only; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// mosquitto bound to 127.0.0.1 only, anonymous clients, no persistence: a restart loses
// every retained message, as a broker that lost its store would.
class Broker {
 public:
  explicit Broker(int port = 0);  // 0: a free port
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  void Start();  // waits until it accepts connections (30 s at most)
  void Stop();

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string correlation;
  [[nodiscard]] nlohmann::json Json() const;
};

// A client of the broker (MQTT 5 or 3.1.1) that subscribes to a filter and keeps every
// message; its network loop runs on a thread of libmosquitto.
class Probe {
 public:
  Probe(int port, const std::string& filter, bool mqtt5 = true);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Publishes (QoS 1); with a response topic and correlation data when given (MQTT 5).
  void Publish(const std::string& topic, const std::string& payload,
               const std::string& responseTopic = "", const std::string& correlation = "");
  // The first message on the topic (matching pred when given) that has arrived or arrives
  // within the time-out.
  std::optional<MqttMessage> WaitFor(
      const std::string& topic,
      const std::function<bool(const MqttMessage&)>& pred = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every message on the topic that has arrived so far, in arrival order.
  [[nodiscard]] std::vector<MqttMessage> Messages(const std::string& topic) const;

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  Arrivals<MqttMessage> messages_;
  mutable std::mutex mutex_;
  std::vector<MqttMessage> all_;
};

// tessel-gateway of this build with a configuration file, stderr kept in a file.
class GatewayProcess {
 public:
  explicit GatewayProcess(const std::string& config);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  // SIGTERM, then waits (30 s at most); the exit status, -1 when it had to be killed.
  int Stop();
  [[nodiscard]] std::string Log() const;
  static std::string ExePath();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace tessel::test
