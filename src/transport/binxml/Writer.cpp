/*
 * Turns a sequence of calls into binary XML records in one byte buffer, choosing a compact record
 * type for names and values. Start and end calls move a small state machine (content, start tag,
 * attribute, attribute value) that decides which call may come next; a call out of place sets
 * error_. The typed Write methods wrap their value in a TextView and go through WriteText, which
 * asks BeginText for the position and lets PutTextRecord encode. Names pass through NameId, which
 * looks for a dictionary id. Finish ends each document: it hands out the bytes and commits the
 * session, or drops both on an error.
 */
#include "transport/binxml/Writer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "transport/Error.hpp"
#include "transport/binxml/StaticDictionary.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::binxml {
namespace {

bool IsLetterPrefix(std::string_view p) {
  return p.size() == 1 && p[0] >= 'a' && p[0] <= 'z';
}

// The length limit matters because PutString narrows the size to 32 bits and writes it as a
// MultiByteInt31. The unit count is required by ValidateUtf8 but not used here.
bool ValidName(std::string_view s) {
  std::size_t units = 0;
  return !s.empty() && s.size() <= kMultiByteInt31Max && ValidateUtf8(s, units);
}

bool ValidPrefix(std::string_view p) {
  return p.empty() || IsLetterPrefix(p) || ValidName(p);
}

}  // namespace

bool Writer::Fail() {
  // Only the first error is kept. Calls after it may still append to buf_, which does no harm
  // because Finish then discards the buffer. The false result lets BeginText return Fail()
  // directly.
  if (!error_)
    error_ = WireErrc::InvalidArgument;
  return false;
}

void Writer::Reset() {
  buf_.clear();
  state_ = State::Content;
  open_ = 0;
  lastText_ = kNone;
  listOpen_ = false;
  error_.clear();
  // The strings this document added were not sent in a table, so they must leave the session too;
  // otherwise a later document could refer to ids the reader has never been told.
  if (session_ != nullptr)
    session_->Rollback();
}

// Writes sizeof(T) bytes, lowest first, whatever the byte order of the host. Floating-point values
// go by their bit pattern, not by conversion. Negative integers are sign-extended to 64 bits and
// then cut to size: an int16 of -2 becomes FE FF.
template <class T>
void Writer::PutLe(T v) {
  std::uint64_t bits = 0;
  if constexpr (std::is_same_v<T, float>) {
    std::uint32_t b32;
    std::memcpy(&b32, &v, sizeof b32);
    bits = b32;
  } else if constexpr (std::is_same_v<T, double>) {
    std::memcpy(&bits, &v, sizeof bits);
  } else {
    bits = static_cast<std::uint64_t>(v);
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    buf_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
  }
}

void Writer::PutString(std::string_view s) {
  AppendMultiByteInt31(buf_, static_cast<std::uint32_t>(s.size()));
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  buf_.insert(buf_.end(), p, p + s.size());
}

void Writer::PutDictionaryId(std::uint32_t id) {
  AppendMultiByteInt31(buf_, id);
}

std::optional<std::uint32_t> Writer::NameId(std::string_view s, bool& valid) {
  valid = true;
  // Both lookups come before the UTF-8 check, so known strings skip its cost. The session is
  // searched even when namesToSession_ is false, since ids already in it can still be used.
  if (auto id = StaticDictionary::Find(s))
    return id;
  if (session_ != nullptr) {
    if (auto id = session_->Find(s))
      return id;
  }
  valid = ValidName(s);
  if (!valid || session_ == nullptr || !namesToSession_)
    return std::nullopt;
  // No id may come back when the session is full. valid is still true then, so the caller writes
  // the name inline instead of failing.
  return session_->FindOrAdd(s);
}

