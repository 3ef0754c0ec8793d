/*
 * Starts real child processes for the tests and talks MQTT to them. The broker and the gateway
 * share one path: a configuration is written into a private temporary directory, the program is
 * started with its output appended to a log there, and it is ended by SIGTERM with SIGKILL as
 * fallback. The broker's start blocks until its port accepts connections, while the gateway's
 * returns at once, so tests wait for its messages instead. The probe fills its records from
 * libmosquitto's thread, and the test thread reads them through waits and locked copies.
 */
#include "GatewayHarness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace tessel::test {
namespace {

// Started with fork and exec rather than posix_spawn, so that the child can ask to be killed
// when the test process dies: a broker or gateway must not outlive a crashed test.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile) {
  // execv takes mutable char pointers, so the strings are copied. The array is built before the
  // fork because allocating in the child is not async-signal-safe.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork, so that the child can tell whether its parent is still the process that
  // started it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl call. If it died earlier, the
    // child already has another parent and must end by itself.
    if (::getppid() != parent)
      ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier starts: a broker that is started again writes to the
    // same log.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      ::_exit(127);
    // If the test process runs with a standard stream closed, open may return 0, 1 or 2, and
    // closing that number would close the stream just set up.
    if (in > 2)
      ::close(in);
    if (out > 2)
      ::close(out);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// SIGTERM, a wait of up to `grace`, then SIGKILL; the exit status or -1.
int Terminate(pid_t& pid, std::chrono::milliseconds grace) {
  // After a stop pid is -1, and kill with -1 would signal every process the user may signal.
  if (pid <= 0)
    return -1;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  pid_t done = 0;
  // Polls every 20 ms without blocking, so a child that ends early does not cost the whole grace
  // period. A result of 0 means it is still running.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int result = -1;
  // A child that ended by a signal has no exit status, so the result stays -1, as it does after
  // SIGKILL.
  if (done == pid && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
  } else if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The caller's variable is reset, so a destructor that runs after an explicit Stop finds nothing
  // to end.
  pid = -1;
  return result;
}

// Tries a real TCP connection to loopback and closes it at once. Success shows that something
// listens on the port, not which process it is.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so a log can be asked for before it exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Returns the first of the fixed paths that is executable. The tests skip on an empty result,
// while Broker::Start throws.
std::string MosquittoPath() {
  for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto",
                                "/usr/bin/mosquitto", "/usr/local/bin/mosquitto"})
    if (::access(candidate, X_OK) == 0)
      return candidate;
  return {};
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so the port is not reserved.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TempDir::TempDir() {
  // The process id separates test processes running at once, the counter the directories within
  // one process.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("tessel-gateway-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const auto file = path_ / name;
  {
    // The inner scope closes and flushes the stream before the path is handed to a program that
    // reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(file.c_str(), 0600);
  return file.string();
}

Broker::Broker(int port) : port_(port == 0 ? FreeLoopbackPort() : port) {
  Start();
}

Broker::~Broker() {
  Stop();
}

// The outer loop starts mosquitto again whenever it exits early, the inner one polls the port
// every 50 ms; both share one 30 s deadline.
void Broker::Start() {
  const std::string exe = MosquittoPath();
  if (exe.empty())
    throw std::runtime_error("mosquitto is not installed");
  const std::string config = dir_.Write(
      "mosquitto.conf", "listener " + std::to_string(port_) +
                            " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            "log_dest stderr\n");
  // A port just released by the broker before may still be taken for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    pid_ = Spawn({exe, "-c", config}, (dir_.Path() / "mosquitto.log").string());
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_))
        return;
      int status = 0;
      // The exited child has been reaped here and its id may be reused, so it is forgotten before
      // anything could signal it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Ended here because the constructor calls Start, and no destructor runs when a constructor
      // throws.
      Terminate(pid_, std::chrono::milliseconds(1000));
      throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " +
                               ReadFile(dir_.Path() / "mosquitto.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void Broker::Stop() {
  Terminate(pid_, std::chrono::seconds(10));
}

// Text that is not JSON gives a discarded value instead of an exception; calling value() on that
// does throw.
nlohmann::json MqttMessage::Json() const {
  return nlohmann::json::parse(payload, nullptr, false);
}

// Returns once the TCP connection stands. The subscription follows on the loop thread, so an
// unretained message published right after construction can be missed.
Probe::Probe(int port, const std::string& filter, bool mqtt5) : filter_(filter) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_)
    throw std::runtime_error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(
      mosq_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
        // Subscribing in the connect callback repeats the subscription after each reconnection,
        // which a clean session would otherwise lose.
        if (rc == 0)
          mosquitto_subscribe_v5(m, nullptr, static_cast<Probe*>(self)->filter_.c_str(), 1, 0,
                                 nullptr);
      });
  mosquitto_message_v5_callback_set(
      mosq_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
        MqttMessage message;
        message.topic = m->topic;
        if (m->payload)
          message.payload.assign(static_cast<const char*>(m->payload),
                                 static_cast<std::size_t>(m->payloadlen));
        message.retain = m->retain;
        void* data = nullptr;
        std::uint16_t length = 0;
        // The library allocates the correlation data it returns, so it is copied and then freed
        // here.
        if (props &&
            mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
          message.correlation.assign(static_cast<const char*>(data), length);
          std::free(data);
        }
        auto* probe = static_cast<Probe*>(self);
        {
          // Recorded before messages_ is told, so a message that WaitFor finds is already in
          // Messages(). The lock ends before Add, which lets a WaitFor predicate call Messages().
          std::lock_guard lock(probe->mutex_);
          probe->all_.push_back(message);
        }
        probe->messages_.Add(std::move(message));
      });
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rc = MOSQ_ERR_SUCCESS;
  while ((rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30)) != MOSQ_ERR_SUCCESS &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (rc != MOSQ_ERR_SUCCESS) {
    // The destructor does not run after a throw from the constructor, so the handle is released
    // here.
    mosquitto_destroy(mosq_);
    throw std::runtime_error("probe cannot connect to the broker: " + std::string(mosquitto_strerror(rc)));
  }
  mosquitto_loop_start(mosq_);
}

