#include "transport/soap/Message.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include "transport/Error.hpp"
#include "transport/binxml/StaticDictionary.hpp"
#include "transport/framing/MultiByteInt31.hpp"
#include "transport/soap/Error.hpp"

namespace tessel::transport::soap {

using binxml::NodeType;

namespace {

const std::error_code kNoError;  // returned on success: building one costs a library call

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Negative, so that ParseUniqueId can tell a bad character from the digit 0.
  return -1;
}

std::string_view LocalPart(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Moves to the next child element of the current element (true), or to its EndElement (false).
// Text and comments between elements are passed over.
std::error_code NextChild(binxml::Reader& r, bool& isElement) {
  for (;;) {
    if (const auto status = r.Advance())
      return make_error_code(status.Code());
    switch (r.Type()) {
      case NodeType::Element:
        isElement = true;
        return kNoError;
      case NodeType::EndElement:
        isElement = false;
        return kNoError;
      case NodeType::Text:
      case NodeType::Comment:
        continue;
      // The input ended while an element was still open.
      case NodeType::None:
      case NodeType::EndOfDocument:
        return WireErrc::MalformedXml;
    }
  }
}

std::error_code ReadText(binxml::Reader& r, std::string& out) {
  out.clear();
  return r.ReadElementString(out);
}

// Reads an element's text content. The usual content, one Chars or dictionary text, is handed
// out as it is (valid until the reader moves on; `dictionary` tells a dictionary string, which
// lasts); anything else is gathered in `buffer`.
std::error_code ReadTextView(binxml::Reader& r, std::string& buffer, std::string_view& out,
                             bool* dictionary = nullptr) {
  binxml::TextView whole;
  bool read = false;
  if (const auto status = r.ReadWholeText(whole, read))
    return make_error_code(status.Code());
  if (read &&
      (whole.kind == binxml::TextKind::Chars || whole.kind == binxml::TextKind::Dictionary)) {
    out = whole.chars;
    if (dictionary != nullptr)
      *dictionary = whole.kind == binxml::TextKind::Dictionary;
    return kNoError;
  }
  if (read) {
    buffer.clear();
    binxml::AppendText(buffer, whole);
    out = buffer;
    return {};
  }
  if (const auto ec = r.Read())
    return ec;
  if (r.Type() == NodeType::Text && r.Values().size() == 1 &&
      (r.Value().kind == binxml::TextKind::Chars ||
       r.Value().kind == binxml::TextKind::Dictionary)) {
    const std::string_view text = r.Value().chars;
    const bool isDictionary = r.Value().kind == binxml::TextKind::Dictionary;
    if (const auto ec = r.Read())
      return ec;
    if (r.Type() == NodeType::EndElement) {
      out = text;
      if (dictionary != nullptr)
        *dictionary = isDictionary;
      return {};
    }
    buffer.assign(text);  // more text follows
  } else {
    buffer.clear();
  }
  for (;;) {
    switch (r.Type()) {
      case NodeType::Text:
        for (std::size_t i = 0; i < r.Values().size(); ++i) {
          if (i > 0)
            buffer.push_back(' ');
          binxml::AppendText(buffer, r.Values()[i]);
        }
        break;
      case NodeType::Comment:
        break;
      case NodeType::EndElement:
        out = buffer;
        return {};
      default:
        return WireErrc::MalformedXml;
    }
    if (const auto ec = r.Read())
      return ec;
  }
}

// Reads a header that holds a message id. WCF writes it as one UniqueId text, which is taken as
// it is; any other text is parsed.
std::error_code ReadMessageId(binxml::Reader& r, std::string& text,
                              std::optional<binxml::GuidBytes>& id) {
  text.clear();
  binxml::TextView whole;
  bool read = false;
  if (const auto status = r.ReadWholeText(whole, read))
    return make_error_code(status.Code());
  if (read) {
    if (whole.kind == binxml::TextKind::UniqueId) {
      id = whole.value.guid;
    } else {
      binxml::AppendText(text, whole);
      id = ParseUniqueId(text);
    }
    return {};
  }
  if (const auto ec = r.Read())
    return ec;
  if (r.Type() == NodeType::Text && r.Values().size() == 1 &&
      r.Value().kind == binxml::TextKind::UniqueId) {
    const binxml::TextView first = r.Value();
    if (const auto ec = r.Read())
      return ec;
    if (r.Type() == NodeType::EndElement) {
      id = first.value.guid;
      return {};
    }
    binxml::AppendText(text, first);  // more text follows: parse it all
  }
  for (;;) {
    switch (r.Type()) {
      case NodeType::Text:
        for (std::size_t i = 0; i < r.Values().size(); ++i) {
          if (i > 0)
            text.push_back(' ');
          binxml::AppendText(text, r.Values()[i]);
        }
        break;
      case NodeType::Comment:
        break;
      case NodeType::EndElement:
        id = ParseUniqueId(text);
        return {};
      default:
        return WireErrc::MalformedXml;
    }
    if (const auto ec = r.Read())
      return ec;
  }
}

// Compares the resolved namespace, not the prefix, so a sender may choose its own prefixes.
bool Is(const binxml::Reader& r, std::string_view ns, std::string_view local) {
  return r.LocalName() == local && r.NamespaceUri() == ns;
}

std::error_code ReadReplyTo(binxml::Reader& r, bool& anonymous) {
  bool element = false;
  std::string text;
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return ec;
    if (!element)
      return {};
    if (Is(r, kAddressingNamespace, "Address")) {
      std::string_view address;
      if (const auto ec = ReadTextView(r, text, address))
        return ec;
      // Any other address sets false, and so does not count as an error. If Address is repeated,
      // the last one decides.
      anonymous = Trim(address) == kAnonymousAddress;
    } else if (const auto ec = r.Skip()) {
      return ec;
    }
  }
}

// A header's text, trimmed. When it is one piece of the message (a Chars text of `document`, or
// a dictionary string, which the message's session holds) it is a view of it and `spill` is
// emptied; else it is copied into `spill`, which the caller keeps.
std::string_view KeepText(std::string_view text, bool dictionary,
                          std::span<const std::byte> document, std::string& spill) {
  text = Trim(text);
  const auto* begin = reinterpret_cast<const char*>(document.data());
  if (text.empty() || dictionary ||
      (text.data() >= begin && text.data() + text.size() <= begin + document.size())) {
    spill.clear();
    return text;
  }
  spill.assign(text);
  return spill;
}

std::error_code ReadHeaders(binxml::Reader& r, ReceivedHeaders& h,
                            std::span<const std::byte> document, std::string& spillAction,
                            std::string& spillTo) {
  bool element = false;
  std::string text;
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return ec;
    if (!element)
      return {};
    std::error_code ec;
    if (r.NamespaceUri() != kAddressingNamespace) {
      ec = r.Skip();  // headers of other protocols are not this client's business
    } else if (r.LocalName() == "Action") {
      std::string_view action;
      bool dictionary = false;
      if (!(ec = ReadTextView(r, text, action, &dictionary)))
        h.action = KeepText(action, dictionary, document, spillAction);
    } else if (r.LocalName() == "MessageID") {
      ec = ReadMessageId(r, text, h.messageId);
    } else if (r.LocalName() == "RelatesTo") {
      ec = ReadMessageId(r, text, h.relatesTo);
    } else if (r.LocalName() == "To") {
      std::string_view to;
      bool dictionary = false;
      if (!(ec = ReadTextView(r, text, to, &dictionary)))
        h.to = KeepText(to, dictionary, document, spillTo);
    } else if (r.LocalName() == "ReplyTo") {
      ec = ReadReplyTo(r, h.replyToAnonymous);
    } else {
      ec = r.Skip();
    }
    if (ec)
      return ec;
  }
}

