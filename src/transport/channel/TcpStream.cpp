/*
 * Carries the bytes of one connection over a TCP socket, in two styles. The Async members start
 * operations whose handlers run on the strand, while TryWrite, ReadDirect and Interrupt make
 * system calls on fd_ straight from the calling thread. Both ways of connecting end in Connected,
 * which sets fd_ and the socket options, so the direct calls need a successful connect first.
 * Pending connects capture the stream itself, so it must outlive their handlers.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "transport/channel/Asio.hpp"
#include "transport/channel/ByteStream.hpp"

namespace tessel::transport::channel {
namespace {

class TcpStream final : public ByteStream {
 public:
  TcpStream(const Strand& strand, const KeepAliveSettings& keepAlive)
      : strand_(strand), socket_(strand), resolver_(strand), keepAlive_(keepAlive) {}

  // A numeric host connects at once; a name goes through the resolver, and async_connect then
  // tries the results in turn until one accepts.
  void AsyncConnect(const EndpointUri& endpoint, ConnectHandler handler) override {
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (!ec) {
      socket_.async_connect(
          asio::ip::tcp::endpoint(address, endpoint.port),
          asio::bind_executor(strand_, [this, handler = std::move(handler)](std::error_code e) {
            Connected(e, handler);
          }));
      return;
    }
    resolver_.async_resolve(
        endpoint.host, std::to_string(endpoint.port),
        asio::bind_executor(strand_, [this, handler = std::move(handler)](
                                         std::error_code e,
                                         asio::ip::tcp::resolver::results_type results) mutable {
          if (e) {
            handler(e);
            return;
          }
          asio::async_connect(
              socket_, results,
              asio::bind_executor(strand_, [this, handler = std::move(handler)](
                                               std::error_code e2, const asio::ip::tcp::endpoint&) {
                Connected(e2, handler);
              }));
        }));
  }

  void AsyncReadSome(std::span<std::byte> buffer, IoHandler handler) override {
    socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                            asio::bind_executor(strand_, std::move(handler)));
  }

  // async_write repeats partial sends, so the handler runs once, after all bytes or the first
  // error. The caller's bytes must stay valid until then.
  void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) override {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      asio::bind_executor(strand_, std::move(handler)));
  }

  // Sends what the socket buffer takes now and may stop partway. Zero covers both a full buffer
  // and an error, so the caller must pass the remainder to another write to learn which it was.
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  std::size_t TryWrite(std::span<const std::byte> bytes) noexcept override {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool HasDirectReads() const noexcept override { return true; }

  // Blocks the calling thread until connected, refused, timed out or called off. It resolves no
  // names: a host that is not a numeric address returns the parse error.
  std::error_code ConnectDirect(const EndpointUri& endpoint,
                                std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& keepWaiting) noexcept override {
    std::error_code ec;
    const auto address = asio::ip::make_address(endpoint.host, ec);
    if (ec)
      return ec;
    const asio::ip::tcp::endpoint target(address, endpoint.port);
    socket_.open(target.protocol(), ec);
    if (!ec)
      socket_.non_blocking(true, ec);
    if (ec)
      return ec;
    const int fd = socket_.native_handle();
    if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) != 0) {
      if (errno != EINPROGRESS)
        return {errno, asio::error::get_system_category()};
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
          return asio::error::timed_out;
        if (!keepWaiting())
          return asio::error::operation_aborted;
        // Rounding up keeps a rest of 0.4 ms from becoming a zero wait that would spin. The cap of
        // 200 ms sets how often keepWaiting is asked: with 1500 ms left, poll waits 200.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                            left.count(), 200)));
        if (ready < 0 && errno != EINTR)
          return {errno, asio::error::get_system_category()};
        if (ready > 0)
          break;
      }
      // poll also reports a failed connect as ready, so only SO_ERROR tells success from refusal.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return {errno, asio::error::get_system_category()};
      if (error != 0)
        return {error, asio::error::get_system_category()};
    }
    Connected(ec, [](std::error_code) {});
    return {};
  }

  void AsyncWaitReadable(IoHandler handler) override {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       asio::bind_executor(strand_, [handler = std::move(handler)](
                                                        std::error_code ec) { handler(ec, 0); }));
  }

  // Tries to receive first and polls only if nothing is there, at most once per call. With wait at
  // 250 ms and no data, poll waits up to 250 ms, then wait drops to 0, and a second empty recv
  // returns would_block.
  std::size_t ReadDirect(std::span<std::byte> buffer, std::chrono::milliseconds wait,
                         std::error_code& ec) noexcept override {
    const int fd = fd_;
    for (;;) {
      const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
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
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = {errno, asio::error::get_system_category()};
        return 0;
      }
      if (wait.count() <= 0) {
        ec = asio::error::would_block;
        return 0;
      }
      pollfd p{fd, POLLIN, 0};
      // The cap of 60,000 ms keeps the count within int.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                          wait.count(), 60'000)));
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

  // Shutting down wakes a thread blocked in poll, yet the descriptor stays open, so its number
  // cannot be reused under that thread.
  void Interrupt() noexcept override { ::shutdown(fd_, SHUT_RDWR); }

  void Close() noexcept override {
    std::error_code ignored;
    resolver_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void Connected(std::error_code ec, const ConnectHandler& handler) {
    if (!ec) {
      fd_ = socket_.native_handle();
      std::error_code ignored;
      socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (keepAlive_.Enabled)
        ApplyKeepAlive(socket_.native_handle(), keepAlive_);  // a best effort, as no_delay
    }
    handler(ec);
  }

  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver resolver_;
  const KeepAliveSettings keepAlive_;
  // The connected socket, for the members that sending and waiting threads call; set before
  // the channel learns of the connection, and closed only by Close.
  int fd_ = -1;
};

// Keeps the value in 1 to 32767: zero seconds become 1.
int Seconds(std::chrono::seconds s) {
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 1, 32767));
}

}  // namespace

std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand,
                                          const KeepAliveSettings& keepAlive) {
  return std::make_unique<TcpStream>(strand, keepAlive);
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
