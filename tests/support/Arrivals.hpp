#pragma once
// Values that arrive on the library's threads (event arguments, or what a test
// takes from them), kept for a test to wait for with a deadline.
//
//   Arrivals<double> gross;
//   auto sub = scale->ScaleWeightReceived.Subscribe([&](auto&, const auto& e) { gross.Add(...); });
//   EXPECT_TRUE(gross.WaitFor([](double v) { return v == 12.5; }));

#include <chrono>
#include <condition_variable>
#include <functional>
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

  // thread-safe. Notifies under the lock: a waiter that finds the value may
  // return and destroy this object at once, so nothing may touch it after the
  // unlock.
  void Add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }

  // The first value (in arrival order) that matches pred, waiting for one up
  // to the time-out; empty when none has arrived by then.
  std::optional<T> WaitFor(const std::function<bool(const T&)>& pred,
                           std::chrono::milliseconds timeout = kDefaultTimeout) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& value : values_) {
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
  std::optional<T> WaitForAny(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return WaitFor([](const T&) { return true; }, timeout);
  }

  // Whether at least n values have arrived, waiting up to the time-out.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = kDefaultTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }

  // Every value so far, in arrival order.
  std::vector<T> All() {
    std::lock_guard lock(mutex_);
    return values_;
  }

  // Forgets what has arrived so far.
  void Clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

}  // namespace tessel::test
