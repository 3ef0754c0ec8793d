/*
 * Keeps one process-wide diagnostic sink that can be replaced while other threads log: an atomic
 * flag tells cheaply whether a sink is installed, and a mutex guards the shared pointer to it.
 */
#include "transport/channel/DebugLog.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tessel::transport::channel {
namespace {

struct SinkHolder {
  std::mutex mutex;
  std::shared_ptr<const DebugSink> sink;
  std::atomic<bool> enabled{false};
};

SinkHolder& Holder() {
  static auto* holder = new SinkHolder;  // never destroyed: usable during static destruction
  return *holder;
}

}  // namespace

void SetDebugSink(DebugSink sink) {
  auto& h = Holder();
  std::shared_ptr<const DebugSink> next;
  if (sink)
    next = std::make_shared<const DebugSink>(std::move(sink));
  std::lock_guard lock(h.mutex);
  h.sink = std::move(next);
  h.enabled.store(h.sink != nullptr, std::memory_order_release);
}

bool DebugEnabled() noexcept {
  return Holder().enabled.load(std::memory_order_acquire);
}

void DebugLog(std::string_view message) noexcept {
  auto& h = Holder();
  if (!h.enabled.load(std::memory_order_acquire))
    return;
  // This copy keeps the sink alive after the lock is released, so the sink runs unlocked and may
  // itself call SetDebugSink without a deadlock.
  std::shared_ptr<const DebugSink> sink;
  {
    std::lock_guard lock(h.mutex);
    sink = h.sink;
  }
  if (!sink)
    return;
  try {
    (*sink)(message);
  } catch (...) {
    // A diagnostic must never disturb the channel.
  }
}

}  // namespace tessel::transport::channel