// The records of an attribute or a namespace declaration, which follow their element's name.
bool IsAttributeRecord(std::byte b) {
  return b >= std::byte{0x04} && b <= std::byte{0x3F};
}

// The quotas within which the usual envelope and header block read (ReadUsualHeaders):
// Envelope, Header, ReplyTo and Address open at once, records up to 9 bytes.
bool UsualQuotas(const binxml::ReaderQuotas& quotas) {
  return quotas.MaxDepth >= 4 && quotas.MaxBytesPerRead >= 16;
}

// A DictionaryTextWithEndElement record of a header at `i`, its string of ASCII in `out` (trimmed)
// and `i` after it; false, with nothing read, for anything else. Kept out of line, so that the
// Chars8 texts of the usual block read as fast as before.
[[gnu::noinline]] bool ReadDictionaryText(std::span<const std::byte> doc, std::size_t& i,
                                          const binxml::SessionSnapshot& session,
                                          std::string_view& out) {
  if (i >= doc.size() || doc[i] != std::byte{0xAB})
    return false;
  std::uint32_t id = 0;
  std::error_code ec;
  const std::size_t length = DecodeMultiByteInt31(doc.subspan(i + 1), id, ec);
  if (ec)
    return false;
  const auto s = (id & 1) != 0 ? session.Lookup(id) : binxml::StaticDictionary::Lookup(id);
  if (!s || !binxml::detail::IsAscii(s->data(), s->size()))
    return false;
  out = Trim(*s);
  i += 1 + length;
  return true;
}

