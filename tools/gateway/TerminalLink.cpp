/*
 * Keeps one terminal connected and translates between it and the MQTT session. After Start, a
 * thread of its own connects the client, subscribes to the library's events, publishes the initial
 * state, and then watches the connection and performs queued commands one after another. Library
 * events take another path: they arrive on library threads and go to a shared sink, which turns
 * them into JSON and enqueues them. The two sides meet in flags and a command queue under the
 * link's mutex, and in the sink's own mutex. RequestStop must come before Join, because the loop
 * ends only when it sees the stop flag.
 */
#include "TerminalLink.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>

#include "Log.hpp"
#include "tessel/tessel.hpp"

namespace tessel::gateway {

namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;
namespace Ev = api::Events;
namespace LogNs = ::Qorin::Common::Toolkit::Log;
using Clock = std::chrono::steady_clock;

namespace {

// Counts only commands still waiting in the queue. The batch that Run has already taken out for
// execution does not count against it.
constexpr std::size_t kMaxPendingCommands = 64;
// The longest sleep of Run's loop. Lost connections seen only by polling, and the weight watchdog,
// are noticed with about this delay because nothing wakes the thread for them.
constexpr std::chrono::seconds kTick{1};

// The library reports each failure it catches as one log record, on the
// thread of the call. A command's thread collects them, so that its answer
// can say why an operation failed.
thread_local std::vector<LogNs::LogRecord>* tCapture = nullptr;

// Collects the library's records for the current thread as long as the object lives. Captures may
// nest: the inner one takes the records and its destructor gives the outer one its place back, so
// they must end in reverse order on the thread that made them. Copying is deleted because tCapture
// points into the object.
class LogCapture {
 public:
  LogCapture() : previous_(tCapture) { tCapture = &records_; }
  ~LogCapture() { tCapture = previous_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The failure of the last record, or null when nothing was logged.
  [[nodiscard]] std::optional<CommandError> Failure() const {
    if (records_.empty())
      return std::nullopt;
    const auto& r = records_.back();
    // This text stands when the record carries no exception, or one that none of the handlers
    // below names. Rethrowing serves only to find the exception's type, which selects a more
    // precise error kind.
    CommandError error{"failed", r.message + (r.failureText.empty() ? "" : ": " + r.failureText)};
    try {
      if (r.failure)
        std::rethrow_exception(r.failure);
    } catch (const api::FaultException<>& fault) {
      error = {"fault", FaultName(r.failureType) + ": " + fault.Reason()};
    } catch (const api::TimeoutException& e) {
      error = {"timeout", e.what()};
    } catch (const api::CommunicationException& e) {
      error = {"communication", e.what()};
    } catch (...) {
    }
    return error;
  }

 private:
  // "FaultException<ns::ScaleNotExistExceptionFault>" -> "ScaleNotExistExceptionFault"
  static std::string FaultName(const std::string& type) {
    // A type without template arguments gives plain "fault", and so does "FaultException<void>".
    // For a nested type such as "A<n::B<C>>" the text after the first bracket is "n::B<C>>", which
    // is cut at the next bracket to "n::B" and then to "B".
    const auto open = type.find('<');
    if (open == std::string::npos)
      return "fault";
    std::string inner = type.substr(open + 1);
    inner = inner.substr(0, inner.find_first_of("<>"));
    if (const auto colon = inner.rfind("::"); colon != std::string::npos)
      inner = inner.substr(colon + 2);
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold.
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back())))
      inner.pop_back();
    return inner.empty() || inner == "void" ? "fault" : inner;
  }

  std::vector<LogNs::LogRecord>* previous_;
  std::vector<LogNs::LogRecord> records_;
};

Json WeightJson(const std::shared_ptr<W::Weight>& w) {
  if (!w)
    return nullptr;
  return {{"value", w->WeightValue()},
          {"unit", api::ToString(w->Unit())},
          {"digits", w->Digitals()},
          {"status", api::ToString(w->Status())}};
}

Json Value(const std::shared_ptr<W::Weight>& w) {
  return w ? Json(w->WeightValue()) : Json(nullptr);
}

Json PlcJson(IO::enumPLCType type, bool enabled, bool appMode, std::int32_t in, std::int32_t out) {
  return {{"type", api::ToString(type)},
          {"enabled", enabled},
          {"app_mode", appMode},
          {"input_length", in},
          {"output_length", out}};
}

Json AnalogJson(IO::enumAnalogOutputType type, bool enabled, bool appMode, double zero,
                double span) {
  return {{"type", api::ToString(type)},
          {"enabled", enabled},
          {"app_mode", appMode},
          {"zero", zero},
          {"span", span}};
}

