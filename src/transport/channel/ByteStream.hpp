// The byte stream under a channel: a TCP connection in the library, a scripted stream in tests.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "transport/channel/Endpoint.hpp"

namespace tessel::transport::channel {

/// Runs `task` on the channel's strand: tasks run one at a time in the order posted, never
/// inside the call that posts them. A stream posts its handlers with it.
using StrandPost = std::function<void(std::function<void()> task)>;

/// The end of the stream, as a stream reports it (and as the channel tests for it).
std::error_code EndOfStream() noexcept;
/// The system error `value` (an errno value) as a stream reports it: in the category of the
/// channel's own socket errors, which the channel tests for.
std::error_code StreamError(int value) noexcept;

/// An asynchronous byte stream. Every member is called on the channel's strand, and every
/// handler runs on that strand (never inside the call that started the operation). At most one
/// connect, one read and one write are outstanding at a time. Errors are StreamError(errno) (a
/// closed stream's outstanding operations end with ECANCELED), the end of the stream is
/// EndOfStream().
class ByteStream {
 public:
  using ConnectHandler = std::function<void(std::error_code)>;
  using IoHandler = std::function<void(std::error_code, std::size_t)>;

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  virtual void AsyncConnect(const EndpointUri& endpoint, ConnectHandler handler) = 0;
  /// Reads at least one byte into `buffer`; the end of the stream is EndOfStream().
  virtual void AsyncReadSome(std::span<std::byte> buffer, IoHandler handler) = 0;
  /// Writes all of `bytes`, which stay valid until the handler runs.
  virtual void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) = 0;
  /// Closes the stream; outstanding operations end with ECANCELED.
  /// Never fails.
  virtual void Close() noexcept = 0;
  /// Writes what the stream takes at once, without blocking, and returns how many bytes that
  /// was (0 on any error, which the asynchronous operations then report). Unlike the members
  /// above it is called on a sending thread, while the channel guarantees that no write is
  /// outstanding and that Close does not run; a stream that cannot do it returns 0.
  virtual std::size_t TryWrite(std::span<const std::byte> bytes) noexcept {
    (void)bytes;
    return 0;
  }

  // Direct reads: a stream that has them lets a thread waiting for a reply read the socket
  // itself instead of waiting for an I/O thread to wake it. The channel then also reads on
  // its strand through AsyncWaitReadable and ReadDirect, never through AsyncReadSome, so that
  // only one reader at a time takes bytes from the socket, whichever it is.

  /// Whether the stream has the direct reads below.
  virtual bool HasDirectReads() const noexcept { return false; }
  /// Calls `handler` on the strand once the stream has something to read (bytes, the end of
  /// the stream or an error) or was closed; it may also run when another thread read first.
  /// Unlike the asynchronous members above it may also be started on a thread that reads
  /// directly, while other operations are outstanding but never while Close runs.
  virtual void AsyncWaitReadable(IoHandler handler) { handler(StreamError(EOPNOTSUPP), 0); }
  /// While held (by a thread that reads directly), a wait from AsyncWaitReadable stays pending
  /// without waking anything for input; released, it calls back as soon as there is something
  /// to read. Called by the thread that reads directly, under the same terms as ReadDirect.
  virtual void HoldReadWait(bool hold) noexcept { (void)hold; }
  /// Waits at most `wait` for something to read and reads what is there, at least one byte;
  /// returns 0 with EAGAIN when nothing arrived in time, 0 with EndOfStream() at the end of
  /// the stream. Called on any one thread at a time while the
  /// channel guarantees that Close does not run (Interrupt may).
  virtual std::size_t ReadDirect(std::span<std::byte> buffer, std::chrono::milliseconds wait,
                                 std::error_code& ec) noexcept {
    (void)buffer;
    (void)wait;
    ec = StreamError(EOPNOTSUPP);
    return 0;
  }
  /// Connects on the calling thread, waiting at most until `deadline` (ETIMEDOUT) and giving
  /// up with ECANCELED once `keepWaiting` says no (asked a few
  /// times a second). The host is a numeric address. The channel calls it before the strand
  /// uses the stream.
  virtual std::error_code ConnectDirect(const EndpointUri& endpoint,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<bool()>& keepWaiting) noexcept {
    (void)endpoint;
    (void)deadline;
    (void)keepWaiting;
    return StreamError(EOPNOTSUPP);
  }
  /// Ends the connection so that a ReadDirect waiting on another thread returns at once; the
  /// stream still needs its Close. Safe from any thread, also while ReadDirect runs.
  virtual void Interrupt() noexcept {}
};

using StreamFactory = std::function<std::unique_ptr<ByteStream>(const StrandPost& post)>;

/// TCP keep-alive of a connection: probes start after Idle without traffic, one every
/// Interval, and the connection fails after Count probes without an answer. The defaults
/// notice a peer that vanished (power loss, a half-open link) within about 30 s.
struct KeepAliveSettings {
  bool Enabled = true;
  std::chrono::seconds Idle{10};
  std::chrono::seconds Interval{5};
  int Count = 4;
};

/// Sets TCP keep-alive on the connected socket `fd` (SO_KEEPALIVE, and with it TCP_KEEPIDLE,
/// TCP_KEEPINTVL and TCP_KEEPCNT, each at least 1); the first error of the system, if any.
std::error_code ApplyKeepAlive(int fd, const KeepAliveSettings& keepAlive) noexcept;

}  // namespace tessel::transport::channel
