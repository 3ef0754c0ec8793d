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
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "Format.hpp"
#include "Session.hpp"

namespace tessel::ctl {
namespace {

namespace Ev = api::Events;

std::atomic<bool> interrupted{false};

extern "C" void OnInterrupt(int /*signal*/) {
  interrupted = true;
}

// What the handlers report and the main thread prints. On a terminal the
// weights form a block of one line per scale at the bottom, redrawn in place,
// with the other notices scrolling above it; otherwise every weight push and
// notice is one plain line.
class WatchDisplay {
 public:
  WatchDisplay(std::vector<std::int32_t> scales, bool inPlace)
      : scales_(std::move(scales)), inPlace_(inPlace) {}

  // thread-safe
  void Weight(std::int32_t scaleNo, std::string text) {
    std::lock_guard lock(mutex_);
    if (inPlace_)
      weights_[scaleNo] = std::move(text);
    else
      lines_.push_back("scale " + std::to_string(scaleNo) + ": " + std::move(text));
    Changed();
  }
  // thread-safe
  void Notice(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    Changed();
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

  void Print(std::unique_lock<std::mutex>& lock) {
    if (!dirty_)
      return;
    dirty_ = false;
    std::deque<std::string> lines;
    lines.swap(lines_);
    std::vector<std::string> block;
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
    if (inPlace_ && drawn_ > 0)
      out += "\x1b[" + std::to_string(drawn_) + "F";  // to the block's first line
    for (const auto& line : lines)
      out += (inPlace_ ? "\x1b[2K" : "") + line + "\n";
    // A block line that wrapped would break the redraw: cut it to the width.
    winsize size{};
    const std::size_t width =
        ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 79u;
    for (const auto& line : block)
      out += "\x1b[2K" + line.substr(0, width) + "\n";
    drawn_ = block.size();
    std::cout << out << std::flush;
    lock.lock();
    // The reader went away (as `tesselctl watch | head` does): end the watch,
    // so that the client still disconnects properly.
    if (!std::cout)
      ended_ = true;
  }

  const std::vector<std::int32_t> scales_;
  const bool inPlace_;
  std::size_t drawn_ = 0;  // main thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool dirty_ = false;
  std::deque<std::string> lines_;
  std::map<std::int32_t, std::string> weights_;
  std::int32_t current_ = 0;
  bool ended_ = false;
  int endStatus_ = kExitOk;
  std::string endMessage_;
};

std::string SlotName(const api::IOBoard& board, const char* type) {
  return std::string("io ") + type + " slot " + std::to_string(board.SlotNo());
}

using DisplayPtr = std::shared_ptr<WatchDisplay>;

template <class Map>
void WatchBoards(const Map& boards, const char* type, const DisplayPtr& display,
                 std::vector<Ev::Subscription>& subscriptions) {
  for (const auto& [slot, board] : boards) {
    subscriptions.push_back(board->InputPortStatusChanged.Subscribe(
        [display, type](api::IOBoard& sender, const auto& e) {
          std::string text = e->Status() ? api::ToString(e->Status()->ElectricalLevel()) : "?";
          if (e->Status() && e->Status()->HaveRisingEdgeEvent())
            text += " (rising edge)";
          if (e->Status() && e->Status()->HaveFallingEdgeEvent())
            text += " (falling edge)";
          display->Notice(SlotName(sender, type) + ": input " + std::to_string(e->PortNo()) + " " +
                          text);
        }));
    subscriptions.push_back(board->OutputPortStatusChanged.Subscribe(
        [display, type](api::IOBoard& sender, const auto& e) {
          display->Notice(SlotName(sender, type) + ": output " + std::to_string(e->PortNo()) + " " +
                          api::ToString(e->Status()));
        }));
  }
}

}  // namespace

int RunWatch(const Invocation& inv) {
  inv.ExpectAtMost(0);
  std::optional<std::chrono::seconds> limit;
  if (auto seconds = inv.Option("seconds"))
    limit = std::chrono::seconds(ParseInt(*seconds, "--seconds", 1, 86400 * 365));

  Session session(inv.global);
  const auto terminal = session.Terminal();
  const auto io = session.IOManager();

  std::vector<std::int32_t> scaleNos;
  if (auto scales = terminal->Scales())
    for (const auto& [no, scale] : *scales)
      scaleNos.push_back(no);
  // Shared with the handlers: one that is running while its subscription ends
  // may still use it.
  const auto display = std::make_shared<WatchDisplay>(scaleNos, ::isatty(STDOUT_FILENO) == 1);
  if (auto current = terminal->CurrentScale())
    display->SetCurrent(current->ScaleNumber());

  std::vector<Ev::Subscription> subs;
  if (auto scales = terminal->Scales()) {
    for (const auto& [no, scale] : *scales) {
      subs.push_back(scale->ScaleWeightReceived.Subscribe([display](api::Scale& s, const auto& e) {
        display->Weight(s.ScaleNumber(), WeightDataText(s.DisplayWeight(), e->Data()));
      }));
      subs.push_back(scale->ScaleWeighingModeChanged.Subscribe([display](api::Scale& s,
                                                                         const auto& e) {
        display->Notice("scale " + std::to_string(s.ScaleNumber()) + ": " +
                        api::ToString(e->WeighingMode()) + ", tare " + WeightText(e->TareWeight()));
      }));
      subs.push_back(scale->ScaleZeroed.Subscribe([display](api::Scale& s, const auto&) {
        display->Notice("scale " + std::to_string(s.ScaleNumber()) + ": zeroed");
      }));
      subs.push_back(scale->ScaleUnitChanged.Subscribe([display](api::Scale& s, const auto& e) {
        display->Notice("scale " + std::to_string(s.ScaleNumber()) + ": unit " +
                        api::ToString(e->Unit()));
      }));
      subs.push_back(
          scale->ScaleSecondaryUnitChanged.Subscribe([display](api::Scale& s, const auto& e) {
            display->Notice("scale " + std::to_string(s.ScaleNumber()) + ": secondary unit " +
                            api::ToString(e->Unit()));
          }));
    }
  }
  subs.push_back(terminal->CurrentScaleSwitched.Subscribe([display](auto&, const auto& e) {
    display->SetCurrent(e->NewScaleNo());
    display->Notice("terminal: current scale " + std::to_string(e->OldScaleNo()) + " -> " +
                    std::to_string(e->NewScaleNo()));
  }));
  subs.push_back(terminal->SetupUIStatusChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice(std::string("terminal: setup screen ") + (e->Status() ? "open" : "closed"));
  }));
  subs.push_back(terminal->WeightWindowChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice("terminal: weight window " + ValueText(e->WeightWindowStatus()));
  }));
  WatchBoards(*io->LocalIOBoards(), "LocalIO", display, subs);
  WatchBoards(*io->RemoteIOBoards(), "RemoteIO", display, subs);
  subs.push_back(session.PLCManager()->SettingChanged.Subscribe([display](auto&, const auto& e) {
    display->Notice("plc: setting " + ValueText(e->Setting()));
  }));
  subs.push_back(
      session.AnalogOutputCard()->SettingChanged.Subscribe([display](auto&, const auto& e) {
        display->Notice("ao: setting " + ValueText(e->Setting()));
      }));
  api::APIClient& client = session.Client();
  subs.push_back(client.ServerStopping.Subscribe(
      [display](auto&, const auto&) { display->End(kExitNoServer, "the server is stopping"); }));
  subs.push_back(client.ServerConnectionFailed.Subscribe([display](auto&, const auto&) {
    display->End(kExitNoServer, "the connection to the server is lost");
  }));

  std::size_t mark = session.Log().Mark();
  session.Check(mark, "ask for weight data", terminal->SetNeedWeightData(true), "failed");
  mark = session.Log().Mark();
  if (!io->SetNeedIOStatus(true))
    display->Notice("io: no IO status pushes (" + session.Log().FailureSince(mark) + ")");

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a failed write instead
  const auto start = std::chrono::steady_clock::now();
  while (display->Wait(std::chrono::milliseconds(100))) {
    if (interrupted || (limit && std::chrono::steady_clock::now() - start >= *limit))
      break;
  }
  subs.clear();
  if (display->EndStatus() != kExitOk)
    throw NoServerError(display->EndMessage());
  return kExitOk;
}

}  // namespace tessel::ctl
