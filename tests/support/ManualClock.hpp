// A clock for the channel's tests that stands still until the test advances it: a time-out
// then happens at the step the test takes, whatever the machine's load.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/channel/Clock.hpp"

namespace tessel::test {

class ManualClock final : public transport::channel::Clock {
 public:
  static std::shared_ptr<ManualClock> Make() { return std::make_shared<ManualClock>(); }

  TimePoint Now() const noexcept override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::shared_ptr<void> Watch(std::function<void()> recheck) override {
    auto entry = std::make_shared<std::function<void()>>(std::move(recheck));
    std::lock_guard lock(mutex_);
    watchers_.push_back(entry);
    return entry;
  }

  /// Moves the time on by `step` and returns once every channel on this clock has looked at
  /// its deadlines: what expired by then has failed, what did not is still waiting. Not to be
  /// called from a channel's handler.
  void Advance(std::chrono::steady_clock::duration step) {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
      for (const auto& w : watchers_) {
        if (auto f = w.lock())
          live.push_back(std::move(f));
      }
    }
    for (const auto& f : live)
      (*f)();
  }

 private:
  mutable std::mutex mutex_;
  // Far from both ends of the steady clock's range, so that deadlines never overflow.
  TimePoint now_ = TimePoint(std::chrono::hours(24));
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

}  // namespace tessel::test