const char* BoardTypeName(IO::enumIOBoardType type) {
  return type == IO::enumIOBoardType::LocalIO ? "LocalIO" : "RemoteIO";
}

}  // namespace

// Returns true when a LogCapture on the calling thread took the record, and false when none is
// active there, so that the caller knows the record is still its own to handle.
bool CaptureLibraryRecord(const LogNs::LogRecord& record) {
  if (!tCapture)
    return false;
  tCapture->push_back(record);
  return true;
}

// What the event handlers need: they run on library threads and may outlive
// a subscription by one event, so they hold this object, never the link.
class TerminalSink {
 public:
  // The terminal's settings are copied, but config and mqtt are kept by reference and must outlive
  // every handler that still holds the sink. A limit of 4 weights per second gives an interval of
  // 250 ms; a limit of 0 gives a zero interval, which switches the rate limit off.
  TerminalSink(const TerminalConfig& terminal, const GatewayConfig& config, MqttSession& mqtt)
      : terminal_(terminal),
        config_(config),
        mqtt_(mqtt),
        base_(config.prefix + "/" + terminal.name),
        minInterval_(config.maxWeightsPerSecond > 0
                         ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(1.0 / config.maxWeightsPerSecond))
                         : Clock::duration::zero()) {}

  const std::string& Base() const { return base_; }
  MqttSession& Mqtt() { return mqtt_; }

  // Publishes the state when it differs from the last one (a terminal that stays
  // unreachable is not reported again at every attempt).
  void State(const char* state, const std::string& reason) {
    {
      // Comparing and storing happen under one lock, so two equal reports at the same time yield
      // one message. The lock ends before publishing and logging. Both remembered strings start
      // empty, so the first state named goes out.
      std::lock_guard lock(mutex_);
      if (lastState_ == state && lastReason_ == reason)
        return;
      lastState_ = state;
      lastReason_ = reason;
    }
    Json body = {{"state", state}, {"ts", Now()}};
    if (!reason.empty())
      body["reason"] = reason;
    body["host"] = terminal_.host;
    body["port"] = terminal_.port;
    mqtt_.PublishRetained(base_ + "/state", body.dump());
    LogLine("terminal " + terminal_.name + ": " + state + (reason.empty() ? "" : " (" + reason + ")"));
  }

  void Weight(std::int32_t scaleNo, const std::shared_ptr<W::ScaleWeightData>& data) {
    const auto now = Clock::now();
    const std::string ts = Now();
    // Noted before any filter, and even for a push without data: the watchdog needs to know that
    // pushes arrive, not that they were published. A steady load under the OnChange policy would
    // otherwise look like silence.
    lastWeight_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (!data)
      return;
    const auto gross = data->GrossWeight();
    Json body = {{"ts", ts},
                 {"gross", Value(gross)},
                 {"net", Value(data->NetWeight())},
                 {"tare", Value(data->TareWeight())},
                 {"unit", gross ? Json(api::ToString(gross->Unit())) : Json(nullptr)},
                 {"digits", gross ? Json(gross->Digitals()) : Json(nullptr)},
                 {"mode", api::ToString(data->ScaleWeighingMode())},
                 {"status", api::ToString(data->ScaleStatus())},
                 {"stable", data->WeightStable()}};
    if (config_.weightPolicy == WeightPolicy::OnChange || minInterval_ != Clock::duration::zero()) {
      // The timestamp is removed from the comparison text because it would make two equal weights
      // differ.
      Json key = body;
      key.erase("ts");
      std::string text = key.dump();
      std::lock_guard lock(mutex_);
      // A scale seen for the first time gets an empty memo, whose text matches no weight and whose
      // default time skips the interval check, so its first weight is published.
      auto& memo = weights_[scaleNo];
      if (config_.weightPolicy == WeightPolicy::OnChange && memo.last == text)
        return;
      // With a 250 ms interval and a weight published at 0 ms, one at 100 ms is held back and one
      // at 250 ms passes. The memo is left alone when a weight is held back, so OnChange keeps
      // comparing with the last published weight and still sees the change at the next push.
      if (memo.time != Clock::time_point{} && now - memo.time < minInterval_)
        return;
      memo.last = std::move(text);
      memo.time = now;
    }
    mqtt_.PublishWeight(base_ + "/scale/" + std::to_string(scaleNo) + "/weight", body.dump());
  }

  Clock::time_point LastWeight() const {
    return Clock::time_point(Clock::duration(lastWeight_.load(std::memory_order_relaxed)));
  }
  // Starts the silence measurement anew, so that the time before a connection or a recovery is not
  // taken for missing weights.
  void ResetWeightClock() {
    lastWeight_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void ScaleEvent(std::int32_t scaleNo, Json body) {
    Json out = {{"ts", Now()}};
    // The event's own fields are merged over the timestamp, so a "ts" in the body would replace
    // the one set here.
    out.update(body);
    mqtt_.PublishEvent(base_ + "/scale/" + std::to_string(scaleNo) + "/event", out.dump());
  }

  void TerminalEvent(Json body) {
    Json out = {{"ts", Now()}};
    out.update(body);
    mqtt_.PublishEvent(base_ + "/event", out.dump());
  }

  // The scale's setting as the gateway keeps it: its own copy, so that the
  // unit pushes change it without racing the library's writes.
  void ScaleSetting(std::int32_t scaleNo, std::shared_ptr<W::ScaleSetting> setting) {
    if (!setting)
      return;
    // Held until the message is enqueued, so that retained settings enter the queue in the order
    // of the changes. A unit push on another thread could otherwise be overtaken by an older
    // setting. Enqueuing does not wait for the network, so the lock stays short.
    std::lock_guard lock(mutex_);
    settings_[scaleNo] = setting;
    PublishScaleSettingLocked(scaleNo, *setting);
  }
  void ScaleUnit(std::int32_t scaleNo, W::enumWeightUnit unit) {
    std::lock_guard lock(mutex_);
    auto it = settings_.find(scaleNo);
    // Unit events are subscribed before the settings are first read, so one may arrive with no
    // setting stored yet. There is nothing to update then, and the setting read afterwards is
    // published in full.
    if (it == settings_.end())
      return;
    it->second->SetCurrentUnit(unit);
    PublishScaleSettingLocked(scaleNo, *it->second);
  }

  void TerminalSettings(const std::shared_ptr<W::TerminalSetting>& setting) {
    Json body = {{"ts", Now()},
                 {"host", terminal_.host},
                 {"port", terminal_.port},
                 {"description", terminal_.description},
                 {"setting", setting ? RecordJson(*setting) : Json(nullptr)}};
    mqtt_.PublishRetained(base_ + "/settings", body.dump());
  }

  void Input(IO::enumIOBoardType type, std::uint8_t slot, std::uint8_t port,
             const std::shared_ptr<IO::InputStatus>& status) {
    if (!status)
      return;
    Json body = {{"ts", Now()},
                 {"level", api::ToString(status->ElectricalLevel())},
                 {"rising_edge", status->HaveRisingEdgeEvent()},
                 {"falling_edge", status->HaveFallingEdgeEvent()},
                 {"valid", status->IsValid()}};
    mqtt_.PublishRetained(IoTopic(type, slot, "in", port), body.dump());
  }
  void Output(IO::enumIOBoardType type, std::uint8_t slot, std::uint8_t port,
              IO::enumElectricalLevel level) {
    Json body = {{"ts", Now()}, {"level", api::ToString(level)}};
    mqtt_.PublishRetained(IoTopic(type, slot, "out", port), body.dump());
  }

  void Plc(Json setting) {
    Json body = {{"ts", Now()}, {"setting", std::move(setting)}};
    mqtt_.PublishRetained(base_ + "/plc/settings", body.dump());
  }
  void Analog(Json setting) {
    Json body = {{"ts", Now()}, {"setting", std::move(setting)}};
    mqtt_.PublishRetained(base_ + "/ao/settings", body.dump());
  }

 private:
  // The last published weight of one scale: its text without the timestamp, and when it went out.
  // A default time means that none has been published.
  struct WeightMemo {
    std::string last;
    Clock::time_point time{};
  };

  std::string IoTopic(IO::enumIOBoardType type, std::uint8_t slot, const char* dir,
                      std::uint8_t port) const {
    // Slot 1, direction "in" and port 3 of a local board give BASE/io/LocalIO/1/in/3.
    // std::to_string promotes the 8-bit numbers to int, so they appear as digits and not as
    // characters.
    return base_ + "/io/" + BoardTypeName(type) + "/" + std::to_string(slot) + "/" + dir + "/" +
           std::to_string(port);
  }

  // The caller must hold mutex_, because ScaleUnit changes the same setting object from library
  // threads while it would be serialized here.
  void PublishScaleSettingLocked(std::int32_t scaleNo, const W::ScaleSetting& setting) {
    Json body = {{"ts", Now()}, {"setting", RecordJson(setting)}};
    mqtt_.PublishRetained(base_ + "/scale/" + std::to_string(scaleNo) + "/settings", body.dump());
  }

  const TerminalConfig terminal_;
  const GatewayConfig& config_;
  MqttSession& mqtt_;
  const std::string base_;
  const Clock::duration minInterval_;
  // The steady clock's raw tick count, written on library threads and read by the link's thread.
  // Relaxed order is enough since no other data is published through it.
  std::atomic<Clock::rep> lastWeight_{0};
  // Guards the two maps and the last state and reason below; the members above are constant,
  // references or atomic.
  std::mutex mutex_;
  std::map<std::int32_t, WeightMemo> weights_;
  std::map<std::int32_t, std::shared_ptr<W::ScaleSetting>> settings_;
  std::string lastState_;
  std::string lastReason_;
};

