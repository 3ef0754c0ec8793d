#pragma once
// Lets one operation at a time through, and tells a thread that asks again
// while its own operation is in progress, instead of blocking it forever.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessel::client {

class OperationGate {
 public:
  OperationGate() = default;
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Waits until no other thread is inside, then enters and returns true.
  // Returns false at once, entering nothing, when this thread is inside.
  bool Enter() {
    std::unique_lock lock(mutex_);
    if (busy_ && owner_ == std::this_thread::get_id())
      return false;
    free_.wait(lock, [this] { return !busy_; });
    busy_ = true;
    owner_ = std::this_thread::get_id();
    return true;
  }

  void Leave() noexcept {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      owner_ = std::thread::id();
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
  std::thread::id owner_;
};

}  // namespace tessel::client
