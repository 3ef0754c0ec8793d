#include "transport/channel/Poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tessel::transport::channel {
namespace {

int NewEpollSet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::system_category(), "epoll_create1");
  return fd;
}

}  // namespace

Poller::Poller(asio::io_context& io) : epollFd_(NewEpollSet()), descriptor_(io, epollFd_) {
  WaitForEvents();
}

Poller::~Poller() = default;  // the descriptor closes the epoll set

std::shared_ptr<Poller::Watch> Poller::Add(int fd, const Strand& strand) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  auto watch = std::make_shared<Watch>(*this, fd, strand, id);
  watches_.emplace(id, watch);
  return watch;
}

void Poller::Remove(std::uint64_t id) {
  std::shared_ptr<Watch> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (const auto it = watches_.find(id); it != watches_.end()) {
    gone = std::move(it->second);
    watches_.erase(it);
  }
}

void Poller::WaitForEvents() {
  // The next wait is queued before this one's events are taken: the I/O threads' reactor
  // reports the epoll set edge-triggered, and an event that comes while no wait is queued
  // would otherwise be seen only with the next one.
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
    if (ec)
      return;  // the runtime is stopping
    WaitForEvents();
    Dispatch();
  });
}

void Poller::Dispatch() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events, kBatch, 0);
    if (n < 0 && errno == EINTR)
      continue;
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed on x86-64: its data is read by value, not bound by reference.
      const std::uint64_t key = events[i].data.u64;
      const std::uint32_t got = events[i].events;
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard lock(mutex_);
        if (const auto it = watches_.find(key); it != watches_.end())
          watch = it->second;
      }
      if (watch)
        watch->OnEvent(got);
    }
    if (n < kBatch)
      return;
  }
}

void Poller::Watch::WaitReadable(Handler handler) {
  Wait(read_, std::move(handler));
}

void Poller::Watch::WaitWritable(Handler handler) {
  Wait(write_, std::move(handler));
}

void Poller::Watch::Wait(Handler& slot, Handler handler) {
  std::unique_lock lock(mutex_);
  if (cancelled_) {
    lock.unlock();
    Complete(std::move(handler), asio::error::operation_aborted);
    return;
  }
  slot = std::move(handler);
  ArmLocked();
}

void Poller::Watch::HoldReads(bool hold) {
  std::lock_guard lock(mutex_);
  if (holdReads_ == hold)
    return;
  holdReads_ = hold;
  if (!cancelled_)
    ArmLocked();
}

void Poller::Watch::ArmLocked() {
  std::uint32_t wanted = 0;
  if (read_ && !holdReads_)
    wanted |= EPOLLIN;
  if (write_)
    wanted |= EPOLLOUT;
  if (wanted == armed_)
    return;
  if (!added_ && wanted == 0)
    return;
  // Level-triggered and one-shot: armed, a descriptor that is ready already reports at once;
  // once it reported, it stays quiet until armed again. Errors and hang-ups always report.
  epoll_event ev{};
  ev.events = wanted | EPOLLONESHOT;
  ev.data.u64 = id_;
  const int op = added_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(poller_.epollFd_, op, fd_, &ev) == 0) {
    added_ = true;
    armed_ = wanted;
    return;
  }
  const std::error_code ec(errno, asio::error::get_system_category());
  Handler read = std::move(read_);
  Handler write = std::move(write_);
  read_ = nullptr;
  write_ = nullptr;
  if (read)
    Complete(std::move(read), ec);
  if (write)
    Complete(std::move(write), ec);
}

void Poller::Watch::OnEvent(std::uint32_t events) {
  Handler read;
  Handler write;
  {
    std::lock_guard lock(mutex_);
    armed_ = 0;  // one-shot: it reported
    if (cancelled_)
      return;
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (read_ && !holdReads_ && (failed || (events & EPOLLIN))) {
      read = std::move(read_);
      read_ = nullptr;
    }
    if (write_ && (failed || (events & EPOLLOUT))) {
      write = std::move(write_);
      write_ = nullptr;
    }
    ArmLocked();
  }
  // The waits report readiness only: the read or write that follows finds the error.
  if (read)
    Complete(std::move(read), {});
  if (write)
    Complete(std::move(write), {});
}

void Poller::Watch::Cancel() noexcept {
  Handler read;
  Handler write;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_)
      return;
    cancelled_ = true;
    read = std::move(read_);
    write = std::move(write_);
    read_ = nullptr;
    write_ = nullptr;
    if (added_)
      ::epoll_ctl(poller_.epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
    added_ = false;
    armed_ = 0;
  }
  poller_.Remove(id_);
  try {
    if (read)
      Complete(std::move(read), asio::error::operation_aborted);
    if (write)
      Complete(std::move(write), asio::error::operation_aborted);
  } catch (...) {
    // Out of memory: the waits are dropped; their owner is closing anyway.
  }
}

void Poller::Watch::Complete(Handler handler, std::error_code ec) {
  asio::post(strand_, [handler = std::move(handler), ec] { handler(ec); });
}

}  // namespace tessel::transport::channel