TerminalLink::TerminalLink(const TerminalConfig& terminal, const GatewayConfig& config,
                           MqttSession& mqtt)
    : terminal_(terminal),
      config_(config),
      mqtt_(mqtt),
      sink_(std::make_shared<TerminalSink>(terminal, config, mqtt)),
      retry_(config.reconnectDelay) {
  client_ = std::make_shared<api::APIClient>(terminal.host, terminal.port);
  client_->SetRecoveryPolicy(config.recovery);
  // The binding is read from the client, changed only where the configuration gives a timeout, and
  // set back as a whole, so the other timeouts keep the library's values.
  if (config.openTimeout || config.sendTimeout || config.receiveTimeout || config.closeTimeout) {
    api::NetTcpBinding binding = client_->Binding();
    if (config.openTimeout)
      binding.OpenTimeout = *config.openTimeout;
    if (config.sendTimeout)
      binding.SendTimeout = *config.sendTimeout;
    if (config.receiveTimeout)
      binding.ReceiveTimeout = *config.receiveTimeout;
    if (config.closeTimeout)
      binding.CloseTimeout = *config.closeTimeout;
    client_->SetBinding(binding);
  }
}

// The thread works on this object's members, so it must have ended before they are destroyed. Both
// calls may be repeated without effect if the owner has already stopped the link.
TerminalLink::~TerminalLink() {
  RequestStop();
  Join();
}