void Writer::StartElement(std::string_view prefix, std::string_view localName) {
  bool valid = false;
  // In a wrong state NameId is not called, so nothing enters the session, and valid stays false,
  // which leads to Fail below. A bad prefix is noticed only after NameId may have added the name;
  // the rollback in Reset takes it out again.
  const auto id = state_ == State::Attribute || state_ == State::AttributeValue
                      ? std::nullopt
                      : NameId(localName, valid);
  if (!valid || !ValidPrefix(prefix)) {
    Fail();
    return;
  }
  // A text before this child no longer ends its element. If its position were kept, the EndElement
  // of an empty child would be folded into the parent's text.
  lastText_ = kNone;
  if (prefix.empty()) {
    PutByte(id ? 0x42 : 0x40);
  } else if (IsLetterPrefix(prefix)) {
    // One-letter prefixes are part of the record type and need no string: prefix "c" gives 0x46
    // with a dictionary id and 0x60 with an inline name.
    PutByte(static_cast<std::uint8_t>((id ? 0x44 : 0x5E) + (prefix[0] - 'a')));
  } else {
    PutByte(id ? 0x43 : 0x41);
    PutString(prefix);
  }
  if (id) {
    PutDictionaryId(*id);
  } else {
    PutString(localName);
  }
  ++open_;
  state_ = State::StartTag;
}

void Writer::WriteXmlnsAttribute(std::string_view prefix, std::string_view namespaceUri) {
  // An empty URI is allowed only together with an empty prefix, which removes the default
  // namespace. It starts as valid because NameId would reject an empty string; it is then written
  // inline with length 0.
  bool valid = namespaceUri.empty();
  const auto id = state_ != State::StartTag || valid ? std::nullopt : NameId(namespaceUri, valid);
  if (!valid || state_ != State::StartTag || !ValidPrefix(prefix) ||
      (!prefix.empty() && namespaceUri.empty()) || prefix == "xmlns") {
    Fail();
    return;
  }
  if (prefix.empty()) {
    PutByte(id ? 0x0A : 0x08);
  } else {
    PutByte(id ? 0x0B : 0x09);
    PutString(prefix);
  }
  if (id) {
    PutDictionaryId(*id);
  } else {
    PutString(namespaceUri);
  }
}

void Writer::StartAttribute(std::string_view prefix, std::string_view localName) {
  bool valid = false;
  // As in StartElement, a wrong state skips NameId and leaves valid false, so an attribute after
  // content or inside another attribute fails without touching the session.
  const auto id = state_ != State::StartTag ? std::nullopt : NameId(localName, valid);
  if (!valid || !ValidPrefix(prefix) || prefix == "xmlns") {
    Fail();
    return;
  }
  if (prefix.empty()) {
    PutByte(id ? 0x06 : 0x04);
  } else if (IsLetterPrefix(prefix)) {
    PutByte(static_cast<std::uint8_t>((id ? 0x0C : 0x26) + (prefix[0] - 'a')));
  } else {
    PutByte(id ? 0x07 : 0x05);
    PutString(prefix);
  }
  if (id) {
    PutDictionaryId(*id);
  } else {
    PutString(localName);
  }
  state_ = State::Attribute;
}

void Writer::EndAttribute() {
  if (state_ == State::Attribute) {
    PutByte(0xA8);  // no value given: the empty string
  } else if (state_ != State::AttributeValue) {
    Fail();
    return;
  }
  state_ = State::StartTag;
}

void Writer::WriteAttribute(std::string_view prefix, std::string_view localName,
                            const TextView& value) {
  StartAttribute(prefix, localName);
  WriteText(value);
  EndAttribute();
}

void Writer::EndElement() {
  if (open_ == 0 || state_ == State::Attribute || state_ == State::AttributeValue) {
    Fail();
    return;
  }
  // The text record types written here are even, so setting the lowest bit gives the form that
  // also closes the element: 0x98 becomes 0x99 and no end record is needed. Anything written after
  // the text must have cleared lastText_, or the wrong record would be changed.
  if (lastText_ != kNone) {
    buf_[lastText_] |= std::byte{0x01};  // the text record's WithEndElement form
  } else {
    PutByte(0x01);
  }
  lastText_ = kNone;
  --open_;
  state_ = State::Content;
}

// Checks where a text may go; true when it is content (not an attribute value).
bool Writer::BeginText() {
  // The first text or child closes the start tag, after which attributes are refused. Text outside
  // an element fails. False means either an attribute value or an error, so callers must look at
  // error_ to tell them apart.
  switch (state_) {
    case State::Attribute:
      state_ = State::AttributeValue;
      return false;
    case State::AttributeValue:
      return Fail();  // one text record per attribute value
    case State::StartTag:
      state_ = State::Content;
      [[fallthrough]];
    case State::Content:
      if (open_ == 0)
        return Fail();
      return true;
  }
  return false;
}

