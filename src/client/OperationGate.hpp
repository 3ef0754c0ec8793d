#pragma once
// Lets one operation at a time through, and tells a thread that asks again
// while its own operation is in progress, instead of blocking it forever.
//
// A long operation (the re-registration after a fault, which may pause
// between attempts and wait for a server that does not answer) can be
// cancelled by an operation that waits to enter: EnterCancelling asks it to
// stop, wakes its pause and aborts the work it has in flight, then waits for
// it to leave as Enter does. The long operation pauses with
// WaitUnlessCancelled and hands out what must be aborted with Arm.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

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
    if (OwnedHere())
      return false;
    free_.wait(lock, [this] { return !busy_; });
    TakeOver();
    return true;
  }

  // As Enter, but first asks the operation inside to stop: from now until
  // this thread has entered, CancelRequested is true, pauses end at once and
  // what the operation armed is aborted (outside the gate's lock).
  bool EnterCancelling() {
    std::function<void()> abort;
    {
      std::lock_guard lock(mutex_);
      if (OwnedHere())
        return false;
      ++cancellers_;
      abort = std::exchange(armed_, nullptr);
    }
    cancel_.notify_all();
    if (abort)
      abort();
    std::unique_lock lock(mutex_);
    free_.wait(lock, [this] { return !busy_; });
    --cancellers_;
    TakeOver();
    return true;
  }

  void Leave() noexcept {
    std::function<void()> armed;  // released outside the lock
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      owner_ = std::thread::id();
      armed = std::exchange(armed_, nullptr);
    }
    free_.notify_one();
  }

  // For the thread inside: whether an operation waits to cancel it.
  [[nodiscard]] bool CancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancellers_ > 0;
  }

  // For the thread inside: waits for the duration; false when it ended early
  // because cancelling was asked for (also when it was asked before).
  bool WaitUnlessCancelled(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !cancel_.wait_for(lock, duration, [this] { return cancellers_ > 0; });
  }

  // For the thread inside: abort is what a cancelling operation calls to end
  // the work in progress (it must not block and may be called on any
  // thread). False, with nothing armed, when cancelling was already asked
  // for: the work is then not to start. Disarm when the work is done.
  bool Arm(std::function<void()> abort) {
    std::lock_guard lock(mutex_);
    if (cancellers_ > 0)
      return false;
    std::swap(armed_, abort);  // the one before is released outside the lock
    return true;
  }
  void Disarm() noexcept {
    std::function<void()> armed;
    std::lock_guard lock(mutex_);
    std::swap(armed, armed_);
  }

 private:
  bool OwnedHere() const { return busy_ && owner_ == std::this_thread::get_id(); }
  void TakeOver() {
    busy_ = true;
    owner_ = std::this_thread::get_id();
  }

  mutable std::mutex mutex_;
  std::condition_variable free_;
  std::condition_variable cancel_;
  bool busy_ = false;
  std::thread::id owner_;
  int cancellers_ = 0;  // threads in EnterCancelling that have not entered yet
  std::function<void()> armed_;
};

}  // namespace tessel::client