// The first state is published before the thread exists, so it cannot overtake a result of the
// first attempt. A link is started once: nothing here clears stop_, and Run disposes the client
// when it ends.
void TerminalLink::Start() {
  sink_->State("disconnected", "connecting");
  // The client's own events stay subscribed for its whole life: they report
  // on every connection it makes.
  subscriptions_.clear();
  thread_ = std::thread([this] { Run(); });
}

void TerminalLink::RequestStop() {
  {
    // The flag is set under the mutex so that Run cannot check its condition, miss the change and
    // then fall asleep after the notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void TerminalLink::Join() {
  if (thread_.joinable())
    thread_.join();
}

// False means that the command was not taken and that no answer to it will come from here, so the
// caller has to give one. An accepted command is answered later by Perform, or by Run when it
// stops. Because stop_ is tested under the queue's lock, nothing can enter after Run's final
// emptying.
bool TerminalLink::Submit(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || commands_.size() >= kMaxPendingCommands)
      return false;
    commands_.push_back(std::move(command));
  }
  wake_.notify_all();
  return true;
}

void TerminalLink::Run() {
  auto weak = std::weak_ptr<TerminalSink>(sink_);
  std::vector<Ev::Subscription> clientEvents;
  // The client's handlers only raise a flag and wake the loop. Detaching and reconnecting stay on
  // the link's thread, so attached_, retry_ and the subscriptions need no lock.
  clientEvents.push_back(client_->ServerConnectionFailed.Subscribe([this](auto&, const auto&) {
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
    }
    wake_.notify_all();
  }));
  clientEvents.push_back(client_->ServerStopping.Subscribe([this](auto&, const auto&) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }));
  nextAttempt_ = Clock::now();
  while (true) {
    std::deque<Command> commands;
    {
      std::unique_lock lock(mutex_);
      auto until = Clock::now() + kTick;
      // While detached, the sleep ends at the next attempt if that is sooner than a tick: with 200
      // ms left the thread waits 200 ms, not a second. A time already past makes the wait return
      // at once.
      if (!attached_)
        until = std::min(until, nextAttempt_);
      wake_.wait_until(lock, until, [&] { return stop_ || !commands_.empty() || lost_ || stopping_; });
      // Leaves before the swap, so that commands accepted but not yet begun stay in the queue for
      // the answers after the loop.
      if (stop_)
        break;
      commands.swap(commands_);
    }
    // The order matters: a loss is dealt with first, then a due connection attempt is made, and
    // only then do the commands run, so that they meet the current connection. None of this holds
    // the mutex, so Submit does not wait for a slow terminal.
    Supervise();
    if (!attached_ && Clock::now() >= nextAttempt_)
      TryConnect();
    for (const auto& command : commands)
      Perform(command);
  }
  // The commands still waiting get their answer.
  std::deque<Command> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(commands_);
  }
  for (const auto& command : left) {
    const CommandError error{"not-connected", "the gateway is stopping"};
    mqtt_.PublishAnswer(command.replyTopic,
                        AnswerPayload(command.name, command.id, false, nullptr, &error),
                        command.correlation);
  }
  // Subscriptions are released before the client is disposed, and the stopped state goes out last
  // so that it is the one retained for this terminal.
  Detach();
  clientEvents.clear();
  client_->Dispose();
  sink_->State("disconnected", "gateway stopped");
}

