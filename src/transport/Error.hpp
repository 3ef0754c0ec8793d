// Error codes of the wire stack (framing, binary XML, and the layers above them).
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace tessel::transport {

/// What went wrong while reading or writing bytes of the wire protocol. Each value has a short
/// message (see WireCategory). NeedMore is the one recoverable result: the decoder has consumed
/// everything it was given and waits for more bytes.
enum class WireErrc {
  // Framing and decoding of bytes.
  NeedMore = 1,             ///< the input ends inside a record; feed more bytes
  Truncated,                ///< a document or file ends inside a record
  LyingLength,              ///< a length field claims more bytes than there are, or an invalid size
  UnknownRecord,            ///< a record type that the format does not define
  InvalidRecordSequence,    ///< a framing record where the framing grammar allows none
  InvalidRecord,            ///< a record whose fields have invalid values
  UnknownDictionaryString,  ///< a dictionary id in neither the static nor the session table
  MalformedXml,             ///< records that do not form a well-formed XML document
  InvalidUtf8,              ///< a UTF-8 string that is not well formed
  InvalidUtf16,             ///< a UTF-16 string that is not well formed
  // Named limits, each with its own code.
  DepthExceeded,               ///< ReaderQuotas::MaxDepth
  StringContentQuotaExceeded,  ///< ReaderQuotas::MaxStringContentLength
  ArrayLengthQuotaExceeded,    ///< ReaderQuotas::MaxArrayLength
  BytesPerReadQuotaExceeded,   ///< ReaderQuotas::MaxBytesPerRead
  NameTableQuotaExceeded,      ///< ReaderQuotas::MaxNameTableCharCount
  SessionTableLimitExceeded,   ///< the memory limit of a session string table
  EnvelopeTooLarge,            ///< FrameLimits::MaxEnvelopeSize (or another framing size limit)
  // Framing outcomes reported by the peer or the protocol.
  FramingFault,    ///< the peer sent a fault record
  StreamUpgraded,  ///< the stream was upgraded (e.g. to TLS); the framing decoder cannot follow
  // Writing.
  InvalidArgument,  ///< a writer call that cannot produce a valid document
  // The duplex session channel.
  ConnectionRefused,  ///< the server refused the connection (nothing listens on the port)
  ConnectionFailed,   ///< the connection could not be made (unknown host, unreachable, ...)
  ConnectionClosed,   ///< the server closed or reset the connection, or ended the session
  TimedOut,           ///< no answer within the time limit (open, send or close)
  ChannelFaulted,     ///< the channel is faulted and can no longer be used
  ChannelClosed,      ///< the channel is closing or closed
  ChannelAborted,     ///< the channel was aborted while the operation waited
  InvalidAddress,     ///< an endpoint address that is not a valid net.tcp URI
};

/// Groups of codes, for callers that only care about the kind of failure.
enum class WireCondition {
  QuotaExceeded = 1,  ///< any of the reader quotas or size limits
  TimedOut,           ///< WireErrc::TimedOut, and the generic and system timed_out errors
};

const std::error_category& WireCategory() noexcept;
const std::error_category& WireConditionCategory() noexcept;

std::error_code make_error_code(WireErrc e) noexcept;
std::error_condition make_error_condition(WireCondition c) noexcept;

/// The exception for code that throws: a std::system_error carrying a WireErrc code.
class WireError : public std::system_error {
 public:
  explicit WireError(std::error_code ec) : std::system_error(ec) {}
  WireError(std::error_code ec, const std::string& what) : std::system_error(ec, what) {}
  explicit WireError(WireErrc e) : std::system_error(make_error_code(e)) {}
  WireError(WireErrc e, const std::string& what) : std::system_error(make_error_code(e), what) {}
};

/// Throws WireError if ec holds an error.
inline void ThrowIfError(std::error_code ec) {
  if (ec)
    throw WireError(ec);
}

}  // namespace tessel::transport

template <>
struct std::is_error_code_enum<tessel::transport::WireErrc> : std::true_type {};
template <>
struct std::is_error_condition_enum<tessel::transport::WireCondition> : std::true_type {};
