#pragma once
// The one place where failures of the channel become the failure kinds of a remote call.

#include <system_error>

#include "transport/channel/DuplexSessionChannel.hpp"

namespace tessel::service {

enum class FailureKind { Communication, Timeout };

// The kind of a channel error code (a WireErrc, a socket error, a time-out).
[[nodiscard]] FailureKind KindFor(const std::error_code& code) noexcept;

// Throws TimeoutException or CommunicationException with the error's message.
[[noreturn]] void ThrowFor(const transport::channel::ChannelError& error);

}  // namespace tessel::service
