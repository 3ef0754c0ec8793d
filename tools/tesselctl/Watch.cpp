// tesselctl watch: live weights of every scale and the changes the server
// pushes. The library raises its events on its own worker threads; the
// handlers only record what arrived, and the main thread prints it, so that
// output never interleaves.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "Format.hpp"
#include "Json.hpp"
#include "Session.hpp"

namespace tessel::ctl {
namespace {

namespace Ev = api::Events;
namespace IO = api::APIServiceIOReference;

// Set by the signal handler and read by the loop in RunWatch. The handler does no more, since
// locking a mutex or notifying a condition variable is not allowed there; the loop sees the flag
// at its next turn.
std::atomic<bool> interrupted{false};

extern "C" void OnInterrupt(int /*signal*/) {
  interrupted = true;
}

// RunWatch casts the result of ParseChoice to this type, so the order must be that of kFormats.
enum class Format { Text, Csv, Jsonl };

// The time as ISO 8601 in UTC with milliseconds: 2026-12-24T16:30:00.123Z.
std::string Timestamp(std::chrono::system_clock::time_point when) {
  // 1500 ms after the epoch gives second 1 and the fraction .500. Event handlers call this on
  // worker threads, hence gmtime_r, which fills a local tm, and not gmtime with its shared one.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return buffer;
}

// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
  std::string out = "\"";
  for (const char c : text)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

constexpr const char* kCsvHeader = "time,source,event,value";

// One thing that arrived: where from ("scale 1", "io LocalIO slot 1",
// "terminal"), what ("weight", "input", "zeroed", ...), its words, and its
// own fields for JSON.
struct WatchEvent {
  std::string time;
  std::string source;
  std::string event;
  std::string text;
  Json fields = Json::object();
};

// Takes the time when the handler runs, so a notice that waits for the main thread keeps its time
// of arrival.
WatchEvent MakeEvent(std::string source, std::string event, std::string text,
                     Json fields = Json::object()) {
  return {Timestamp(std::chrono::system_clock::now()), std::move(source), std::move(event),
          std::move(text), std::move(fields)};
}

std::string FormatLine(Format format, const WatchEvent& e) {
  switch (format) {
    case Format::Csv:
      return CsvField(e.time) + "," + CsvField(e.source) + "," + CsvField(e.event) + "," +
             CsvField(e.text);
    case Format::Jsonl: {
      Json out = {{"time", e.time}, {"source", e.source}, {"event", e.event}, {"value", e.text}};
      // The event's own fields go to the top level, beside the common four; a field with the same
      // name as one of those would replace it.
      out.update(e.fields);
      // Indent -1 keeps the object on one line, which JSON Lines needs. With replace, bytes that
      // are not valid UTF-8 become U+FFFD; the default would throw out of an event handler.
      return out.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Format::Text:
      break;
  }
  return e.time + " " + e.source + ": " + e.text;
}

// What the handlers report and the main thread prints. On a terminal (text
// format only) the weights form a block of one line per scale at the bottom,
// redrawn in place, with the other notices scrolling above it; otherwise
// every weight push and notice is one line.
class WatchDisplay {
 public:
  WatchDisplay(std::vector<std::int32_t> scales, Format format, bool inPlace)
      : scales_(std::move(scales)), format_(format), inPlace_(inPlace) {}

  // thread-safe
  void Weight(std::int32_t scaleNo, WatchEvent event) {
    // In place only the newest weight of a scale is kept, so pushes that come faster than the
    // redraw replace each other. The stored text leaves out the scale number because Print adds
    // it.
    std::lock_guard lock(mutex_);
    if (inPlace_)
      weights_[scaleNo] = event.time + " " + event.text;
    else
      lines_.push_back(FormatLine(format_, event));
    Changed();
  }
  // thread-safe
  void Notice(const WatchEvent& event) {
    std::lock_guard lock(mutex_);
    lines_.push_back(FormatLine(format_, event));
    Changed();
  }
  // Records the state of a port; whether it differs from the one known
  // before (a port not known before counts as changed). thread-safe
  bool PortState(const std::string& port, const std::string& state) {
    std::lock_guard lock(mutex_);
    // try_emplace leaves a known port's entry as it is, so it->second is still the old state.
    // Nothing is marked as changed, since a state alone prints nothing; a handler that gets true
    // calls Notice.
    auto [it, added] = ports_.try_emplace(port, state);
    if (added)
      return true;
    if (it->second == state)
      return false;
    it->second = state;
    return true;
  }
  // thread-safe
  void SetCurrent(std::int32_t scaleNo) {
    std::lock_guard lock(mutex_);
    current_ = scaleNo;
    Changed();
  }
  // thread-safe: ends the watch with the given status and message.
  void End(int status, std::string message) {
    std::lock_guard lock(mutex_);
    // The first reason stays: when the server says that it is stopping and the connection then
    // fails, the message is still the first one.
    if (!ended_) {
      ended_ = true;
      endStatus_ = status;
      endMessage_ = std::move(message);
    }
    Changed();
  }

  // Main thread: waits up to the timeout for something new, then prints it.
  // Returns false once the watch has ended.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // With dirty_ as the condition, a change made before the wait began is not missed and a
    // spurious wake-up prints nothing. Print runs before ended_ is returned, so lines queued ahead
    // of End still come out.
    changed_.wait_for(lock, timeout, [&] { return dirty_; });
    Print(lock);
    return !ended_;
  }

  [[nodiscard]] int EndStatus() const {
    std::lock_guard lock(mutex_);
    return endStatus_;
  }
  [[nodiscard]] std::string EndMessage() const {
    std::lock_guard lock(mutex_);
    return endMessage_;
  }

 private:
  void Changed() {
    dirty_ = true;
    changed_.notify_one();
  }

  // Collects the output under the lock, writes it with the lock released and returns with it held
  // again, so a slow terminal or pipe does not hold up the handlers.
  void Print(std::unique_lock<std::mutex>& lock) {
    if (!dirty_)
      return;
    // Cleared before the lock is released: an event that arrives during the write sets it again
    // and is printed by the next Wait.
    dirty_ = false;
    std::deque<std::string> lines;
    lines.swap(lines_);
    std::vector<std::string> block;
    // The block has a line for each scale from the start, in the order of scales_, so its height
    // stays the same from one redraw to the next.
    if (inPlace_) {
      for (const auto no : scales_) {
        auto it = weights_.find(no);
        block.push_back(
            (no == current_ ? "* scale " : "  scale ") + std::to_string(no) + ": " +
            (it == weights_.end() ? std::string("waiting for weight data") : it->second));
      }
    }
    lock.unlock();
    std::string out;
    // Suppose that the block of two scales is on rows 5 and 6 and the cursor on row 7. The move
    // goes up to row 5, a new notice overwrites that row, and the block follows on rows 6 and 7.
    // Each line is erased before it is written, so no rest of an older one shows. At the first
    // drawing drawn_ is 0 and the cursor stays.
    if (inPlace_ && drawn_ > 0)
      out += "\x1b[" + std::to_string(drawn_) + "F";  // to the block's first line
    for (const auto& line : lines)
      out += (inPlace_ ? "\x1b[2K" : "") + line + "\n";
    if (inPlace_) {
      // A block line that wrapped would break the redraw: cut it to the width.
      winsize size{};
      const std::size_t width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
                                    ? size.ws_col - 1u
                                    : 79u;
      for (const auto& line : block)
        out += "\x1b[2K" + line.substr(0, width) + "\n";
      drawn_ = block.size();
    }
    std::cout << out << std::flush;
    // ended_ is guarded by the mutex, so the lock comes first. endStatus_ keeps its value, so a
    // reader that went away ends the watch with kExitOk.
    lock.lock();
    // The reader went away (as `tesselctl watch | head` does): end the watch,
    // so that the client still disconnects properly.
    if (!std::cout)
      ended_ = true;
  }

  const std::vector<std::int32_t> scales_;
  const Format format_;
  const bool inPlace_;
  std::size_t drawn_ = 0;  // main thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool dirty_ = false;
  std::deque<std::string> lines_;
  std::map<std::int32_t, std::string> weights_;
  std::map<std::string, std::string> ports_;  // "LocalIO 1 input 2" -> its state
  std::int32_t current_ = 0;
  bool ended_ = false;
  int endStatus_ = kExitOk;
  std::string endMessage_;
};

using DisplayPtr = std::shared_ptr<WatchDisplay>;

// The edge notes are part of the state, so the same level with and without an edge counts as two
// different states in PortState. A missing status gives "?".
std::string InputState(const std::shared_ptr<IO::InputStatus>& status) {
  std::string text = status ? api::ToString(status->ElectricalLevel()) : "?";
  if (status && status->HaveRisingEdgeEvent())
    text += " (rising edge)";
  if (status && status->HaveFallingEdgeEvent())
    text += " (falling edge)";
  return text;
}

// Input and output are named in the key because both may have a port 2 on the same slot.
std::string PortKey(const char* type, std::uint8_t slot, bool output, std::uint8_t port) {
  return std::string(type) + " " + std::to_string(slot) + (output ? " output " : " input ") +
         std::to_string(port);
}

// Reports the ports that changed. The ports' states as the server has them
// now are recorded first, so the watch shows changes only.
template <class Map>
void WatchBoards(const Map& boards, const char* type, const DisplayPtr& display,
                 std::vector<Ev::Subscription>& subscriptions) {
  for (const auto& [slot, board] : boards) {
    // A board whose status cannot be had is still subscribed to; its ports are then unknown, so
    // the first push for each is reported.
    if (const auto status = board->GetIOBoardIOStatusFromServer(); status && status->IsAvailable()) {
      if (auto inputs = status->InputStatuses())
        for (const auto& [port, input] : *inputs)
          display->PortState(PortKey(type, slot, false, port), InputState(input));
      if (auto outputs = status->OutputStatuses())
        for (const auto& [port, level] : *outputs)
          display->PortState(PortKey(type, slot, true, port), api::ToString(level));
    }
    // The handler holds a share in display but only a plain pointer to type, so type must outlive
    // the subscription; RunWatch passes string literals.
    subscriptions.push_back(board->InputPortStatusChanged.Subscribe(
        [display, type](api::IOBoard& sender, const auto& e) {
          const std::string state = InputState(e->Status());
          if (!display->PortState(PortKey(type, sender.SlotNo(), false, e->PortNo()), state))
            return;
          Json fields = {{"port", e->PortNo()},
                         {"level", e->Status() ? Json(api::ToString(e->Status()->ElectricalLevel()))
                                               : Json(nullptr)},
                         {"risingEdge", e->Status() && e->Status()->HaveRisingEdgeEvent()},
                         {"fallingEdge", e->Status() && e->Status()->HaveFallingEdgeEvent()}};
          display->Notice(MakeEvent("io " + std::string(type) + " slot " +
                                        std::to_string(sender.SlotNo()),
                                    "input", "input " + std::to_string(e->PortNo()) + " " + state,
                                    std::move(fields)));
        }));
    subscriptions.push_back(board->OutputPortStatusChanged.Subscribe(
        [display, type](api::IOBoard& sender, const auto& e) {
          const std::string state = api::ToString(e->Status());
          if (!display->PortState(PortKey(type, sender.SlotNo(), true, e->PortNo()), state))
            return;
          display->Notice(MakeEvent(
              "io " + std::string(type) + " slot " + std::to_string(sender.SlotNo()), "output",
              "output " + std::to_string(e->PortNo()) + " " + state,
              {{"port", e->PortNo()}, {"level", state}}));
        }));
  }
}

std::string ScaleSource(const api::Scale& scale) {
  return "scale " + std::to_string(scale.ScaleNumber());
}

}  // namespace

// Checks the options first, so that a wrong one is reported before the session starts or connects
// to a server. Then it subscribes to the events, asks for pushes, and prints until a signal, the
// time limit, the loss of the server or a closed stdout. subs is declared after session, so the
// subscriptions also end first when an exception leaves the function.
int RunWatch(const Invocation& inv) {
  inv.ExpectAtMost(0);
  std::optional<std::chrono::seconds> limit;
  if (auto seconds = inv.Option("seconds"))
    limit = std::chrono::seconds(ParseInt(*seconds, "--seconds", 1, 86400 * 365));
  static constexpr std::string_view kFormats[] = {"text", "csv", "jsonl"};
  Format format = inv.global.json ? Format::Jsonl : Format::Text;
  if (auto option = inv.Option("format")) {
    format = static_cast<Format>(ParseChoice(*option, "--format", kFormats));
    if (inv.global.json && format != Format::Jsonl)
      throw UsageError("watch: --json is --format jsonl; it cannot go with --format " + *option);
  }

  Session session(inv.global);
  const auto terminal = session.Terminal();
  const auto io = session.IOManager();

  std::vector<std::int32_t> scaleNos;
  if (auto scales = terminal->Scales())
    for (const auto& [no, scale] : *scales)
      scaleNos.push_back(no);
  // Shared with the handlers: one that is running while its subscription ends
  // may still use it.
  const auto display = std::make_shared<WatchDisplay>(
      scaleNos, format, format == Format::Text && ::isatty(STDOUT_FILENO) == 1);
  // endl flushes, so a reader of a pipe has the header before the first event.
  if (format == Format::Csv)
    std::cout << kCsvHeader << std::endl;
  // Done before CurrentScaleSwitched is subscribed to; afterwards, this older number could
  // overwrite a newer one from the handler.
  if (auto current = terminal->CurrentScale())
    display->SetCurrent(current->ScaleNumber());

  std::vector<Ev::Subscription> subs;
  if (auto scales = terminal->Scales()) {
    for (const auto& [no, scale] : *scales) {
      subs.push_back(scale->ScaleWeightReceived.Subscribe([display](api::Scale& s, const auto& e) {
        const auto shown = s.DisplayWeight();
        display->Weight(s.ScaleNumber(),
                        MakeEvent(ScaleSource(s), "weight", WeightDataText(shown, e->Data()),
                                  {{"scale", s.ScaleNumber()},
                                   {"displayWeight", JsonOf(shown)},
                                   {"weight", JsonOf(e->Data())}}));
      }));
      subs.push_back(scale->ScaleWeighingModeChanged.Subscribe([display](api::Scale& s,
                                                                         const auto& e) {
        display->Notice(MakeEvent(ScaleSource(s), "mode",
                                  api::ToString(e->WeighingMode()) + ", tare " +
                                      WeightText(e->TareWeight()),
                                  {{"scale", s.ScaleNumber()},
                                   {"mode", api::ToString(e->WeighingMode())},
                                   {"tareWeight", JsonOf(e->TareWeight())}}));
      }));
      subs.push_back(scale->ScaleZeroed.Subscribe([display](api::Scale& s, const auto&) {
        display->Notice(MakeEvent(ScaleSource(s), "zeroed", "zeroed", {{"scale", s.ScaleNumber()}}));
      }));
      subs.push_back(scale->ScaleUnitChanged.Subscribe([display](api::Scale& s, const auto& e) {
        display->Notice(MakeEvent(ScaleSource(s), "unit", "unit " + api::ToString(e->Unit()),
                                  {{"scale", s.ScaleNumber()}, {"unit", api::ToString(e->Unit())}}));
      }));
      subs.push_back(
          scale->ScaleSecondaryUnitChanged.Subscribe([display](api::Scale& s, const auto& e) {
            display->Notice(MakeEvent(
                ScaleSource(s), "secondary-unit", "secondary unit " + api::ToString(e->Unit()),
                {{"scale", s.ScaleNumber()}, {"unit", api::ToString(e->Unit())}}));
          }));
    }
  }
  // SetCurrent moves the star in the block, and the notice gives the change a line of its own,
  // such as "current scale 1 -> 2".
  subs.push_back(terminal->CurrentScaleSwitched.Subscribe([display](auto&, const auto& e) {
    display->SetCurrent(e->NewScaleNo());
    display->Notice(MakeEvent("terminal", "current-scale",
                              "current scale " + std::to_string(e->OldScaleNo()) + " -> " +
                                  std::to_string(e->NewScaleNo()),
                              {{"oldScale", e->OldScaleNo()}, {"newScale", e->NewScaleNo()}}));
  }));
  subs.push_back(terminal->SetupUIStatusChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice(MakeEvent("terminal", "setup-screen",
                              std::string("setup screen ") + (e->Status() ? "open" : "closed"),
                              {{"open", static_cast<bool>(e->Status())}}));
  }));
  subs.push_back(terminal->WeightWindowChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice(MakeEvent("terminal", "weight-window",
                              "weight window " + ValueText(e->WeightWindowStatus()),
                              {{"weightWindow", JsonOf(e->WeightWindowStatus())}}));
  }));
  // The port states are recorded before SetNeedIOStatus below asks for pushes, so a first push
  // that repeats them prints nothing.
  WatchBoards(*io->LocalIOBoards(), "LocalIO", display, subs);
  WatchBoards(*io->RemoteIOBoards(), "RemoteIO", display, subs);
  subs.push_back(session.PLCManager()->SettingChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice(MakeEvent("plc", "setting", "setting " + ValueText(e->Setting()),
                              {{"setting", JsonOf(e->Setting())}}));
  }));
  subs.push_back(
      session.AnalogOutputCard()->SettingChanged.Subscribe([display](auto&, const auto& e) {
        display->Notice(MakeEvent("ao", "setting", "setting " + ValueText(e->Setting()),
                                  {{"setting", JsonOf(e->Setting())}}));
      }));
  api::APIClient& client = session.Client();
  subs.push_back(client.ServerStopping.Subscribe(
      [display](auto&, const auto&) { display->End(kExitNoServer, "the server is stopping"); }));
  subs.push_back(client.ServerConnectionFailed.Subscribe([display](auto&, const auto&) {
    display->End(kExitNoServer, "the connection to the server is lost");
  }));

  // Asked for after the subscriptions, so the first push already finds its handler. The mark is
  // taken right before the call, so an older log record cannot be given as the reason of a
  // failure.
  std::size_t mark = session.Log().Mark();
  session.Check(mark, "ask for weight data", terminal->SetNeedWeightData(true), "failed");
  mark = session.Log().Mark();
  // Unlike the weight data, the IO pushes may fail to start: the watch goes on and says so in a
  // notice, which the first Wait prints.
  if (!io->SetNeedIOStatus(true)) {
    display->Notice(MakeEvent("io", "no-pushes",
                              "no IO status pushes (" + session.Log().FailureSince(mark) + ")"));
  }

  // From here on these signals only end the loop, so the code after it and the destructor of
  // session still run.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a failed write instead
  // The limit counts from here, without the time that starting and connecting took, and by a clock
  // that changes of the system time do not move.
  const auto start = std::chrono::steady_clock::now();
  // The timeout bounds how late a signal or the limit is noticed: with --seconds 5 and no events
  // the watch ends between 5.0 and about 5.1 s.
  while (display->Wait(std::chrono::milliseconds(100))) {
    if (interrupted || (limit && std::chrono::steady_clock::now() - start >= *limit))
      break;
  }
  // The subscriptions end before session disconnects, so what the client raises while it
  // disconnects finds no handler here.
  subs.clear();
  // A signal, the limit and a closed stdout leave kExitOk; only End sets another status.
  if (display->EndStatus() != kExitOk)
    throw NoServerError(display->EndMessage());
  return kExitOk;
}

}  // namespace tessel::ctl