void TerminalLink::TryConnect() {
  bool connected = false;
  std::string why;
  {
    LogCapture capture;
    try {
      connected = client_->ConnectToServer(terminal_.description);
    } catch (const std::exception& e) {
      why = e.what();
    }
    // An exception's text takes precedence. Without one, the last record that the library logged
    // on this thread supplies the reason, and if there is none either, a general text is used.
    if (!connected && why.empty()) {
      if (auto failure = capture.Failure())
        why = failure->text;
    }
  }
  {
    // Drops flags left by the previous connection or raised during this attempt. The next
    // Supervise would otherwise take them for a loss of the new connection and detach it at once.
    std::lock_guard lock(mutex_);
    lost_ = false;
    stopping_ = false;
  }
  if (!connected) {
    sink_->State("disconnected", why.empty() ? "cannot connect" : why);
    nextAttempt_ = Clock::now() + retry_;
    // The pause just used is doubled for the next failure. Starting from 1 s with a MaxDelay of 10
    // s, the pauses are 1, 2, 4, 8, 10 and 10 s. The inner maximum keeps a MaxDelay below the
    // configured reconnect delay from shortening the pause.
    retry_ = std::min(retry_ * 2, std::max(config_.recovery.MaxDelay, config_.reconnectDelay));
    return;
  }
  retry_ = config_.reconnectDelay;
  Attach();
}

// Subscribes first and reads the current values afterwards, so that a change in between arrives as
// an event instead of being missed. The handlers hold the sink and not the link. Old subscriptions
// are cleared first, since keeping them would deliver events twice.
void TerminalLink::Attach() {
  const auto terminal = client_->Terminal();
  const auto io = client_->IOManager();
  const auto plc = client_->PLCManager();
  const auto ao = client_->AnalogOutputCard();
  const auto sink = sink_;
  subscriptions_.clear();
  if (terminal) {
    if (auto scales = terminal->Scales()) {
      for (const auto& [no, scale] : *scales) {
        subscriptions_.push_back(scale->ScaleWeightReceived.Subscribe(
            [sink](api::Scale& s, const auto& e) { sink->Weight(s.ScaleNumber(), e->Data()); }));
        subscriptions_.push_back(
            scale->ScaleWeighingModeChanged.Subscribe([sink](api::Scale& s, const auto& e) {
              sink->ScaleEvent(s.ScaleNumber(), {{"event", "mode"},
                                                 {"mode", api::ToString(e->WeighingMode())},
                                                 {"tare", WeightJson(e->TareWeight())}});
            }));
        subscriptions_.push_back(scale->ScaleZeroed.Subscribe([sink](api::Scale& s, const auto&) {
          sink->ScaleEvent(s.ScaleNumber(), {{"event", "zeroed"}});
        }));
        subscriptions_.push_back(
            scale->ScaleUnitChanged.Subscribe([sink](api::Scale& s, const auto& e) {
              sink->ScaleEvent(s.ScaleNumber(),
                               {{"event", "unit"}, {"unit", api::ToString(e->Unit())}});
              // The event above tells of the change once; this call also brings the retained
              // settings up to date for later subscribers.
              sink->ScaleUnit(s.ScaleNumber(), e->Unit());
            }));
        subscriptions_.push_back(
            scale->ScaleSecondaryUnitChanged.Subscribe([sink](api::Scale& s, const auto& e) {
              sink->ScaleEvent(s.ScaleNumber(),
                               {{"event", "secondary-unit"}, {"unit", api::ToString(e->Unit())}});
            }));
      }
    }
    // The handler is attached to the terminal itself, so a strong pointer in it could keep the
    // terminal alive through its own subscription. If the terminal is already gone, the event is
    // still published but the settings are not.
    std::weak_ptr<api::Terminal> weakTerminal = terminal;
    subscriptions_.push_back(
        terminal->CurrentScaleSwitched.Subscribe([sink, weakTerminal](auto&, const auto& e) {
          sink->TerminalEvent(
              {{"event", "scale-switched"}, {"old", e->OldScaleNo()}, {"new", e->NewScaleNo()}});
          if (auto t = weakTerminal.lock())
            sink->TerminalSettings(t->TerminalSetting());
        }));
    subscriptions_.push_back(terminal->SetupUIStatusChanged.Subscribe([sink](auto&, const auto& e) {
      sink->TerminalEvent({{"event", "setup-ui"}, {"open", e->Status()}});
    }));
    subscriptions_.push_back(terminal->WeightWindowChanged.Subscribe([sink](auto&, const auto& e) {
      sink->TerminalEvent({{"event", "weight-window"}, {"window", ToJson(e->WeightWindowStatus())}});
    }));
  }
  if (io) {
    // The board's kind comes from the list it was found in and is copied into each handler,
    // because it is part of the topic. The lambda itself captures by reference and is used only
    // within this method.
    auto watch = [&](const auto& boards, IO::enumIOBoardType type) {
      if (!boards)
        return;
      for (const auto& [slot, board] : *boards) {
        subscriptions_.push_back(
            board->InputPortStatusChanged.Subscribe([sink, type](api::IOBoard& b, const auto& e) {
              sink->Input(type, b.SlotNo(), e->PortNo(), e->Status());
            }));
        subscriptions_.push_back(
            board->OutputPortStatusChanged.Subscribe([sink, type](api::IOBoard& b, const auto& e) {
              sink->Output(type, b.SlotNo(), e->PortNo(), e->Status());
            }));
      }
    };
    watch(io->LocalIOBoards(), IO::enumIOBoardType::LocalIO);
    watch(io->RemoteIOBoards(), IO::enumIOBoardType::RemoteIO);
  }
  if (plc) {
    subscriptions_.push_back(plc->SettingChanged.Subscribe([sink](auto&, const auto& e) {
      if (const auto& s = e->Setting())
        sink->Plc(PlcJson(s->PLCType(), s->IsEnabled(), s->IsAppModeEnabled(),
                          s->InputCyclicLength(), s->OutputCyclicLength()));
    }));
  }
  if (ao) {
    subscriptions_.push_back(ao->SettingChanged.Subscribe([sink](auto&, const auto& e) {
      if (const auto& s = e->Setting())
        sink->Analog(AnalogJson(s->OutputType(), s->IsEnabled(), s->IsAppModeEnabled(),
                                s->ZeroValue(), s->SpanValue()));
    }));
  }
  attached_ = true;
  libraryConnected_ = true;
  // The initial values are queued before the "connected" state, so a subscriber that waits for
  // that state finds the retained topics already on their way.
  PublishInitial();
  sink_->State("connected", "");
}