Probe::~Probe() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);  // ends after the disconnection; a forced stop cancels the thread inside a lock
  mosquitto_destroy(mosq_);
}

void Probe::Publish(const std::string& topic, const std::string& payload,
                    const std::string& responseTopic, const std::string& correlation) {
  mosquitto_property* props = nullptr;
  if (!responseTopic.empty())
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
  if (!correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<std::uint16_t>(correlation.size()));
  // Success means that the library took the message, not that the broker has acknowledged it. With
  // neither option given props stays null, as for MQTT 3.1.1.
  const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), 1, false, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("probe cannot publish on " + topic + ": " + mosquitto_strerror(rc));
}

std::optional<MqttMessage> Probe::WaitFor(const std::string& topic,
                                          const std::function<bool(const MqttMessage&)>& pred,
                                          std::chrono::milliseconds timeout) {
  // The topic is compared literally, so wildcards do not work here. The predicate sees just the
  // messages of that topic.
  return messages_.WaitFor(
      [&](const MqttMessage& m) { return m.topic == topic && (!pred || pred(m)); }, timeout);
}

std::vector<MqttMessage> Probe::Messages(const std::string& topic) const {
  // The loop thread may be appending meanwhile, so the caller gets a copy made under the lock.
  std::lock_guard lock(mutex_);
  std::vector<MqttMessage> out;
  for (const auto& m : all_)
    if (m.topic == topic)
      out.push_back(m);
  return out;
}

std::string GatewayProcess::ExePath() {
  return TESSEL_BINARY_DIR "/tools/gateway/tessel-gateway";
}

// Does not wait until the gateway is ready. A gateway that refuses its configuration shows up
// through the log or a wait that times out.
GatewayProcess::GatewayProcess(const std::string& config) {
  const std::string file = dir_.Write("gateway.toml", config);
  pid_ = Spawn({ExePath(), "--config", file, "--verbose"}, (dir_.Path() / "gateway.log").string());
}

GatewayProcess::~GatewayProcess() {
  Stop();
}

// A second call returns -1 because the first one cleared the process id.
int GatewayProcess::Stop() {
  return Terminate(pid_, std::chrono::seconds(30));
}

std::string GatewayProcess::Log() const {
  return ReadFile(dir_.Path() / "gateway.log");
}

}  // namespace tessel::test
