/*
 * Keeps the broker connection on a thread of its own: Run connects, lets Pump hand queued messages
 * to libmosquitto and drives the socket with poll. The publishing methods only queue under mutex_
 * and wake that thread through an eventfd. control_ is sent ahead of weights_, and retained topics
 * keep their latest payload in retained_ with at most one pending reference in control_. The
 * library's callbacks take mutex_ themselves, so it must not be held around library calls that can
 * invoke them.
 */
#include "Mqtt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "Json.hpp"
#include "Log.hpp"

namespace tessel::gateway {
namespace {

// Messages handed to libmosquitto and not yet written (QoS 0) or confirmed
// (QoS 1 and 2); beyond this they wait in the gateway's own queue, where
// weights can be dropped.
constexpr std::size_t kWindow = 1000;
constexpr std::chrono::milliseconds kFirstRetry{500};
constexpr std::chrono::milliseconds kMaxRetry{10000};

void Check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

// An empty setting means "not given", which libmosquitto expects as a null pointer.
const char* OrNull(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

std::string StatePayload(const char* state) {
  return Json{{"state", state}, {"ts", Now()}}.dump();
}

}  // namespace

MqttSession::MqttSession(const GatewayConfig& config, CommandHandler onCommand)
    : config_(config),
      onCommand_(std::move(onCommand)),
      mqtt5_(config.broker.version == MqttVersion::V5),
      stateTopic_(config.prefix + "/gateway/state"),
      statsTopic_(config.prefix + "/gateway/stats"),
      window_(kWindow) {
  // The library's initialisation is per process, so further sessions must not repeat it.
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  const auto& b = config.broker;
  // A clean session: the broker keeps no subscription from an earlier connection, which is why
  // OnConnect subscribes every time. The last argument comes back to the callbacks as self.
  mosq_ = mosquitto_new(b.clientId.c_str(), true, this);
  if (!mosq_)
    throw std::runtime_error(std::string("cannot create the MQTT client: ") + std::strerror(errno));
  try {
    Check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                               mqtt5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
          "MQTT protocol version");
    // Small messages go out at once, not held back to fill a segment.
    Check(mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1), "MQTT TCP_NODELAY");
    Check(mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(window_)),
          "MQTT in-flight limit");
    // Without a user name no credentials are set, even if a password is configured.
    if (!b.username.empty())
      Check(mosquitto_username_pw_set(mosq_, b.username.c_str(), OrNull(b.password)),
            "MQTT credentials");
    if (b.tls)
      Check(mosquitto_tls_set(mosq_, OrNull(b.caFile), OrNull(b.caPath), OrNull(b.certFile),
                              OrNull(b.keyFile), nullptr),
            "MQTT TLS files");
    // The broker sends this text itself when the connection ends without a proper disconnect. It
    // is fixed before connecting, so it carries no timestamp, unlike the state messages of
    // StatePayload.
    const std::string will = Json{{"state", "offline"}}.dump();
    Check(mosquitto_will_set_v5(mosq_, stateTopic_.c_str(), static_cast<int>(will.size()),
                                will.data(), config.qos, true, nullptr),
          "MQTT last will");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
      throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is released here. The
    // eventfd is opened last and needs no cleanup on this path.
    mosquitto_destroy(mosq_);
    throw;
  }
  mosquitto_connect_v5_callback_set(mosq_, &MqttSession::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttSession::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttSession::OnPublish);
  mosquitto_message_v5_callback_set(mosq_, &MqttSession::OnMessage);
  // Needs wakeFd_, hence after the block above. It is only queued here and goes out once the
  // broker has accepted the connection.
  PublishRetained(stateTopic_, StatePayload("online"));
}

MqttSession::~MqttSession() {
  // The thread uses mosq_ and wakeFd_, so it has to be joined before either is released. After an
  // earlier Stop this call returns at once.
  Stop(std::chrono::milliseconds(0));
  mosquitto_destroy(mosq_);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

void MqttSession::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MqttSession::Stop(std::chrono::milliseconds flush) {
  if (!thread_.joinable())
    return;
  // Queued before stopping_ is set: the other way round, Run could find control_ empty and leave
  // before the offline state was in it.
  PublishRetained(stateTopic_, StatePayload("offline"));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + flush;
  }
  Wake();
  thread_.join();
}