// The header block as WCF writes it, read from its bytes at `at` (the record after s:Envelope,
// whose s and a prefixes are the envelope's and addressing's): s:Header holding only the
// addressing headers the library reads, each the one record of its dictionary name (with
// s:mustUnderstand="1" on Action and To) and one text record that ends it: a Chars8 text of
// ASCII or a dictionary string of ASCII (as .NET writes Action and To, from its session or the
// static dictionary), or a UniqueId; ReplyTo holds only its Address. Fills `h` and `end` (after the
// block's EndElement) and tells whether the literal name "Address" came in it. False, having filled
// nothing, for anything else, which the reader then reads node by node: so is any text that
// would not read within the quotas, and any block under quotas too small for its records.
bool ReadUsualHeaders(std::span<const std::byte> doc, std::size_t at,
                      const binxml::SessionSnapshot& session, const binxml::ReaderQuotas& quotas,
                      ReceivedHeaders& h, std::size_t& end, bool& literalAddress) {
  if (!UsualQuotas(quotas))
    return false;
  const std::size_t n = doc.size();
  std::size_t i = at;
  auto byte = [&](std::size_t k) { return k < n ? static_cast<int>(doc[k]) : -1; };
  auto chars8 = [&](std::string_view& out) {
    if (byte(i) != 0x99 || i + 2 > n)
      return false;
    const std::size_t length = static_cast<std::uint8_t>(doc[i + 1]);
    if (length > n - i - 2 || length > static_cast<std::size_t>(quotas.MaxStringContentLength))
      return false;
    const auto* p = reinterpret_cast<const char*>(doc.data() + i + 2);
    if (!binxml::detail::IsAscii(p, length))
      return false;
    out = Trim(std::string_view(p, length));
    i += 2 + length;
    return true;
  };
  auto uniqueId = [&](std::optional<binxml::GuidBytes>& out) {
    if (byte(i) != 0xAD || n - i < 17)
      return false;
    binxml::GuidBytes g;
    std::memcpy(g.data(), doc.data() + i + 1, g.size());
    out = g;
    i += 17;
    return true;
  };
  if (byte(i) != 0x56 || byte(i + 1) != 0x08)  // <s:Header>
    return false;
  i += 2;
  ReceivedHeaders read;
  bool literal = false;
  for (;;) {
    if (byte(i) == 0x01) {
      ++i;
      break;
    }
    if (byte(i) != 0x44)  // <a:...>, by a one-byte id
      return false;
    const int id = byte(i + 1);
    i += 2;
    switch (id) {
      case 0x0A:  // Action
      case 0x0C:  // To
        if (byte(i) == 0x1E && byte(i + 1) == 0x00 && byte(i + 2) == 0x82)
          i += 3;  // s:mustUnderstand="1"
        if (std::string_view& value = id == 0x0A ? read.action : read.to;
            !chars8(value) && !ReadDictionaryText(doc, i, session, value))
          return false;
        break;
      case 0x1A:  // MessageID
        if (!uniqueId(read.messageId))
          return false;
        break;
      case 0x12:  // RelatesTo
        if (!uniqueId(read.relatesTo))
          return false;
        break;
      case 0x2C: {  // ReplyTo, with its Address
        constexpr std::string_view kAddress =
            "\x5E\x07"
            "Address";
        if (n - i >= kAddress.size() &&
            std::memcmp(doc.data() + i, kAddress.data(), kAddress.size()) == 0) {
          i += kAddress.size();
          literal = true;
        } else if (byte(i) == 0x44 && byte(i + 1) == 0x2A) {
          i += 2;
        } else {
          return false;
        }
        std::string_view address;
        if ((!chars8(address) && !ReadDictionaryText(doc, i, session, address)) || byte(i) != 0x01)
          return false;
        ++i;
        read.replyToAnonymous = address == kAnonymousAddress;
        break;
      }
      default:
        return false;
    }
  }
  h = read;
  end = i;
  literalAddress = literal;
  return true;
}

