// Typed text values of binary XML and their rendering to the characters a WCF reader produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessel::transport::binxml {

/// The kind of value a text record holds. The record's size variant (Int8 or Int32, Chars8 or
/// UnicodeChars16, ...) is not kept: a writer picks the smallest form again.
enum class TextKind : std::uint8_t {
  Empty,       ///< EmptyText
  Bool,        ///< TrueText, FalseText, BoolText
  Int,         ///< ZeroText, OneText, Int8/16/32/64Text (Scalar::i)
  UInt64,      ///< UInt64Text (Scalar::u)
  Float,       ///< FloatText (Scalar::f)
  Double,      ///< DoubleText (Scalar::d)
  Decimal,     ///< DecimalText (Scalar::dec)
  DateTime,    ///< DateTimeText (Scalar::dt)
  TimeSpan,    ///< TimeSpanText, in 100 ns ticks (Scalar::i)
  UniqueId,    ///< UniqueIdText, rendered with "urn:uuid:" (Scalar::guid)
  Uuid,        ///< UuidText (Scalar::guid)
  Chars,       ///< Chars8/16/32Text and UnicodeChars8/16/32Text, as UTF-8
  Bytes,       ///< Bytes8/16/32Text, rendered as base64
  Dictionary,  ///< DictionaryText: a string of the static or session dictionary
  QName,       ///< QNameDictionaryText: a one-letter prefix and a dictionary string
};

/// A decimal as MS-OAUT lays it out: value = (negative ? -1 : 1) * (hi:lo) / 10^scale.
struct DecimalValue {
  std::uint64_t lo = 0;
  std::uint32_t hi = 0;
  std::uint8_t scale = 0;  ///< 0..28
  bool negative = false;
  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};

enum class DateTimeKind : std::uint8_t { Unspecified = 0, Utc = 1, Local = 2 };

/// A date and time in 100 ns ticks since 0001-01-01T00:00:00. For Local the ticks are UTC, as
/// on the wire; rendering converts them to the machine's local time.
struct DateTimeValue {
  std::int64_t ticks = 0;
  DateTimeKind kind = DateTimeKind::Unspecified;
  friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

/// A GUID in its wire byte order (Data1, Data2, Data3 little-endian, then Data4).
using GuidBytes = std::array<std::uint8_t, 16>;

union Scalar {
  bool b;
  std::int64_t i;
  std::uint64_t u;
  float f;
  double d;
  DecimalValue dec;
  DateTimeValue dt;
  GuidBytes guid;
  Scalar() : u(0) {}
};

/// One text record's value; `chars` points into the document, a dictionary or the reader's
/// scratch space and is valid until the reader moves on. For Chars, Dictionary and QName it is
/// the UTF-8 string, for Bytes the raw bytes.
struct TextView {
  TextKind kind = TextKind::Empty;
  std::uint8_t qnamePrefix = 0;    ///< 0..25 for QName ('a'..'z')
  std::uint32_t dictionaryId = 0;  ///< the id of a Dictionary or QName text
  Scalar value;
  std::string_view chars;

  static TextView String(std::string_view s) {
    TextView t;
    t.kind = TextKind::Chars;
    t.chars = s;
    return t;
  }
  std::span<const std::byte> Bytes() const {
    return std::as_bytes(std::span<const char>(chars.data(), chars.size()));
  }
};

bool operator==(const TextView& a, const TextView& b);

/// Appends the characters the value stands for (unescaped), exactly as WCF renders it.
void AppendText(std::string& out, const TextView& text);
std::string ToString(const TextView& text);

/// Renders numbers as the platform's round-trip formatting does ("1.5", "1E+20", "INF", "NaN").
void AppendDouble(std::string& out, double value);
void AppendFloat(std::string& out, float value);
void AppendDecimal(std::string& out, const DecimalValue& value);
void AppendDateTime(std::string& out, const DateTimeValue& value);
void AppendTimeSpan(std::string& out, std::int64_t ticks);
void AppendGuid(std::string& out, const GuidBytes& guid);
void AppendBase64(std::string& out, std::span<const std::byte> bytes);

/// Escapes text for XML element content (&, <, >) or for a double-quoted attribute value (also
/// ", and tab, CR, LF as character references). Characters that XML does not allow become
/// character references. `newlines` writes LF in content as a reference too (for XML that must
/// stay on one line).
void AppendEscaped(std::string& out, std::string_view text, bool attribute, bool newlines = false);

/// Checks that `s` is well-formed UTF-8 (no overlong forms, no surrogates) and returns the number
/// of UTF-16 code units it takes, the unit in which the platform counts string quotas.
bool ValidateUtf8(std::string_view s, std::size_t& utf16Units) noexcept;
/// Converts UTF-16LE bytes to UTF-8, appending to `out`; false on odd length or bad surrogates.
bool AppendUtf16LeAsUtf8(std::string& out, std::span<const std::byte> utf16le);
/// The number of UTF-16 code units a valid UTF-8 string takes.
std::size_t Utf16Length(std::string_view utf8) noexcept;
/// Appends the UTF-16LE encoding of valid UTF-8.
void AppendUtf8AsUtf16Le(std::vector<std::byte>& out, std::string_view utf8);

}  // namespace tessel::transport::binxml
