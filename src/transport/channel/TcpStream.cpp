#include "transport/channel/TcpStream.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "transport/channel/Asio.hpp"
#include "transport/channel/ByteStream.hpp"
#include "transport/channel/Poller.hpp"

namespace tessel::transport::channel {
namespace {

class TcpStream final : public ByteStream {
 public:
  TcpStream(const Strand& strand, const KeepAliveSettings& keepAlive, Poller& poller)
      : strand_(strand), resolver_(strand), keepAlive_(keepAlive), poller_(poller) {}
  ~TcpStream() override { Close(); }

  void AsyncConnect(const EndpointUri& endpoint, ConnectHandler handler) override {
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (!ec) {
      auto targets = std::make_shared<std::vector<asio::ip::tcp::endpoint>>();
      targets->emplace_back(address, endpoint.port);
      ConnectNext(std::move(targets), 0, {}, std::move(handler));
      return;
    }
    resolver_.async_resolve(
        endpoint.host, std::to_string(endpoint.port),
        asio::bind_executor(
            strand_, [this, handler = std::move(handler)](
                         std::error_code e, asio::ip::tcp::resolver::results_type results) mutable {
              if (e || closed_) {
                handler(closed_ ? asio::error::operation_aborted : e);
                return;
              }
              auto targets = std::make_shared<std::vector<asio::ip::tcp::endpoint>>();
              for (const auto& r : results)
                targets->push_back(r.endpoint());
              ConnectNext(std::move(targets), 0, asio::error::host_not_found, std::move(handler));
            }));
  }

  void AsyncReadSome(std::span<std::byte> buffer, IoHandler handler) override {
    if (closed_) {
      Post(std::move(handler), std::error_code(asio::error::operation_aborted), std::size_t{0});
      return;
    }
    std::error_code ec;
    const std::size_t n = ReadDirect(buffer, std::chrono::milliseconds(0), ec);
    if (ec != asio::error::would_block) {
      Post(std::move(handler), ec, n);
      return;
    }
    watch_->WaitReadable([this, buffer, handler = std::move(handler)](std::error_code e) mutable {
      if (e) {
        handler(e, 0);
        return;
      }
      AsyncReadSome(buffer, std::move(handler));
    });
  }

  void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) override {
    WriteFrom(bytes, 0, std::move(handler));
  }

