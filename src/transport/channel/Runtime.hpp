// The threads of the wire stack, shared by every channel of the process: one io_context served by
// a small I/O pool, which carries every socket operation and time-out, and a worker pool, which
// runs what may reach application code (callbacks, the faulted notification). Both start with
// the first channel and end when the last one is gone.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "transport/channel/Asio.hpp"
#include "transport/channel/Poller.hpp"

namespace tessel::transport::channel {

/// Threads serving the io_context.
inline constexpr std::size_t kIoThreads = 2;
/// Threads running callbacks and notifications.
inline constexpr std::size_t kWorkerThreads = 4;

/// Thread safety: every member may be used from any thread.
class Runtime {
 public:
  /// The runtime of the process, started if no channel holds it. thread-safe
  static std::shared_ptr<Runtime> Acquire();
  /// Threads of the runtime now alive, 0 when none is (for diagnostics and benchmarks).
  static std::size_t LiveThreads() noexcept;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops both pools and joins their threads. May run on one of them (when it drops the last
  /// channel): that thread is left to finish its task and end by itself.
  ~Runtime();

  asio::io_context& Io() noexcept;
  /// Readiness of the library's sockets, served by the I/O threads.
  Poller& Poll() noexcept;
  /// Queues `task` for a worker thread. A task that throws loses the exception. A worker that
  /// posts a task and returns to the pool at once may leave the others asleep (`wake` false):
  /// it takes the pool's next task itself.
  void Post(std::function<void()> task, bool wake = true);

 private:
  struct Core;
  Runtime();

  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace tessel::transport::channel
