#pragma once
// The gateway's session with the MQTT broker (libmosquitto), and the queue of
// what waits to go there.
//
// One thread runs the session: it connects (and reconnects after a loss,
// with a growing pause), reads and writes the socket, subscribes to the
// command topics after every connection, and hands queued messages to the
// library while fewer than a window of them are unconfirmed. Every other
// thread only enqueues, so a slow or absent broker never blocks a terminal's
// push handlers.
//
// The queue is bounded where it can be without losing meaning:
//   - retained messages (state, settings, IO levels) are kept per topic, the
//     latest one only, and all of them are published again after every
//     reconnection, so a subscriber that joins later, or a broker that lost
//     its store in a restart, sees the current state;
//   - weights wait in a queue of at most `queue.max_weights`; when it is
//     full the oldest weight is dropped and counted;
//   - events and command answers are never dropped.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Config.hpp"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace tessel::gateway {

struct IncomingMessage {
  std::string topic;
  std::string payload;
  std::string responseTopic;  // MQTT 5 only, empty when not given
  std::string correlation;    // MQTT 5 correlation data, binary
};

struct QueueStats {
  std::uint64_t published = 0;       // handed to the broker connection
  std::uint64_t droppedWeights = 0;  // weights dropped from a full queue
  std::size_t queuedWeights = 0;
  std::size_t queuedOther = 0;
  bool connected = false;
};

class MqttSession {
 public:
  using CommandHandler = std::function<void(IncomingMessage&&)>;

  // Sets up the client (credentials, TLS files, Last Will on
  // PREFIX/gateway/state); throws std::runtime_error when libmosquitto
  // refuses a setting. Connects only in Start.
  MqttSession(const GatewayConfig& config, CommandHandler onCommand);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  void Start();
  // Publishes the gateway's offline state, waits up to `flush` for the queue
  // to empty, disconnects and ends the session thread.
  void Stop(std::chrono::milliseconds flush);

  // thread-safe; none of them blocks on the network.
  void PublishRetained(const std::string& topic, std::string payload);
  void PublishEvent(const std::string& topic, std::string payload);
  void PublishWeight(const std::string& topic, std::string payload);
  // An answer to a command: to the response topic with its correlation data.
  void PublishAnswer(const std::string& topic, std::string payload, std::string correlation);

  [[nodiscard]] QueueStats Stats() const;
  [[nodiscard]] bool UsesMqtt5() const noexcept { return mqtt5_; }

 private:
  struct Message {
    std::string topic;
    std::string payload;
    std::string correlation;
    int qos = 0;
    bool retain = false;
    bool retainedRef = false;  // the payload is the retained store's current one
  };
  struct Retained {
    std::string payload;
    bool pending = false;  // a reference to it waits in control_
  };

  void Run();
  bool ConnectOnce(bool first);
  void Pump();  // under no lock; takes mutex_ itself
  void Wake();
  void PublishStats();
  void Enqueue(Message message, bool weight);

  static void OnConnect(mosquitto* m, void* self, int rc, int flags, const mqtt5__property* props);
  static void OnDisconnect(mosquitto* m, void* self, int rc, const mqtt5__property* props);
  static void OnPublish(mosquitto* m, void* self, int mid, int rc, const mqtt5__property* props);
  static void OnMessage(mosquitto* m, void* self, const mosquitto_message* message,
                        const mqtt5__property* props);

  const GatewayConfig& config_;
  const CommandHandler onCommand_;
  const bool mqtt5_;
  const std::string stateTopic_;
  const std::string statsTopic_;
  const std::size_t window_;
  mosquitto* mosq_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards the members below
  std::deque<Message> control_;
  std::deque<Message> weights_;
  std::map<std::string, Retained> retained_;
  std::map<int, bool> inflight_;  // message id -> weight
  std::set<int> writtenEarly_;    // reported before the publish call returned
  bool insidePublish_ = false;
  bool connected_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stopDeadline_;
  std::uint64_t published_ = 0;
  std::uint64_t droppedWeights_ = 0;
};

}  // namespace tessel::gateway
