// The time limits of a channel, and the process-wide defaults that tests shorten.
#pragma once

#include <chrono>

namespace tessel::transport::channel {

/// The time limits of a channel.
struct Timeouts {
  /// Connecting, sending the preamble and receiving the server's preamble acknowledgement.
  std::chrono::milliseconds OpenTimeout{std::chrono::minutes(1)};
  /// One request, from handing it to the channel to receiving its reply.
  std::chrono::milliseconds SendTimeout{std::chrono::minutes(1)};
  /// A graceful close: outstanding requests finishing, then the end-record handshake.
  std::chrono::milliseconds CloseTimeout{std::chrono::minutes(1)};
  /// An open duplex session from which no complete record arrives for this long faults (a
  /// dead or frozen peer, a frame that stalls); the platform's ten minutes.
  std::chrono::milliseconds ReceiveTimeout{std::chrono::minutes(10)};
};

/// The time limits new channels get when nobody gives others: the platform's (one minute each,
/// ten for receiving) until SetDefaultTimeouts changes them. thread-safe
Timeouts DefaultTimeouts() noexcept;
/// Changes the process-wide default time limits (tests shorten them). thread-safe
void SetDefaultTimeouts(const Timeouts& timeouts) noexcept;

}  // namespace tessel::transport::channel
