// The clock a channel measures its time limits with: the steady clock unless its settings give
// another one (tests give a manual clock, so that a time-out happens when the test says so).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tessel::transport::channel {

/// A source of time for a channel's deadlines. The channel still waits in real time: it arms
/// its timer for the time the clock has left until the next deadline, and looks at its
/// deadlines again whenever the clock says that it moved by itself.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  /// The time now; never goes back. thread-safe
  virtual TimePoint Now() const noexcept = 0;

  /// Registers `recheck`, which the clock calls (on the thread that moves it) each time its time
  /// moves other than with real time; the registration lasts as long as the returned handle.
  /// `recheck` returns once the channel has looked at its deadlines. A clock that only moves
  /// with real time never calls it. thread-safe
  virtual std::shared_ptr<void> Watch(std::function<void()> recheck) = 0;
};

}  // namespace tessel::transport::channel