// Reader on s:Code or s:Subcode: reads its Value and, one level down, its Subcode's Value.
std::error_code ReadCode(binxml::Reader& r, std::string& code, std::string* subcode) {
  bool element = false;
  std::string text;
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return ec;
    if (!element)
      return {};
    std::error_code ec;
    if (Is(r, kEnvelopeNamespace, "Value")) {
      ec = ReadText(r, text);
      code = LocalPart(Trim(text));
    } else if (subcode != nullptr && Is(r, kEnvelopeNamespace, "Subcode")) {
      ec = ReadCode(r, *subcode, nullptr);
    } else {
      ec = r.Skip();
    }
    if (ec)
      return ec;
  }
}

std::error_code ReadFault(binxml::Reader& r, SoapFault& f) {
  bool element = false;
  std::string text;
  bool haveReason = false;
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return ec;
    if (!element)
      return {};
    std::error_code ec;
    if (Is(r, kEnvelopeNamespace, "Code")) {
      ec = ReadCode(r, f.code, &f.subcode);
    } else if (Is(r, kEnvelopeNamespace, "Reason")) {
      // The first Text is the reason; others are the same in other languages.
      for (;;) {
        // Leaves the loop on an error or at the end of Reason. `element` is shared with the outer
        // loop, which sets it again before testing it.
        if ((ec = NextChild(r, element)) || !element)
          break;
        if (!haveReason && Is(r, kEnvelopeNamespace, "Text")) {
          ec = ReadText(r, f.reason);
          haveReason = true;
        } else {
          ec = r.Skip();
        }
        if (ec)
          break;
      }
    } else if (Is(r, kEnvelopeNamespace, "Detail")) {
      // A Detail that is empty or holds only text has no element to open later, so hasDetail stays
      // false.
      ec = NextChild(r, element);
      if (!ec && element) {
        f.hasDetail = true;
        // The names are copied before Skip moves the reader off the element.
        f.detailName = r.LocalName();
        f.detailNamespace = r.NamespaceUri();
        ec = r.Skip();
        // Passes over the remaining children, so that the reader ends on Detail's own end and the
        // outer loop goes on with the Fault's next child. The comma expression tests `element`
        // only after NextChild has succeeded.
        while (!ec && (ec = NextChild(r, element), !ec) && element)
          ec = r.Skip();
      }
    } else {
      ec = r.Skip();
    }
    if (ec)
      return ec;
  }
}

// The head of the usual envelope, <s:Envelope xmlns:s="..." xmlns:a="..."> by the static
// dictionary, as WCF writes every message; and an EndElement, to read it as a whole document.
constexpr std::array<std::byte, 11> kUsualEnvelopeDocument = {
    std::byte{0x56}, std::byte{0x02}, std::byte{0x0B}, std::byte{0x01},
    std::byte{0x73}, std::byte{0x04}, std::byte{0x0B}, std::byte{0x01},
    std::byte{0x61}, std::byte{0x06}, std::byte{0x01}};
constexpr std::span<const std::byte> kUsualEnvelope =
    std::span(kUsualEnvelopeDocument).first(kUsualEnvelopeDocument.size() - 1);

// A reader standing on the usual envelope element, read once: its prefixes are views into the
// bytes above, its namespaces the static dictionary's strings.
const binxml::ReaderCheckpoint& UsualEnvelope() {
  static const binxml::ReaderCheckpoint checkpoint = [] {
    binxml::Reader r;
    r.Reset(kUsualEnvelopeDocument);
    [[maybe_unused]] const auto ec = r.Read();
    assert(!ec && r.LocalName() == "Envelope");
    return r.Checkpoint();
  }();
  return checkpoint;
}