// Adds one to the eventfd's counter, which stays readable until Run reads it, so a wake-up sent
// before Run reaches poll is not lost. The descriptor does not block; a write can only be turned
// down for a full counter, and then it is readable anyway.
void MqttSession::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void MqttSession::Enqueue(Message message, bool weight) {
  {
    std::lock_guard lock(mutex_);
    if (weight) {
      // A full queue loses its oldest weight, not the new one: at a limit of 10000, the 10001st
      // waiting weight pushes out the first. control_ has no such limit.
      if (weights_.size() >= config_.queueWeights) {
        weights_.pop_front();
        ++droppedWeights_;
      }
      weights_.push_back(std::move(message));
    } else {
      control_.push_back(std::move(message));
    }
  }
  Wake();
}

// Stores the payload and queues a reference without one; Pump fills it in when sending. Three
// states published on one topic while the broker is away thus leave one entry in control_, and
// only the third state is sent.
void MqttSession::PublishRetained(const std::string& topic, std::string payload) {
  {
    std::lock_guard lock(mutex_);
    Retained& r = retained_[topic];
    r.payload = std::move(payload);
    if (r.pending)
      return;  // the reference in the queue will send the latest payload
    r.pending = true;
    control_.push_back(Message{topic, {}, {}, config_.qos, true, true});
  }
  Wake();
}

void MqttSession::PublishEvent(const std::string& topic, std::string payload) {
  Enqueue(Message{topic, std::move(payload), {}, config_.qos, false, false}, false);
}

void MqttSession::PublishWeight(const std::string& topic, std::string payload) {
  Enqueue(Message{topic, std::move(payload), {}, config_.weightQos, false, false}, true);
}

void MqttSession::PublishAnswer(const std::string& topic, std::string payload,
                                std::string correlation) {
  Enqueue(Message{topic, std::move(payload), std::move(correlation), config_.qos, false, false},
          false);
}

QueueStats MqttSession::Stats() const {
  std::lock_guard lock(mutex_);
  return QueueStats{published_, droppedWeights_, weights_.size(), control_.size(), connected_};
}

void MqttSession::PublishStats() {
  // Stats releases mutex_ before PublishRetained takes it again.
  const QueueStats s = Stats();
  PublishRetained(statsTopic_, Json{{"ts", Now()},
                                    {"published", s.published},
                                    {"dropped_weights", s.droppedWeights},
                                    {"queued_weights", s.queuedWeights},
                                    {"queued_other", s.queuedOther}}
                                   .dump());
}

// True means only that the socket is up and the connection request is under way; connected_
// follows in OnConnect when the broker accepts. first stays true until one call succeeds, because
// mosquitto_reconnect reuses the host and port given to the first form.
bool MqttSession::ConnectOnce(bool first) {
  const auto& b = config_.broker;
  const int rc = first ? mosquitto_connect_bind_v5(mosq_, b.host.c_str(), b.port,
                                                   b.keepAliveSeconds, nullptr, nullptr)
                       : mosquitto_reconnect(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    LogLine("broker " + b.host + ":" + std::to_string(b.port) + ": cannot connect: " +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)));
    return false;
  }
  return true;
}

void MqttSession::OnConnect(mosquitto* m, void* self, int rc, int /*flags*/,
                            const mqtt5__property* /*props*/) {
  auto* s = static_cast<MqttSession*>(self);
  // connected_ stays false after a refusal, so Pump sends nothing.
  if (rc != 0) {
    LogLine("broker refused the connection: " + std::string(s->mqtt5_ ? mosquitto_reason_string(rc)
                                                                      : mosquitto_connack_string(rc)));
    return;
  }
  LogLine("connected to the broker " + s->config_.broker.host + ":" +
          std::to_string(s->config_.broker.port));
  const std::string commands = s->config_.prefix + "/+/cmd/#";
  const int subscribed = mosquitto_subscribe_v5(m, nullptr, commands.c_str(), s->config_.qos, 0,
                                                nullptr);
  if (subscribed != MOSQ_ERR_SUCCESS)
    LogLine("cannot subscribe to " + commands + ": " + mosquitto_strerror(subscribed));
  std::lock_guard lock(s->mutex_);
  s->connected_ = true;
  // Everything retained goes out again: the broker may have lost it.
  for (auto& [topic, r] : s->retained_) {
    // A pending topic already has its reference in control_; a second one would send the same
    // payload twice.
    if (!r.pending) {
      r.pending = true;
      s->control_.push_back(Message{topic, {}, {}, s->config_.qos, true, true});
    }
  }
}