  std::size_t TryWrite(std::span<const std::byte> bytes) noexcept override {
    const auto n = ::send(fd_.load(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool HasDirectReads() const noexcept override { return true; }

  std::error_code ConnectDirect(const EndpointUri& endpoint,
                                std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& keepWaiting) noexcept override {
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (ec)
      return ec;
    const asio::ip::tcp::endpoint target(address, endpoint.port);
    if (auto e = OpenSocket(target))
      return e;
    const int fd = fd_.load();
    if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) != 0) {
      if (errno != EINPROGRESS)
        return {errno, asio::error::get_system_category()};
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
          return asio::error::timed_out;
        if (!keepWaiting())
          return asio::error::operation_aborted;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(
            &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 200)));
        if (ready < 0 && errno != EINTR)
          return {errno, asio::error::get_system_category()};
        if (ready > 0)
          break;
      }
      if (auto e = SocketError(fd))
        return e;
    }
    Connected();
    return {};
  }

  void AsyncWaitReadable(IoHandler handler) override {
    if (!watch_) {
      Post(std::move(handler), std::error_code(asio::error::not_connected), std::size_t{0});
      return;
    }
    watch_->WaitReadable([handler = std::move(handler)](std::error_code ec) { handler(ec, 0); });
  }

  void HoldReadWait(bool hold) noexcept override {
    if (watch_)
      watch_->HoldReads(hold);
  }

  std::size_t ReadDirect(std::span<std::byte> buffer, std::chrono::milliseconds wait,
                         std::error_code& ec) noexcept override {
    const int fd = fd_.load();
    if (blocking_ && wait.count() > 0)
      return ReadWaiting(fd, buffer, wait, ec);
    for (;;) {
      const std::size_t n = Receive(fd, buffer, MSG_DONTWAIT, ec);
      if (n > 0 || ec != asio::error::would_block || wait.count() <= 0)
        return n;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(
          &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000)));
      if (ready < 0 && errno != EINTR) {
        ec = {errno, asio::error::get_system_category()};
        return 0;
      }
      if (ready == 0) {
        ec = asio::error::would_block;
        return 0;
      }
      wait = std::chrono::milliseconds(0);  // readable now: one more try, without waiting
    }
  }

  void Interrupt() noexcept override {
    const int fd = fd_.load();
    if (fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
  }

  void Close() noexcept override {
    if (closed_)
      return;
    closed_ = true;
    resolver_.cancel();
    CloseSocket();
  }

 private:
  template <typename H, typename... Args>
  void Post(H handler, Args... args) {
    asio::post(strand_, [handler = std::move(handler), args...]() mutable { handler(args...); });
  }

  // A non-blocking socket for `target`, watched by the poller.
  std::error_code OpenSocket(const asio::ip::tcp::endpoint& target) {
    const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_TCP);
    if (fd < 0)
      return {errno, asio::error::get_system_category()};
    fd_.store(fd);
    try {
      watch_ = poller_.Add(fd, strand_);
    } catch (const std::bad_alloc&) {
      CloseSocket();
      return asio::error::no_memory;
    }
    return {};
  }

  void CloseSocket() noexcept {
    if (watch_) {
      watch_->Cancel();
      watch_.reset();
    }
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  static std::error_code SocketError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return {errno, asio::error::get_system_category()};
    if (error != 0)
      return {error, asio::error::get_system_category()};
    return {};
  }

  // Tries the addresses from `next` on, one after the other; `last` is the latest failure.
  void ConnectNext(std::shared_ptr<std::vector<asio::ip::tcp::endpoint>> targets, std::size_t next,
                   std::error_code last, ConnectHandler handler) {
    if (closed_) {
      Post(std::move(handler), std::error_code(asio::error::operation_aborted));
      return;
    }
    if (next >= targets->size()) {
      Post(std::move(handler), last);
      return;
    }
    CloseSocket();
    const auto& target = (*targets)[next];
    if (auto ec = OpenSocket(target)) {
      ConnectNext(std::move(targets), next + 1, ec, std::move(handler));
      return;
    }
    if (::connect(fd_.load(), target.data(), static_cast<socklen_t>(target.size())) == 0) {
      Connected();
      Post(std::move(handler), std::error_code());
      return;
    }
    if (errno != EINPROGRESS) {
      const std::error_code ec(errno, asio::error::get_system_category());
      ConnectNext(std::move(targets), next + 1, ec, std::move(handler));
      return;
    }
    watch_->WaitWritable([this, targets = std::move(targets), next,
                          handler = std::move(handler)](std::error_code ec) mutable {
      if (closed_ || ec == asio::error::operation_aborted) {
        handler(asio::error::operation_aborted);
        return;
      }
      if (!ec)
        ec = SocketError(fd_.load());
      if (ec) {
        ConnectNext(std::move(targets), next + 1, ec, std::move(handler));
        return;
      }
      Connected();
      handler({});
    });
  }

  // Writes `bytes` from `done` on, waiting for room as needed.
  void WriteFrom(std::span<const std::byte> bytes, std::size_t done, IoHandler handler) {
    while (done < bytes.size()) {
      if (closed_) {
        Post(std::move(handler), std::error_code(asio::error::operation_aborted), done);
        return;
      }
      const auto n =
          ::send(fd_.load(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch_->WaitWritable(
            [this, bytes, done, handler = std::move(handler)](std::error_code ec) mutable {
              if (ec) {
                handler(ec, done);
                return;
              }
              WriteFrom(bytes, done, std::move(handler));
            });
        return;
      }
      const std::error_code ec(n < 0 ? errno : EPIPE, asio::error::get_system_category());
      Post(std::move(handler), ec, done);
      return;
    }
    Post(std::move(handler), std::error_code(), done);
  }

  // A read that waits, in one call: the socket blocks (every other call passes MSG_DONTWAIT)
  // and its receive time-out bounds the wait, set when it changes (it rarely does: the channel
  // waits in slices of one length).
  std::size_t ReadWaiting(int fd, std::span<std::byte> buffer, std::chrono::milliseconds wait,
                          std::error_code& ec) noexcept {
    wait = std::min<std::chrono::milliseconds>(wait, std::chrono::milliseconds(60'000));
    if (wait != receiveTimeout_) {
      timeval t{};
      t.tv_sec = static_cast<decltype(t.tv_sec)>(wait.count() / 1000);
      t.tv_usec = static_cast<decltype(t.tv_usec)>((wait.count() % 1000) * 1000);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) {
        ec = {errno, asio::error::get_system_category()};
        return 0;
      }
      receiveTimeout_ = wait;
    }
    return Receive(fd, buffer, 0, ec);
  }

  // One recv (again after a signal): the bytes read, or 0 with end of stream, would_block (the
  // socket had nothing, or its receive time-out ran out) or the system's error.
  static std::size_t Receive(int fd, std::span<std::byte> buffer, int flags,
                             std::error_code& ec) noexcept {
    for (;;) {
      const auto n = ::recv(fd, buffer.data(), buffer.size(), flags);
      if (n > 0) {
        ec.clear();
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        ec = asio::error::would_block;
      else
        ec = {errno, asio::error::get_system_category()};
      return 0;
    }
  }

  void Connected() {
    const int fd = fd_.load();
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepAlive_.Enabled)
      ApplyKeepAlive(fd, keepAlive_);  // a best effort, as no delay
    // Connected, the socket blocks: a caller waiting for its reply then reads in one call,
    // bounded by the socket's receive time-out; everything else passes MSG_DONTWAIT.
    const int flags = ::fcntl(fd, F_GETFL);
    blocking_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  Strand strand_;
  asio::ip::tcp::resolver resolver_;
  const KeepAliveSettings keepAlive_;
  Poller& poller_;
  // Its waits, and the socket, for the members that sending and waiting threads call; set
  // before the channel learns of the connection, and closed only by Close.
  std::shared_ptr<Poller::Watch> watch_;
  std::atomic<int> fd_{-1};
  bool closed_ = false;
  // Set once connected, before the channel learns of it; the time-out by the reading thread.
  bool blocking_ = false;
  std::chrono::milliseconds receiveTimeout_{0};
};

// Keeps the value in 1 to 32767: zero seconds become 1.
int Seconds(std::chrono::seconds s) {
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 1, 32767));
}

}  // namespace

std::error_code EndOfStream() noexcept {
  return asio::error::eof;
}

std::error_code StreamError(int value) noexcept {
  return {value, asio::error::get_system_category()};
}

std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand, const KeepAliveSettings& keepAlive,
                                          Poller& poller) {
  return std::make_unique<TcpStream>(strand, keepAlive, poller);
}

// Switching keep-alive on comes before its timings; when it is disabled, they are left alone. A
// failure partway leaves the earlier options set.
std::error_code ApplyKeepAlive(int fd, const KeepAliveSettings& keepAlive) noexcept {
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  if (!set(SOL_SOCKET, SO_KEEPALIVE, keepAlive.Enabled ? 1 : 0))
    return {errno, std::system_category()};
  if (!keepAlive.Enabled)
    return {};
  if (!set(IPPROTO_TCP, TCP_KEEPIDLE, Seconds(keepAlive.Idle)) ||
      !set(IPPROTO_TCP, TCP_KEEPINTVL, Seconds(keepAlive.Interval)) ||
      !set(IPPROTO_TCP, TCP_KEEPCNT, std::clamp(keepAlive.Count, 1, 127))) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace tessel::transport::channel