std::error_code CheckEnvelope(const binxml::Reader& r) {
  if (r.Type() != NodeType::Element || r.LocalName() != "Envelope")
    return SoapErrc::NotAnEnvelope;
  // Tested before the general namespace check, which would otherwise report a SOAP 1.1 envelope as
  // NotAnEnvelope.
  if (r.NamespaceUri() == kSoap11EnvelopeNamespace)
    return SoapErrc::UnsupportedEnvelopeVersion;
  if (r.NamespaceUri() != kEnvelopeNamespace)
    return SoapErrc::NotAnEnvelope;
  return {};
}

// Must be called directly after StartElement, before any content, because it adds an attribute to
// the element just opened.
void WriteMustUnderstand(binxml::Writer& w) {
  w.StartAttribute("s", "mustUnderstand");
  w.WriteInt32(1);
  w.EndAttribute();
}

}  // namespace

std::optional<binxml::GuidBytes> ParseUniqueId(std::string_view text) {
  text = Trim(text);
  constexpr std::string_view kScheme = "urn:uuid:";
  if (text.size() >= kScheme.size()) {
    bool scheme = true;
    for (std::size_t i = 0; i < kScheme.size() && scheme; ++i)
      scheme = (text[i] | 0x20) == kScheme[i];  // letters in any case; ':' is unchanged
    if (scheme)
      text.remove_prefix(kScheme.size());
  }
  // 32 hexadecimal digits and four hyphens. Braces or any other decoration make the length wrong
  // and are refused.
  if (text.size() != 36)
    return std::nullopt;
  std::uint8_t bytes[16] = {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      continue;
    }
    // Takes two digits per byte; the extra increment below steps over the second one. Each group
    // has an even number of digits, so a pair never spans a valid hyphen, and the 32 digits fill
    // exactly 16 bytes.
    const int hi = HexValue(text[i]);
    const int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0)
      return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  // Text order is Data1 Data2 Data3 Data4 big-endian; the wire order has the first three
  // little-endian.
  binxml::GuidBytes g{};
  // For "00112233-4455-6677-8899-aabbccddeeff" the result starts 33 22 11 00 55 44 77 66, and the
  // last eight bytes stay in text order.
  constexpr std::size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < 16; ++i)
    g[i] = bytes[kOrder[i]];
  return g;
}

std::vector<std::byte> EncodeMessage(binxml::WriterSession& session, const MessageHeaders& headers,
                                     const BodyWriter& body) {
  binxml::Writer w(&session, true);
  w.StartElement("s", "Envelope");
  w.WriteXmlnsAttribute("s", kEnvelopeNamespace);
  w.WriteXmlnsAttribute("a", kAddressingNamespace);
  w.StartElement("s", "Header");
  w.StartElement("a", "Action");
  WriteMustUnderstand(w);
  w.WriteString(headers.action);
  w.EndElement();
  if (headers.messageId) {
    w.StartElement("a", "MessageID");
    w.WriteUniqueId(*headers.messageId);
    w.EndElement();
  }
  if (headers.relatesTo) {
    w.StartElement("a", "RelatesTo");
    w.WriteUniqueId(*headers.relatesTo);
    w.EndElement();
  }
  if (headers.replyToAnonymous) {
    w.StartElement("a", "ReplyTo");
    w.StartElement("a", "Address");
    w.WriteDictionaryString(kAnonymousAddress);
    w.EndElement();
    w.EndElement();
  }
  if (!headers.to.empty()) {
    w.StartElement("a", "To");
    WriteMustUnderstand(w);
    w.WriteString(headers.to);
    w.EndElement();
  }
  w.EndElement();
  w.StartElement("s", "Body");
  try {
    // An empty std::function would throw when called; here it stands for an empty Body.
    if (body)
      body(w);
  } catch (...) {
    w.Reset();  // forgets the session strings this message added
    throw;
  }
  w.EndElement();
  w.EndElement();
  std::vector<std::byte> out;
  if (const auto ec = w.Finish(out))
    throw WireError(ec, "encoding the message " + headers.action);
  return out;
}

