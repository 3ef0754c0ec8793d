#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <string>

#include "transport/channel/ByteStream.hpp"

namespace tessel::transport::channel {
namespace {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(const Strand& strand) : strand_(strand), socket_(strand), resolver_(strand) {}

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
    }
    handler(ec);
  }

  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver resolver_;
};

}  // namespace

std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand) {
  return std::make_unique<TcpStream>(strand);
}

}  // namespace tessel::transport::channel
