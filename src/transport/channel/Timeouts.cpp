/*
 * Holds one process-wide Timeouts value under a mutex; readers get a copy, so a later change does
 * not reach limits already taken, and a half-written set is never seen.
 */
#include "transport/channel/Timeouts.hpp"

#include <mutex>

namespace tessel::transport::channel {
namespace {

struct DefaultTimeoutsHolder {
  std::mutex mutex;
  Timeouts timeouts;
};

DefaultTimeoutsHolder& TheDefaultTimeouts() {
  static auto* holder = new DefaultTimeoutsHolder;  // never destroyed
  return *holder;
}

}  // namespace

Timeouts DefaultTimeouts() noexcept {
  auto& h = TheDefaultTimeouts();
  std::lock_guard lock(h.mutex);
  return h.timeouts;
}

void SetDefaultTimeouts(const Timeouts& timeouts) noexcept {
  auto& h = TheDefaultTimeouts();
  std::lock_guard lock(h.mutex);
  h.timeouts = timeouts;
}

}  // namespace tessel::transport::channel
