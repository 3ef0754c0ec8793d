// SOAP 1.2 envelopes with WS-Addressing 1.0 headers, in binary XML, as WCF writes and reads them
// on the net.tcp binding.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Session.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/binxml/Writer.hpp"

namespace tessel::transport::soap {

inline constexpr std::string_view kEnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressingNamespace = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kAnonymousAddress =
    "http://www.w3.org/2005/08/addressing/anonymous";
/// Recognised only to be refused: the binding speaks SOAP 1.2.
inline constexpr std::string_view kSoap11EnvelopeNamespace =
    "http://schemas.xmlsoap.org/soap/envelope/";

/// The addressing headers of one message.
struct MessageHeaders {
  std::string action;
  std::optional<binxml::GuidBytes> messageId;  ///< urn:uuid:... as a UniqueId text
  std::optional<binxml::GuidBytes> relatesTo;
  std::string to;                 ///< empty: no To header
  bool replyToAnonymous = false;  ///< a ReplyTo with the anonymous address
};

/// The addressing headers of a received message, as MessageHeaders. The texts are views into the
/// message that holds them (its bytes, its session strings): valid as long as that message, also
/// after it moves.
struct ReceivedHeaders {
  std::string_view action;
  std::optional<binxml::GuidBytes> messageId;
  std::optional<binxml::GuidBytes> relatesTo;
  std::string_view to;  ///< empty: no To header
  bool replyToAnonymous = false;

  /// The same headers with texts of their own (to send them again, or keep them apart).
  MessageHeaders Owned() const {
    return {std::string(action), messageId, relatesTo, std::string(to), replyToAnonymous};
  }
};

/// Writes the elements inside s:Body.
using BodyWriter = std::function<void(binxml::Writer& writer)>;

/// The payload of one sized envelope: the MC-NBFSE string table of the strings this message adds
/// to `session`, then the SOAP 1.2 envelope as WCF writes a request (Action and To with
/// s:mustUnderstand="1", MessageID, ReplyTo), in binary XML.
///
/// The new strings are committed to `session` on return, so the peer must receive the envelopes
/// of one session in the order they were encoded: encode and send under one lock.
///
/// Errors: an exception thrown by `body` propagates unchanged, and WireError is thrown when the
/// document is not valid (for example invalid UTF-8 in a string); in both cases the session is
/// left as it was and nothing needs to be sent.
std::vector<std::byte> EncodeMessage(binxml::WriterSession& session, const MessageHeaders& headers,
                                     const BodyWriter& body);

/// The GUID of a UniqueId text ("urn:uuid:" and the 36-character form, or the bare form), in
/// wire byte order; nullopt for any other text (WS-Addressing allows any URI).
std::optional<binxml::GuidBytes> ParseUniqueId(std::string_view text);

/// A SOAP fault. `code` and `subcode` are local names ("Sender", also read from "s:Sender").
struct SoapFault {
  std::string code;
  std::string subcode;
  std::string reason;
  std::string detailName, detailNamespace;  ///< the first element inside s:Detail
  bool hasDetail = false;
};

/// One received message. Owns its payload and shares the session strings it refers to, so it can
/// be read on another thread while the connection goes on receiving. Cheap to move.
///
/// Thread safety: a decoded message is immutable; several threads may read it at once, each
/// with its own binxml::Reader.
class IncomingMessage {
 public:
  IncomingMessage();
  IncomingMessage(IncomingMessage&&) noexcept;
  IncomingMessage& operator=(IncomingMessage&&) noexcept;
  ~IncomingMessage();

  /// Applies the envelope's string table to `session`, reads the headers and finds the body,
  /// with `quotas`. The body is read once, by OpenBody's reader: a body that is not well formed
  /// is an error there, not here. A fault is read here. Headers of other protocols and unknown
  /// addressing headers are passed over.
  /// Errors: the binary reader's (WireErrc) or SoapErrc; `out` is then empty, and the session
  /// keeps the strings of a table that did read (the peer numbers them all the same).
  static std::error_code Decode(binxml::ReaderSession& session, std::vector<std::byte> payload,
                                const binxml::ReaderQuotas& quotas, IncomingMessage& out);
  /// The same, reading every node of the header block with the general reader: what Decode does
  /// for a header block other than the usual one it reads from the bytes. For tests that compare
  /// the two.
  static std::error_code DecodeNodeByNode(binxml::ReaderSession& session,
                                          std::vector<std::byte> payload,
                                          const binxml::ReaderQuotas& quotas, IncomingMessage& out);

  const ReceivedHeaders& Headers() const;
  /// A message of headers alone, without an envelope to read (OpenBody fails): for a codec that
  /// does not speak binary XML, such as a test's.
  static IncomingMessage WithHeaders(const MessageHeaders& headers);
  bool IsFault() const;
  const SoapFault& Fault() const;  ///< valid when IsFault()

  /// Empties the message and hands back the buffer its payload came in, cleared with its
  /// capacity kept, for a later message to be received into.
  std::vector<std::byte> ReleaseBuffer() noexcept;

  /// Positions `reader` on the first element inside s:Body (the operation element), or on the
  /// EndElement of s:Body when the body is empty. The reader refers to this message: keep the
  /// message alive and in place while the reader is in use.
  std::error_code OpenBody(binxml::Reader& reader) const;
  /// For a fault with a detail: positions `reader` on the element inside s:Detail.
  std::error_code OpenFaultDetail(binxml::Reader& reader) const;

 private:
  // The texts of headers that are not one piece of the message as it came (a text of several
  // records, UTF-16, a test's headers): kept apart, where moving the message does not move them.
  struct OwnedTexts {
    std::string action, to;
  };

  static std::error_code Decode(binxml::ReaderSession& session, std::vector<std::byte> payload,
                                const binxml::ReaderQuotas& quotas, IncomingMessage& out,
                                bool usualHeaders);
  void Clear();
  OwnedTexts& Owned();

  std::vector<std::byte> payload_;
  std::size_t documentOffset_ = 0;
  binxml::SessionSnapshot session_;  // the strings of the connection up to this message
  // On the element inside s:Body. OpenBody resumes on it when it has no attributes (onFirst_),
  // else before it.
  binxml::ReaderCheckpoint open_;
  bool onFirst_ = false;
  bool isFault_ = false;
  bool decoded_ = false;
  ReceivedHeaders headers_;
  std::unique_ptr<OwnedTexts> owned_;
  // Only a fault has one: kept apart, so that moving or dropping a reply does not touch its
  // strings.
  std::unique_ptr<SoapFault> fault_;
  binxml::ReaderQuotas quotas_;
};

}  // namespace tessel::transport::soap