void MqttSession::OnDisconnect(mosquitto* /*m*/, void* self, int rc,
                               const mqtt5__property* /*props*/) {
  auto* s = static_cast<MqttSession*>(self);
  std::lock_guard lock(s->mutex_);
  // Run reports a loss under the same condition on connected_, and both clear it, so whichever
  // comes first writes the line and the other stays silent.
  if (s->connected_ && !s->stopping_)
    LogLine("lost the broker connection: " + std::string(mosquitto_strerror(rc)));
  s->connected_ = false;
  // What was handed over and not confirmed is libmosquitto's to resend (QoS
  // 1 and 2) or lost with the connection (QoS 0); either way it no longer
  // counts against the window.
  s->inflight_.clear();
  s->writtenEarly_.clear();
}

void MqttSession::OnPublish(mosquitto* /*m*/, void* self, int mid, int /*rc*/,
                            const mqtt5__property* /*props*/) {
  auto* s = static_cast<MqttSession*>(self);
  std::lock_guard lock(s->mutex_);
  // A QoS 0 message can be written while mosquitto_publish_v5 is still running, before Pump knows
  // its id. Say id 7 is reported then: it goes into writtenEarly_, and Pump removes it there
  // instead of adding it to inflight_. Otherwise 7 would never leave inflight_, and 1000 such
  // messages would close the window for good.
  if (!s->inflight_.erase(mid) && s->insidePublish_)
    s->writtenEarly_.insert(mid);
}

void MqttSession::OnMessage(mosquitto* /*m*/, void* self, const mosquitto_message* message,
                            const mqtt5__property* props) {
  auto* s = static_cast<MqttSession*>(self);
  // The message belongs to the library and is valid only during the callback, so everything needed
  // later is copied.
  IncomingMessage in;
  in.topic = message->topic ? message->topic : "";
  if (message->payload && message->payloadlen > 0)
    in.payload.assign(static_cast<const char*>(message->payload),
                      static_cast<std::size_t>(message->payloadlen));
  if (props) {
    char* response = nullptr;
    // The property readers return memory allocated for the caller, who has to free it.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
      in.responseTopic = response;
      std::free(response);
    }
    void* data = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
      in.correlation.assign(static_cast<const char*>(data), length);
      std::free(data);
    }
  }
  if (message->retain)
    return;  // a retained command is an old one: never performed again
  // Called without mutex_ held, since the handler may publish an answer, which takes it.
  s->onCommand_(std::move(in));
}

// Sends until the queues are empty, the window is full or the connection is gone. Each round takes
// one message under mutex_ and releases it for the library call. A weight is taken only when
// control_ is empty.
void MqttSession::Pump() {
  while (true) {
    Message message;
    bool weight = false;
    {
      std::lock_guard lock(mutex_);
      if (!connected_ || inflight_.size() >= window_)
        return;
      if (!control_.empty()) {
        message = std::move(control_.front());
        control_.pop_front();
        if (message.retainedRef) {
          auto it = retained_.find(message.topic);
          if (it == retained_.end())
            continue;
          // Cleared before sending, so a newer payload arriving meanwhile queues its own
          // reference. The payload is copied, not moved, because OnConnect may have to send it
          // again.
          it->second.pending = false;
          message.payload = it->second.payload;
        }
      } else if (!weights_.empty()) {
        message = std::move(weights_.front());
        weights_.pop_front();
        weight = true;
      } else {
        return;
      }
    }
    mosquitto_property* props = nullptr;
    // Correlation data exists only in MQTT 5 and has a 16-bit length; a longer value is left out
    // and the message goes without it.
    if (mqtt5_ && !message.correlation.empty() && message.correlation.size() <= 65535)
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                    static_cast<std::uint16_t>(message.correlation.size()));
    int mid = 0;
    {
      std::lock_guard lock(mutex_);
      ++published_;
    }
    // OnPublish may run inside the next call and takes mutex_, so the lock is not held here. The
    // flag tells it that an unknown id belongs to this message.
    insidePublish_ = true;
    const int rc = mosquitto_publish_v5(mosq_, &mid, message.topic.c_str(),
                                        static_cast<int>(message.payload.size()),
                                        message.payload.data(), message.qos, message.retain, props);
    mosquitto_property_free_all(&props);
    std::lock_guard lock(mutex_);
    insidePublish_ = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      // A message written at once was reported from inside the call.
      if (!writtenEarly_.erase(mid))
        inflight_[mid] = weight;
      continue;
    }
    --published_;
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
      // Back to the front, to go out after the reconnection.
      if (weight) {
        weights_.push_front(std::move(message));
      } else if (message.retainedRef || message.retain) {
        // Only the reference goes back, not the old payload. If a newer one was published
        // meanwhile, its reference is already pending and nothing needs to be added.
        Retained& r = retained_[message.topic];
        if (!r.pending) {
          r.pending = true;
          control_.push_front(Message{message.topic, {}, {}, config_.qos, true, true});
        }
      } else {
        control_.push_front(std::move(message));
      }
      // Ends sending until OnConnect sets it again; otherwise the message just put back would be
      // taken and fail over and over.
      connected_ = false;
      return;
    }
    // A message the broker connection can never carry (too large, a topic
    // the library rejects): reported and left out.
    LogLine("cannot publish on " + message.topic + ": " + mosquitto_strerror(rc));
  }
}