// Runs after a new connection and again after the library has recovered one. It reads the settings
// and levels anew and asks for the pushes. Objects the client does not offer are skipped, and
// their retained topics stay as they were.
void TerminalLink::PublishInitial() {
  LogCapture capture;  // failures here are reported by what is missing
  if (const auto terminal = client_->Terminal()) {
    sink_->TerminalSettings(terminal->TerminalSetting());
    if (auto scales = terminal->Scales())
      for (const auto& [no, scale] : *scales)
        sink_->ScaleSetting(no, scale->GetScaleSetting());
    // The silence clock and the watchdog's earliest time are set before the pushes are asked for,
    // which gives the terminal a full watchdog period to deliver its first weight.
    sink_->ResetWeightClock();
    nextWatchdog_ = Clock::now() + config_.weightWatchdog;
    if (!terminal->SetNeedWeightData(true))
      LogLine("terminal " + terminal_.name + ": cannot ask for weight pushes");
  }
  if (const auto io = client_->IOManager()) {
    auto publish = [&](const auto& boards, IO::enumIOBoardType type) {
      if (!boards)
        return;
      for (const auto& [slot, board] : *boards) {
        const auto status = board->GetIOBoardIOStatusFromServer();
        // One board that cannot be read does not stop the others; its levels are left out and
        // later events can still supply them.
        if (!status)
          continue;
        if (const auto inputs = status->InputStatuses())
          for (const auto& [port, input] : *inputs)
            sink_->Input(type, slot, port, input);
        if (const auto outputs = status->OutputStatuses())
          for (const auto& [port, level] : *outputs)
            sink_->Output(type, slot, port, level);
      }
    };
    publish(io->LocalIOBoards(), IO::enumIOBoardType::LocalIO);
    publish(io->RemoteIOBoards(), IO::enumIOBoardType::RemoteIO);
    if (!io->SetNeedIOStatus(true))
      LogLine("terminal " + terminal_.name + ": cannot ask for IO status pushes");
  }
  if (const auto plc = client_->PLCManager()) {
    if (const auto card = plc->PLCCard())
      sink_->Plc(PlcJson(card->PLCType(), card->IsEnabled(), card->IsAppModeEnabled(),
                         card->InputCyclicLength(), card->OutputCyclicLength()));
  }
  if (const auto ao = client_->AnalogOutputCard())
    sink_->Analog(AnalogJson(ao->OutputType(), ao->IsEnabled(), ao->IsAppModeEnabled(),
                             ao->ZeroValue(), ao->SpanValue()));
}

