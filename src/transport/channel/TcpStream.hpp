// The TCP stream under a channel, inside the channel's own code (it needs the strand and the
// runtime's poller).
#pragma once

#include <memory>

#include "transport/channel/Asio.hpp"
#include "transport/channel/ByteStream.hpp"
#include "transport/channel/Poller.hpp"

namespace tessel::transport::channel {

/// A TCP connection; the host is resolved unless it is a numeric address. Once connected it
/// sends without delay (TCP_NODELAY) and keeps the connection alive as `keepAlive` says. Its
/// waits go through `poller`, which watches the socket only while the strand waits for it.
std::unique_ptr<ByteStream> MakeTcpStream(const Strand& strand, const KeepAliveSettings& keepAlive,
                                          Poller& poller);

}  // namespace tessel::transport::channel
