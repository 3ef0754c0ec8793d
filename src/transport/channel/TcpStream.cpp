#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "transport/channel/Asio.hpp"
#include "transport/channel/ByteStream.hpp"

namespace tessel::transport::channel {
namespace {

class TcpStream final : public ByteStream {
 public:
  TcpStream(const Strand& strand, const KeepAliveSettings& keepAlive)
      : strand_(strand), socket_(strand), resolver_(strand), keepAlive_(keepAlive) {}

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

  void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) override {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      asio::bind_executor(strand_, std::move(handler)));
  }

  std::size_t TryWrite(std::span<const std::byte> bytes) noexcept override {
    const auto n =
        ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  void Close() noexcept override {
    std::error_code ignored;
    resolver_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void Connected(std::error_code ec, const ConnectHandler& handler) {
    if (!ec) {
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
};

int Seconds(std::chrono::seconds s) {
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 1, 32767));
}

}  // namespace

std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand,
                                          const KeepAliveSettings& keepAlive) {
  return std::make_unique<TcpStream>(strand, keepAlive);
}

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