IncomingMessage::IncomingMessage() = default;
IncomingMessage::IncomingMessage(IncomingMessage&&) noexcept = default;
IncomingMessage& IncomingMessage::operator=(IncomingMessage&&) noexcept = default;
IncomingMessage::~IncomingMessage() = default;

std::error_code IncomingMessage::Decode(binxml::ReaderSession& session,
                                        std::vector<std::byte> payload,
                                        const binxml::ReaderQuotas& quotas, IncomingMessage& out) {
  return Decode(session, std::move(payload), quotas, out, true);
}

std::error_code IncomingMessage::DecodeNodeByNode(binxml::ReaderSession& session,
                                                  std::vector<std::byte> payload,
                                                  const binxml::ReaderQuotas& quotas,
                                                  IncomingMessage& out) {
  return Decode(session, std::move(payload), quotas, out, false);
}

std::error_code IncomingMessage::Decode(binxml::ReaderSession& session,
                                        std::vector<std::byte> payload,
                                        const binxml::ReaderQuotas& quotas, IncomingMessage& out,
                                        bool usualHeaders) {
  out.Clear();
  std::span<const std::byte> document;
  if (const auto ec = session.Apply(payload, document))
    return ec;
  IncomingMessage& m = out;
  m.documentOffset_ = static_cast<std::size_t>(document.data() - payload.data());
  m.payload_ = std::move(payload);  // the buffer moves along, `document` still points into it
  m.quotas_ = quotas;
  m.session_ = session.Snapshot();

  // The headers are read here, the body only by whoever reads the message: reading stops at the
  // Body element, which the checkpoint remembers, and looks only at its first child to tell a
  // fault.
  binxml::ScratchReader scratch;
  binxml::Reader& r = *scratch;
  r.SetQuotas(quotas);
  auto fail = [&](std::error_code ec) {
    out.Clear();
    return ec;
  };
  bool usualEnvelope = false;
  if (usualHeaders && UsualQuotas(quotas) && document.size() > kUsualEnvelope.size() &&
      std::memcmp(document.data(), kUsualEnvelope.data(), kUsualEnvelope.size()) == 0 &&
      !IsAttributeRecord(document[kUsualEnvelope.size()])) {
    // The usual envelope element, with no more attributes: the reader starts on it as if it had
    // read it, counting its two prefixes as reading them would.
    r.ResumeOnElement(document, m.session_, UsualEnvelope());
    static constexpr std::string_view kPrefixes[] = {"s", "a"};
    if (const auto status = r.PassOver(r.ContentOffset(), kPrefixes))
      return fail(make_error_code(status.Code()));
    usualEnvelope = true;
  } else {
    r.Reset(document, m.session_);
    if (const auto ec = r.Read())
      return fail(ec);
    if (const auto ec = CheckEnvelope(r))
      return fail(ec);
  }
  bool element = false;
  bool haveHeader = false;
  const auto bound = [&r](std::string_view prefix, std::string_view ns) {
    const auto* b = r.LookupNamespace(prefix);
    return b != nullptr && *b == ns;
  };
  if (usualEnvelope ||
      (usualHeaders && bound("s", kEnvelopeNamespace) && bound("a", kAddressingNamespace))) {
    // The usual header block is read from its bytes, and the reader goes on after it.
    std::size_t end = 0;
    bool literalAddress = false;
    if (ReadUsualHeaders(document, r.ContentOffset(), m.session_, quotas, m.headers_, end,
                         literalAddress)) {
      static constexpr std::string_view kAddress[] = {"Address"};
      const auto names = literalAddress ? std::span(kAddress) : std::span<const std::string_view>();
      if (const auto status = r.PassOver(end, names))
        return fail(make_error_code(status.Code()));
      haveHeader = true;
    }
  }
  std::string spillAction, spillTo;  // header texts that are not one piece of the message
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return fail(ec);
    if (!element)
      return fail(SoapErrc::MissingBody);
    std::error_code ec;
    if (!haveHeader && Is(r, kEnvelopeNamespace, "Header")) {
      haveHeader = true;
      ec = ReadHeaders(r, m.headers_, document, spillAction, spillTo);
    } else if (Is(r, kEnvelopeNamespace, "Body")) {
      break;
    } else {
      ec = r.Skip();
    }
    if (ec)
      return fail(ec);
  }
  if (!spillAction.empty())
    m.headers_.action = m.Owned().action = std::move(spillAction);
  if (!spillTo.empty())
    m.headers_.to = m.Owned().to = std::move(spillTo);
  if (const auto ec = NextChild(r, element))
    return fail(ec);
  if (element) {
    // OpenBody starts here: on the element, or before it when it has attributes (which are read
    // again). Should it be too deep to keep, OpenBody reads the envelope again.
    r.Checkpoint(m.open_);
    m.onFirst_ = r.Attributes().empty();
  }
  if (element && Is(r, kEnvelopeNamespace, "Fault")) {
    m.isFault_ = true;
    m.fault_ = std::make_unique<SoapFault>();
    if (const auto ec = ReadFault(r, *m.fault_))
      return fail(ec);
  }
  m.decoded_ = true;
  return {};
}

