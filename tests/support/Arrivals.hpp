#pragma once
// Values that arrive on the library's threads (event arguments, or what a test
// takes from them), kept for a test to wait for with a deadline.
//
//   Arrivals<double> gross;
//   auto sub = scale->ScaleWeightReceived.Subscribe(
//       [gross](auto&, const auto& e) { gross.Add(...); });
//   EXPECT_TRUE(gross.WaitFor([](double v) { return v == 12.5; }));
//
// Copies share one record of arrivals. A handler captures its own copy, by
// value: a handler removed while its event is being raised may still run once,
// after the test's scope is gone, and then it adds to a record it keeps alive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessel::test {

template <class T>
class Arrivals {
 public:
  // How long WaitFor waits unless told otherwise: long enough for a loaded
  // machine, and a wait that ends early costs nothing.
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // thread-safe.
  void Add(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->values.push_back(std::move(value));
    state_->changed.notify_all();
  }

  // The first value (in arrival order) that matches pred, waiting for one up
  // to the time-out; empty when none has arrived by then.
  std::optional<T> WaitFor(const std::function<bool(const T&)>& pred,
                           std::chrono::milliseconds timeout = kDefaultTimeout) const {
    std::unique_lock lock(state_->mutex);
    std::optional<T> found;
    state_->changed.wait_for(lock, timeout, [&] {
      for (const auto& value : state_->values) {
        if (pred(value)) {
          found = value;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first value to arrive, waiting for one up to the time-out.
  std::optional<T> WaitForAny(std::chrono::milliseconds timeout = kDefaultTimeout) const {
    return WaitFor([](const T&) { return true; }, timeout);
  }

  // Whether at least n values have arrived, waiting up to the time-out.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = kDefaultTimeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->values.size() >= n; });
  }

  // Every value so far, in arrival order.
  std::vector<T> All() const {
    std::lock_guard lock(state_->mutex);
    return state_->values;
  }

  // Forgets what has arrived so far.
  void Clear() const {
    std::lock_guard lock(state_->mutex);
    state_->values.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> values;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessel::test