// Works on the link's side only and leaves the client undisposed, so it can connect again. With
// attached_ false, Run makes connection attempts and Perform refuses commands.
void TerminalLink::Detach() {
  subscriptions_.clear();
  attached_ = false;
}

void TerminalLink::Supervise() {
  bool lost = false;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    // Reading and clearing in one step under the lock means that each report is handled once and
    // that one arriving later is kept for the next round.
    lost = std::exchange(lost_, false);
    stopping = std::exchange(stopping_, false);
  }
  // Tested before the loss: when both flags were raised, only "stopping" is published, because
  // both have been cleared above.
  if (stopping && attached_) {
    Detach();
    sink_->State("stopping", "the terminal announced that it stops");
    nextAttempt_ = Clock::now() + retry_;
    return;
  }
  if (lost && attached_) {
    Detach();
    sink_->State("disconnected", "the connection is lost and could not be recovered");
    nextAttempt_ = Clock::now() + retry_;
    return;
  }
  if (!attached_)
    return;
  const bool connected = client_->IsConnected();
  // The library is still recovering on its own, so the subscriptions stay and only the state
  // changes. Comparing with libraryConnected_ makes each change act once and not at every tick.
  // Once the connection is back, PublishInitial is enough and no new Attach is needed.
  if (!connected && libraryConnected_) {
    libraryConnected_ = false;
    sink_->State("disconnected", "recovering");
  } else if (connected && !libraryConnected_) {
    // A new registration: the pushes must be asked for again.
    libraryConnected_ = true;
    PublishInitial();
    sink_->State("connected", "");
  }
  const auto now = Clock::now();
  // Both times must have passed. With a 10 s watchdog and no weights since 0 s, a check at 10.5 s
  // asks again and the next request comes no earlier than 20.5 s, not at every tick. A watchdog of
  // zero disables this.
  if (connected && config_.weightWatchdog.count() > 0 && now >= nextWatchdog_ &&
      now - sink_->LastWeight() > config_.weightWatchdog) {
    // No weights for a while: a registration the terminal renewed on its
    // side, or one recovered without the gateway seeing the gap, has no
    // push requests. Asking again is harmless.
    nextWatchdog_ = now + config_.weightWatchdog;
    LogCapture capture;
    if (const auto terminal = client_->Terminal())
      terminal->SetNeedWeightData(true);
    if (const auto io = client_->IOManager())
      io->SetNeedIOStatus(true);
  }
}

