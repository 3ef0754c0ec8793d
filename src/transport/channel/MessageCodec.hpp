// The message layer of one connection as the channel sees it: it turns outgoing headers and
// bodies into envelope payloads and incoming payloads into messages, keeping the connection's
// two session string tables.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include "transport/binxml/Reader.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::transport::channel {

/// A received message: its addressing headers (what the channel matches replies by), whether
/// it is a SOAP fault, and the decoded message for the layer above.
struct InboundMessage {
  bool isFault = false;
  soap::IncomingMessage message;
  std::size_t payloadSize = 0;
  /// The message's addressing headers (action, message id, relates-to), which the channel
  /// routes by.
  const soap::ReceivedHeaders& Headers() const noexcept { return message.Headers(); }
};

/// One per connection. Encode is called by the sending threads one at a time, in the order in
/// which the payloads go out; Decode on the connection's I/O strand, in the order in which the
/// payloads arrived.
class MessageCodec {
 public:
  MessageCodec() = default;
  MessageCodec(const MessageCodec&) = delete;
  MessageCodec& operator=(const MessageCodec&) = delete;
  virtual ~MessageCodec() = default;

  /// The payload of one sized envelope. Throws WireError when the body cannot be written (the
  /// writer session is then unchanged).
  virtual std::vector<std::byte> Encode(const soap::MessageHeaders& headers,
                                        const soap::BodyWriter& body) = 0;
  /// Decodes one envelope payload; any error leaves the session tables in doubt, so the channel
  /// faults.
  virtual std::error_code Decode(std::vector<std::byte> payload, InboundMessage& out) = 0;
};

/// SOAP 1.2 in binary XML with the MC-NBFSE session tables (known encoding 0x08).
std::unique_ptr<MessageCodec> MakeSoapCodec(const binxml::ReaderQuotas& quotas,
                                            std::size_t maxReaderSessionBytes);

}  // namespace tessel::transport::channel