void Writer::PutRecordType(std::uint8_t type) {
  // Remember where a content text starts, so that EndElement can turn it into its
  // WithEndElement form.
  if (state_ == State::Content && !listOpen_)
    lastText_ = buf_.size();
  PutByte(type);
}

// Picks the narrowest record that holds the value; 0 and 1 need no payload at all. For example,
// -128 is written as 88 80, while 200 does not fit a signed byte and becomes 8A C8 00.
void Writer::PutInt(std::int64_t v) {
  if (v == 0) {
    PutRecordType(0x80);
  } else if (v == 1) {
    PutRecordType(0x82);
  } else if (v >= std::numeric_limits<std::int8_t>::min() &&
             v <= std::numeric_limits<std::int8_t>::max()) {
    PutRecordType(0x88);
    PutLe(static_cast<std::int8_t>(v));
  } else if (v >= std::numeric_limits<std::int16_t>::min() &&
             v <= std::numeric_limits<std::int16_t>::max()) {
    PutRecordType(0x8A);
    PutLe(static_cast<std::int16_t>(v));
  } else if (v >= std::numeric_limits<std::int32_t>::min() &&
             v <= std::numeric_limits<std::int32_t>::max()) {
    PutRecordType(0x8C);
    PutLe(static_cast<std::int32_t>(v));
  } else {
    PutRecordType(0x8E);
    PutLe(v);
  }
}