std::vector<std::byte> IncomingMessage::ReleaseBuffer() noexcept {
  std::vector<std::byte> buffer = std::move(payload_);
  Clear();
  buffer.clear();
  return buffer;
}

void IncomingMessage::Clear() {
  payload_.clear();
  documentOffset_ = 0;
  session_ = {};
  open_.Clear();
  onFirst_ = false;
  headers_ = {};
  owned_.reset();
  fault_.reset();
  isFault_ = false;
  decoded_ = false;
}

IncomingMessage::OwnedTexts& IncomingMessage::Owned() {
  if (owned_ == nullptr)
    owned_ = std::make_unique<OwnedTexts>();
  return *owned_;
}

const ReceivedHeaders& IncomingMessage::Headers() const {
  return headers_;
}
IncomingMessage IncomingMessage::WithHeaders(const MessageHeaders& headers) {
  IncomingMessage m;
  auto& texts = m.Owned();
  texts.action = headers.action;
  texts.to = headers.to;
  m.headers_ = {texts.action, headers.messageId, headers.relatesTo, texts.to,
                headers.replyToAnonymous};
  return m;
}
bool IncomingMessage::IsFault() const {
  return isFault_;
}
const SoapFault& IncomingMessage::Fault() const {
  static const SoapFault kNone;
  return fault_ != nullptr ? *fault_ : kNone;
}

namespace {

// Moves to the child element `local` of the SOAP namespace, passing over the others; `missing`
// when the current element has none.
std::error_code FindChild(binxml::Reader& r, std::string_view local, SoapErrc missing) {
  bool element = false;
  for (;;) {
    if (const auto ec = NextChild(r, element))
      return ec;
    if (!element)
      return missing;
    if (Is(r, kEnvelopeNamespace, local))
      return {};
    if (const auto ec = r.Skip())
      return ec;
  }
}

}  // namespace

std::error_code IncomingMessage::OpenBody(binxml::Reader& reader) const {
  if (!decoded_)
    return SoapErrc::NotDecoded;
  reader.SetQuotas(quotas_);
  reader.SetDictionary(nullptr);
  const auto document = std::span(payload_).subspan(documentOffset_);
  if (open_.Valid() && onFirst_) {
    reader.ResumeOnElement(document, session_, open_);
    if (reader.Type() != NodeType::Element)
      return WireErrc::InvalidArgument;
    return {};
  }
  if (open_.Valid()) {
    reader.ResumeBefore(document, session_, open_);
  } else {
    reader.Reset(document, session_);
    if (const auto ec = reader.Read())
      return ec;
    if (const auto ec = CheckEnvelope(reader))
      return ec;
    if (const auto ec = FindChild(reader, "Body", SoapErrc::MissingBody))
      return ec;
  }
  bool element = false;
  return NextChild(reader, element);
}

std::error_code IncomingMessage::OpenFaultDetail(binxml::Reader& reader) const {
  if (!isFault_ || fault_ == nullptr || !fault_->hasDetail)
    return SoapErrc::MissingFaultDetail;
  if (const auto ec = OpenBody(reader))
    return ec;
  if (const auto ec = FindChild(reader, "Detail", SoapErrc::MissingFaultDetail))
    return ec;
  bool element = false;
  if (const auto ec = NextChild(reader, element))
    return ec;
  return element ? std::error_code{} : make_error_code(SoapErrc::MissingFaultDetail);
}

}  // namespace tessel::transport::soap