void MqttSession::Run() {
  bool first = true;
  bool socketUp = false;
  auto retry = kFirstRetry;
  auto nextAttempt = std::chrono::steady_clock::now();
  auto nextStats = std::chrono::steady_clock::now() + config_.statsInterval;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // Waiting weights do not hold up the stop; only control messages and unconfirmed ones do,
        // until the deadline. Without a socket nothing could be sent, so the loop ends at once.
        const bool drained = control_.empty() && inflight_.empty();
        stop = drained || now >= stopDeadline_ || !socketUp;
      }
    }
    if (stop)
      break;
    if (now >= nextStats) {
      PublishStats();
      // Counted from now rather than from the missed time, so a long blocking connect is not
      // followed by a burst of statistics.
      nextStats = now + config_.statsInterval;
    }
    if (!socketUp) {
      if (now >= nextAttempt) {
        if (ConnectOnce(first)) {
          first = false;
          socketUp = true;
          retry = kFirstRetry;
        } else {
          nextAttempt = now + retry;
          // Repeated failures wait 500, 1000, 2000, 4000, 8000 and then 10000 ms each time.
          retry = std::min(retry * 2, kMaxRetry);
        }
      }
      if (!socketUp) {
        // Waits in short steps instead of for the whole retry delay, so Stop is noticed soon. The
        // read resets the counter; left readable, it would make each following poll return
        // immediately.
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, 100);
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
        continue;
      }
    }
    // Before the poll, so that mosquitto_want_write sees what was just handed over. A message
    // queued after this call has raised the eventfd, and the poll returns for it.
    Pump();
    const int sock = mosquitto_socket(mosq_);
    // POLLOUT is asked for only while output is waiting; an idle socket is nearly always writable
    // and would turn the loop into a busy one.
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, sock >= 0 ? 2 : 1, 200);
    if (ready < 0 && errno != EINTR)
      LogLine(std::string("poll: ") + std::strerror(errno));
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (sock < 0)
      rc = MOSQ_ERR_NO_CONN;
    // Errors and hang-ups go through the read as well, which lets the library find the cause and
    // return it in rc.
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
      rc = mosquitto_loop_read(mosq_, 1000);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT))
      rc = mosquitto_loop_write(mosq_, 1000);
    // Has to run regularly even without traffic, as it handles the keep-alive; the 200 ms limit of
    // the poll sees to that.
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
      socketUp = false;
      {
        std::lock_guard lock(mutex_);
        if (connected_)
          LogLine("lost the broker connection: " +
                  (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)));
        connected_ = false;
        // Ids of the lost connection must not count against the next one: with 1000 left over,
        // Pump would return at once after reconnecting.
        inflight_.clear();
        writtenEarly_.clear();
      }
      nextAttempt = std::chrono::steady_clock::now() + retry;
      retry = std::min(retry * 2, kMaxRetry);
    }
  }
  // A normal disconnect makes the broker discard the last will; the write then pushes out what is
  // still buffered.
  if (socketUp) {
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_write(mosq_, 1000);
  }
}

}  // namespace tessel::gateway