void Writer::PutTextRecord(const TextView& t) {
  switch (t.kind) {
    case TextKind::Empty:
      PutRecordType(0xA8);
      return;
    case TextKind::Bool:
      PutRecordType(t.value.b ? 0x86 : 0x84);
      return;
    case TextKind::Int:
      PutInt(t.value.i);
      return;
    case TextKind::UInt64:
      if (t.value.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        PutInt(static_cast<std::int64_t>(t.value.u));
      } else {
        PutRecordType(0xB2);
        PutLe(t.value.u);
      }
      return;
    case TextKind::Float: {
      // As WCF: an integral value goes as the smallest integer record.
      const float f = t.value.f;
      // The range test must come before the cast, which is undefined for values outside int64. The
      // upper bound is exclusive because 2^63 itself does not fit; NaN fails the comparisons and
      // goes out as a float.
      if (f >= -9.2233720368547758e18f && f < 9.2233720368547758e18f &&
          static_cast<float>(static_cast<std::int64_t>(f)) == f) {
        PutInt(static_cast<std::int64_t>(f));
      } else {
        PutRecordType(0x90);
        PutLe(f);
      }
      return;
    }
    case TextKind::Double: {
      // As WCF: integral values in the Int32 range as integers, values exact in single
      // precision as FloatText, the rest as DoubleText.
      const double d = t.value.d;
      // 3.0 is written as the integer 3, 0.5 as a float and 0.1 as a double. Negative zero is kept
      // out of the integer branch, which would lose its sign, and goes as a float. NaN fails every
      // test and ends up as a double. The range tests also guard the casts.
      if (d >= std::numeric_limits<std::int32_t>::min() &&
          d <= std::numeric_limits<std::int32_t>::max() &&
          static_cast<double>(static_cast<std::int32_t>(d)) == d && !(d == 0 && std::signbit(d))) {
        PutInt(static_cast<std::int32_t>(d));
      } else if ((std::isinf(d) ||
                  std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())) &&
                 static_cast<double>(static_cast<float>(d)) == d) {
        PutRecordType(0x90);
        PutLe(static_cast<float>(d));
      } else {
        PutRecordType(0x92);
        PutLe(d);
      }
      return;
    }
    case TextKind::Decimal:
      PutRecordType(0x94);
      PutLe<std::uint16_t>(0);
      PutLe<std::uint8_t>(t.value.dec.scale);
      PutLe<std::uint8_t>(t.value.dec.negative ? 0x80 : 0);
      PutLe(t.value.dec.hi);
      PutLe(t.value.dec.lo);
      return;
    case TextKind::DateTime: {
      // The kind takes the top two bits and the ticks the lower 62, so the ticks are masked first
      // to keep them from spilling into the kind. Kind 1 with 5 ticks gives 0x4000000000000005.
      auto ticks = static_cast<std::uint64_t>(t.value.dt.ticks) & 0x3FFFFFFFFFFFFFFF;
      PutRecordType(0x96);
      PutLe(ticks | (static_cast<std::uint64_t>(t.value.dt.kind) << 62));
      return;
    }
    case TextKind::TimeSpan:
      PutRecordType(0xAE);
      PutLe(t.value.i);
      return;
    case TextKind::UniqueId:
    case TextKind::Uuid: {
      PutRecordType(t.kind == TextKind::UniqueId ? 0xAC : 0xB0);
      const auto* p = reinterpret_cast<const std::byte*>(t.value.guid.data());
      buf_.insert(buf_.end(), p, p + 16);
      return;
    }
    case TextKind::Chars: {
      std::size_t units = 0;
      if (t.chars.size() > kMultiByteInt31Max || !ValidateUtf8(t.chars, units)) {
        Fail();
        return;
      }
      if (t.chars.empty()) {
        PutRecordType(0xA8);
        return;
      }
      const auto* p = reinterpret_cast<const std::byte*>(t.chars.data());
      // Ten characters of three UTF-8 bytes and one UTF-16 unit each take 20 bytes instead of 30.
      // On a tie UTF-8 is kept. The length written is in bytes, not units.
      if (2 * units < t.chars.size()) {  // UTF-16 is shorter, as for most non-Latin text
        const std::size_t n = 2 * units;
        if (n <= 0xFF) {
          PutRecordType(0xB6);
          PutLe(static_cast<std::uint8_t>(n));
        } else if (n <= 0xFFFF) {
          PutRecordType(0xB8);
          PutLe(static_cast<std::uint16_t>(n));
        } else {
          PutRecordType(0xBA);
          PutLe(static_cast<std::int32_t>(n));
        }
        AppendUtf8AsUtf16Le(buf_, t.chars);
        return;
      }
      const std::size_t n = t.chars.size();
      if (n <= 0xFF) {
        PutRecordType(0x98);
        PutLe(static_cast<std::uint8_t>(n));
      } else if (n <= 0xFFFF) {
        PutRecordType(0x9A);
        PutLe(static_cast<std::uint16_t>(n));
      } else {
        PutRecordType(0x9C);
        PutLe(static_cast<std::int32_t>(n));
      }
      buf_.insert(buf_.end(), p, p + n);
      return;
    }
    case TextKind::Bytes: {
      const std::size_t n = t.chars.size();
      if (n > kMultiByteInt31Max) {
        Fail();
        return;
      }
      if (n <= 0xFF) {
        PutRecordType(0x9E);
        PutLe(static_cast<std::uint8_t>(n));
      } else if (n <= 0xFFFF) {
        PutRecordType(0xA0);
        PutLe(static_cast<std::uint16_t>(n));
      } else {
        PutRecordType(0xA2);
        PutLe(static_cast<std::int32_t>(n));
      }
      const auto* p = reinterpret_cast<const std::byte*>(t.chars.data());
      buf_.insert(buf_.end(), p, p + n);
      return;
    }
    case TextKind::Dictionary: {
      bool valid = false;
      const auto id = t.chars.empty() ? std::nullopt : NameId(t.chars, valid);
      // Without an id the string goes as characters. That path validates the UTF-8 itself, so an
      // invalid string still ends in Fail although valid is not looked at here.
      if (!id) {
        PutTextRecord(TextView::String(t.chars));
        return;
      }
      PutRecordType(0xAA);
      PutDictionaryId(*id);
      return;
    }
    case TextKind::QName: {
      bool valid = false;
      // The record holds its prefix as a number from 0 to 25, one per letter. Any other prefix, or
      // a name without an id, is written as the whole name in plain text.
      const auto id =
          t.chars.empty() || t.qnamePrefix > 25 ? std::nullopt : NameId(t.chars, valid);
      if (!id) {
        std::string s;
        AppendText(s, t);
        PutTextRecord(TextView::String(s));
        return;
      }
      PutRecordType(0xBC);
      PutLe(t.qnamePrefix);
      PutDictionaryId(*id);
      return;
    }
  }
}

void Writer::WriteText(const TextView& text) {
  const bool content = BeginText();
  // Stops here because a false from BeginText may mean failure, and an older error makes further
  // output pointless.
  if (error_)
    return;
  if (content)
    lastText_ = kNone;
  PutTextRecord(text);
  if (!content)
    lastText_ = kNone;
}

