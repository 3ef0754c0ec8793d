// The byte stream under a channel: a TCP connection in the library, a scripted stream in tests.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "transport/channel/Endpoint.hpp"

namespace tessel::transport::channel {

using Strand = asio::strand<asio::io_context::executor_type>;

/// An asynchronous byte stream. Every member is called on the channel's strand, and every
/// handler runs on that strand (never inside the call that started the operation). At most one
/// connect, one read and one write are outstanding at a time.
class ByteStream {
 public:
  using ConnectHandler = std::function<void(std::error_code)>;
  using IoHandler = std::function<void(std::error_code, std::size_t)>;

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  virtual void AsyncConnect(const EndpointUri& endpoint, ConnectHandler handler) = 0;
  /// Reads at least one byte into `buffer`; end of stream is asio::error::eof.
  virtual void AsyncReadSome(std::span<std::byte> buffer, IoHandler handler) = 0;
  /// Writes all of `bytes`, which stay valid until the handler runs.
  virtual void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) = 0;
  /// Closes the stream; outstanding operations end with asio::error::operation_aborted.
  /// Never fails.
  virtual void Close() noexcept = 0;
};

using StreamFactory = std::function<std::unique_ptr<ByteStream>(const Strand& strand)>;

/// A TCP connection; the host is resolved unless it is a numeric address.
std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand);

}  // namespace tessel::transport::channel