// Each path gives exactly one answer: the refusal at the top, a fail that returns, the catch, or
// the last line. The arguments must already fit the command's kind, with its required keys present
// and any unit a known name, since they are used here without a further check.
void TerminalLink::Perform(const Command& command) {
  auto answer = [&](bool ok, const Json& result, const CommandError* error) {
    mqtt_.PublishAnswer(command.replyTopic, AnswerPayload(command.name, command.id, ok, result, error),
                        command.correlation);
  };
  // Commands are not held back until a recovery completes; the sender is told at once and can
  // decide whether to repeat them.
  if (!attached_ || !client_->IsConnected()) {
    const CommandError error{"not-connected", "the terminal is not connected"};
    answer(false, nullptr, &error);
    return;
  }
  const Json& a = command.args;
  auto fail = [&](const char* kind, const std::string& text) {
    const CommandError error{kind, text};
    answer(false, nullptr, &error);
  };
  // Must exist before the first library call below, so that the final answer can quote the failure
  // the library logged on this thread.
  LogCapture capture;
  Json result;
  bool ok = false;
  try {
    const auto terminal = client_->Terminal();
    auto scale = [&]() -> std::shared_ptr<api::Scale> {
      if (!terminal)
        return nullptr;
      // Without a scale number the command goes to the terminal's current scale, as it is when the
      // command runs and not when it was submitted.
      return a.contains("scale") ? terminal->Scale(a["scale"].get<std::int32_t>())
                                 : terminal->CurrentScale();
    };
    auto board = [&]() -> std::shared_ptr<api::IOBoard> {
      const auto io = client_->IOManager();
      if (!io)
        return nullptr;
      const auto slot = a["slot"].get<std::uint8_t>();
      if (a["type"].get<std::string>() == "LocalIO")
        return io->LocalIOBoard(slot);
      return io->RemoteIOBoard(slot);
    };
    switch (command.kind) {
      case CommandKind::Tare:
      case CommandKind::KeypadTare:
      case CommandKind::ClearTare:
      case CommandKind::Zero:
      case CommandKind::SwitchUnit: {
        const auto s = scale();
        if (!s)
          return fail("not-found", "no such scale");
        if (command.kind == CommandKind::Tare) {
          const auto r = s->TareScale();
          result = api::ToString(r);
          ok = r == W::enumTareResult::TARE_SUCCESS;
        } else if (command.kind == CommandKind::KeypadTare) {
          auto weight = std::make_shared<W::Weight>();
          weight->SetWeightValue(a["weight"].get<double>());
          W::enumWeightUnit unit = W::enumWeightUnit::kilograms;
          std::uint8_t digits = 3;
          // Unit and digits are settled separately: the command's value first, then that of the
          // current gross weight, and kilograms with 3 digits only if there is none. With a gross
          // weight in grams with 1 digit and a command naming only kilograms, the tare is sent in
          // kilograms with 1 digit.
          if (const auto gross = s->GrossWeight()) {
            unit = gross->Unit();
            digits = gross->Digitals();
          }
          if (a.contains("unit"))
            unit = *api::EnumFromName<W::enumWeightUnit>(a["unit"].get<std::string>());
          if (a.contains("digits"))
            digits = a["digits"].get<std::uint8_t>();
          weight->SetUnit(unit);
          weight->SetDigitals(digits);
          weight->SetStatus(W::enumWeightStatus::VALID_WEIGHT);
          const auto r = s->TareScale(weight);
          result = api::ToString(r);
          ok = r == W::enumTareResult::TARE_SUCCESS;
        } else if (command.kind == CommandKind::ClearTare) {
          const auto r = s->ClearTare();
          result = api::ToString(r);
          ok = r == W::enumTareResult::TARE_SUCCESS;
        } else if (command.kind == CommandKind::Zero) {
          const auto r = s->ZeroScale();
          result = api::ToString(r);
          ok = r == W::enumZeroResult::ZERO_SUCCESS;
        } else {
          const auto r = a.contains("unit")
                             ? s->SwitchUnit(*api::EnumFromName<W::enumWeightUnit>(
                                   a["unit"].get<std::string>()))
                             : s->SwitchUnit();
          result = api::ToString(r);
          ok = r == W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS;
        }
        break;
      }
      case CommandKind::SwitchScale: {
        if (!terminal)
          return fail("not-found", "no terminal object");
        const auto r = terminal->SwitchCurrentScale(a["scale"].get<std::int32_t>());
        result = api::ToString(r);
        ok = r == W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS;
        break;
      }
      case CommandKind::SetOutput:
      case CommandKind::ResetEdge: {
        const auto b = board();
        if (!b)
          return fail("not-found", "no such IO board");
        const auto port = a["port"].get<std::uint8_t>();
        if (command.kind == CommandKind::SetOutput) {
          ok = b->SetOutputStatusToServer(port, a["level"].get<std::string>() == "High"
                                                    ? IO::enumElectricalLevel::High
                                                    : IO::enumElectricalLevel::Low);
        } else {
          ok = a["edge"].get<std::string>() == "rising" ? b->ResetRisingEdgeEvent(port)
                                                         : b->ResetFallingEdgeEvent(port);
        }
        result = ok;
        break;
      }
      case CommandKind::PlcOutput: {
        const auto plc = client_->PLCManager();
        const auto card = plc ? plc->PLCCard() : nullptr;
        if (!card)
          return fail("not-found", "no PLC card");
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        std::string digits;
        for (const char c : a["data"].get<std::string>())
          if (c != ' ')
            digits += c;
        // Spaces are gone by now, so "0A FF" has become "0AFF" and gives the bytes 10 and 255. The
        // bound i + 1 admits complete pairs only, and empty data gives an empty vector. Text that
        // std::stoul cannot parse throws, and the catch below answers "failed".
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
          bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        const auto r = card->CyclicOutputData(bytes);
        result = api::ToString(r);
        ok = r == IO::enumPLCOperationResult::PLC_SUCCESSFULLY;
        break;
      }
      case CommandKind::AnalogOutput: {
        const auto card = client_->AnalogOutputCard();
        if (!card)
          return fail("not-found", "no analog output card");
        ok = card->SetOutputValue(a["value"].get<double>());
        result = ok;
        break;
      }
    }
  } catch (const std::exception& e) {
    return fail("failed", e.what());
  }
  const auto failure = capture.Failure();
  // A record logged during a successful operation is not reported. When the operation was refused
  // without any record, the error stays null and the result alone, such as the name of the tare
  // result, tells why.
  answer(ok, result, ok ? nullptr : (failure ? &*failure : nullptr));
}

}  // namespace tessel::gateway