void Writer::WriteTextList(std::span<const TextView> items) {
  const bool content = BeginText();
  if (error_)
    return;
  // The list markers and items leave lastText_ unset, so EndElement adds its own end record rather
  // than altering an item inside the list. The integers 1 and 2 give A4 82 88 02 A6.
  lastText_ = kNone;
  PutByte(0xA4);
  listOpen_ = true;
  for (const auto& item : items)
    PutTextRecord(item);
  listOpen_ = false;
  PutByte(0xA6);
  (void)content;
}

void Writer::WriteBool(bool v) {
  TextView t;
  t.kind = TextKind::Bool;
  t.value.b = v;
  WriteText(t);
}

void Writer::WriteInt64(std::int64_t v) {
  TextView t;
  t.kind = TextKind::Int;
  t.value.i = v;
  WriteText(t);
}

void Writer::WriteUInt64(std::uint64_t v) {
  TextView t;
  t.kind = TextKind::UInt64;
  t.value.u = v;
  WriteText(t);
}

void Writer::WriteDouble(double v) {
  TextView t;
  t.kind = TextKind::Double;
  t.value.d = v;
  WriteText(t);
}

void Writer::WriteFloat(float v) {
  TextView t;
  t.kind = TextKind::Float;
  t.value.f = v;
  WriteText(t);
}

void Writer::WriteDecimal(const DecimalValue& v) {
  if (v.scale > 28) {
    Fail();
    return;
  }
  TextView t;
  t.kind = TextKind::Decimal;
  t.value.dec = v;
  WriteText(t);
}

void Writer::WriteDateTime(const DateTimeValue& v) {
  TextView t;
  t.kind = TextKind::DateTime;
  t.value.dt = v;
  WriteText(t);
}

void Writer::WriteTimeSpan(std::int64_t ticks) {
  TextView t;
  t.kind = TextKind::TimeSpan;
  t.value.i = ticks;
  WriteText(t);
}

void Writer::WriteUniqueId(const GuidBytes& v) {
  TextView t;
  t.kind = TextKind::UniqueId;
  t.value.guid = v;
  WriteText(t);
}

void Writer::WriteUuid(const GuidBytes& v) {
  TextView t;
  t.kind = TextKind::Uuid;
  t.value.guid = v;
  WriteText(t);
}

void Writer::WriteBytes(std::span<const std::byte> bytes) {
  TextView t;
  t.kind = TextKind::Bytes;
  // The view only carries the raw bytes for the length of this call; the Bytes branch does not
  // check them as UTF-8.
  t.chars = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  WriteText(t);
}

void Writer::WriteDictionaryString(std::string_view s) {
  TextView t;
  t.kind = TextKind::Dictionary;
  t.chars = s;
  WriteText(t);
}

void Writer::WriteComment(std::string_view text) {
  std::size_t units = 0;
  if (state_ == State::Attribute || state_ == State::AttributeValue || !ValidateUtf8(text, units)) {
    Fail();
    return;
  }
  // A comment closes the start tag like other content, and clearing lastText_ makes a following
  // EndElement write its own record after the comment.
  state_ = State::Content;
  lastText_ = kNone;
  PutByte(0x02);
  PutString(text);
}

std::error_code Writer::Finish(std::vector<std::byte>& out) {
  if (!error_ && (open_ != 0 || state_ == State::Attribute || state_ == State::AttributeValue)) {
    error_ = WireErrc::InvalidArgument;  // elements left open
  }
  if (error_) {
    const auto ec = error_;
    Reset();
    return ec;
  }
  const bool table = session_ != nullptr;
  // The swap is possible only when nothing has to precede the document except an empty table,
  // whose single zero byte is put in front of the buffer. With data already in out, or strings to
  // announce, the bytes are appended instead.
  if (out.empty() && (!table || session_->PendingCount() == 0)) {
    if (table)
      buf_.insert(buf_.begin(), std::byte{0});  // the empty string table
    out.swap(buf_);
  } else {
    if (table)
      session_->AppendPendingTable(out);
    out.insert(out.end(), buf_.begin(), buf_.end());
  }
  // Commit comes after the table has been written, because until then the new strings must still
  // count as pending.
  if (table)
    session_->Commit();
  buf_.clear();
  state_ = State::Content;
  lastText_ = kNone;
  return {};
}

}  // namespace tessel::transport::binxml
