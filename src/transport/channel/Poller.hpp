// Readiness of the library's sockets, watched by one epoll set of the Runtime whose own
// descriptor the I/O threads wait on. A socket is armed (one-shot) only while its strand waits
// for it, so that bytes that a caller reads itself wake no I/O thread. Asio's reactor, by
// contrast, watches every socket it opens for input all the time (edge-triggered), and every
// reply that a waiting caller reads would also wake an I/O thread for nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "transport/channel/Asio.hpp"

namespace tessel::transport::channel {

using Strand = asio::strand<asio::io_context::executor_type>;

class Poller {
 public:
  using Handler = std::function<void(std::error_code)>;

  /// One watched descriptor. Its waits call back on its strand, never inside the call that
  /// started them. Thread safety: every member may be called from any thread.
  class Watch {
   public:
    /// Calls `handler` once the descriptor is readable (or has an error or hung up), unless
    /// reads are held; at most one such wait at a time.
    void WaitReadable(Handler handler);
    /// The same for writing.
    void WaitWritable(Handler handler);
    /// While held, a read wait stays pending but is not watched: nothing wakes for input
    /// (a thread reading the descriptor itself waits for it). Releasing the hold watches it
    /// again, and a descriptor that has become readable meanwhile calls back at once.
    void HoldReads(bool hold);
    /// Stops watching: pending waits call back with operation_aborted, later ones at once.
    /// The descriptor stays open (its owner closes it after this).
    void Cancel() noexcept;

    Watch(Poller& poller, int fd, Strand strand, std::uint64_t id)
        : poller_(poller), fd_(fd), strand_(std::move(strand)), id_(id) {}

   private:
    friend class Poller;
    void Wait(Handler& slot, Handler handler);  // into read_ or write_
    void ArmLocked();                           // under mutex_
    void OnEvent(std::uint32_t events);
    void Complete(Handler handler, std::error_code ec);

    Poller& poller_;
    const int fd_;
    const Strand strand_;
    const std::uint64_t id_;
    std::mutex mutex_;
    Handler read_;
    Handler write_;
    bool holdReads_ = false;
    bool added_ = false;       // in the epoll set
    std::uint32_t armed_ = 0;  // the events the epoll set watches for now
    bool cancelled_ = false;
  };

  explicit Poller(asio::io_context& io);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  /// Watches `fd` (a non-blocking socket) for waits whose handlers run on `strand`.
  std::shared_ptr<Watch> Add(int fd, const Strand& strand);

 private:
  void WaitForEvents();
  void Dispatch();
  void Remove(std::uint64_t id);

  int epollFd_ = -1;
  asio::posix::stream_descriptor descriptor_;
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace tessel::transport::channel
