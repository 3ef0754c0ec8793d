/*
 * Turns typed text values into the characters they stand for in XML, and converts and checks the
 * encodings around them. A value is dispatched on its kind to a formatter that appends to the
 * caller's string, so a long document can be built in one buffer. That output is not escaped;
 * escaping is a separate step that also depends on whether the text lands in an attribute. The
 * UTF-8 check counts UTF-16 units in the same pass, and the conversion from UTF-8 to UTF-16 relies
 * on its input having passed such a check.
 */
#include "transport/binxml/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace tessel::transport::binxml {
namespace {

// Ticks are 100 ns units, counted for dates from 0001-01-01. The epoch constant is 719162 days of
// ticks, and the maximum is the last tick of the year 9999.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr std::int64_t kMaxDateTimeTicks = 3'155'378'975'999'999'999;
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;

void AppendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendSigned(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// `width` is a minimum: 7 at width 2 gives "07", while a longer number is written whole.
void AppendPadded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n)
    out.push_back('0');
  out.append(buf, r.ptr);
}

// Round-trip formatting as the platform does it: the shortest digits that read back to the same
// value, in fixed notation unless the decimal point lies more than `precision` digits (or the
// digit count, if larger) to the right of the first digit, or more than 3 zeros to its left.
template <class T>
void AppendRoundTrip(std::string& out, T v, int precision) {
  // NaN and the infinities leave here because to_chars spells them differently from XML Schema and
  // gives them no exponent to parse below.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-INF" : "INF";
    return;
  }
  // Negative zero is not less than zero, so only signbit can tell it apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Without a precision argument to_chars yields the shortest digits that round-trip. 1234.5
  // becomes "1.2345e+03", which is taken apart into the digits "12345" and the exponent 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = s.front() == '-';
  if (negative)
    s.remove_prefix(1);
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.')
      digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  auto expText = s.substr(e + 1);
  const bool expNegative = expText.front() == '-';
  // from_chars does not accept a leading '+', so the sign is removed by hand and applied
  // afterwards.
  if (expText.front() == '+' || expText.front() == '-')
    expText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  if (expNegative)
    exponent = -exponent;

  const int n = static_cast<int>(digits.size());
  const int scale = exponent + 1;  // position of the decimal point after the first digit
  if (negative)
    out.push_back('-');
  // With precision 15, 1e20 has scale 21 and becomes "1E+20"; 0.00001 has scale -4 and becomes
  // "1E-05". 0.0001 has scale -3 and stays fixed.
  if (scale > std::max(n, precision) || scale < -3) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    AppendPadded(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent), 2);
  } else if (scale <= 0) {
    // The zeros between the point and the first digit: 0.0001 has scale -3, giving "0.", "000" and
    // "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-scale), '0');
    out += digits;
  } else if (scale >= n) {
    // The digits end before the decimal point, so zeros fill the gap: 1500 has digits "15" and
    // scale 4.
    out += digits;
    out.append(static_cast<std::size_t>(scale - n), '0');
  } else {
    // The point falls inside the digits: "12345" with scale 4 gives "1234.5".
    out.append(digits, 0, static_cast<std::size_t>(scale));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(scale));
  }
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate CivilFromDays(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so month
  // lengths follow one formula.
  z += 719468;
  // Rounds towards minus infinity, so that `doe` stays within 0 to 146096 for dates before the
  // shifted origin as well. An era is 400 years, or 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01, doe is 135080 and yoe is 369,
  // which is the March-based year 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March. Day 306 of the year gives mp = 10 and d = 1, so January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and so belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

// The machine's UTC offset, in seconds, at a UTC instant.
std::int64_t LocalOffsetSeconds(std::int64_t utcTicks) {
  // The offset is looked up for the instant itself, not for now, so daylight saving time is that
  // of the date being printed.
  const auto seconds = static_cast<std::time_t>((utcTicks - kUnixEpochTicks) / kTicksPerSecond);
  std::tm tm{};
  // When the conversion fails the offset counts as 0, and the caller prints +00:00.
  if (localtime_r(&seconds, &tm) == nullptr)
    return 0;
  return static_cast<std::int64_t>(tm.tm_gmtoff);
}

void AppendFraction(std::string& out, std::uint64_t fraction, int width) {
  // No bare point for a whole number of seconds. Otherwise leading zeros matter and trailing ones
  // do not: 1200 at width 7 is "0001200" and comes out as ".00012".
  if (fraction == 0)
    return;
  std::string digits;
  AppendPadded(digits, fraction, width);
  while (!digits.empty() && digits.back() == '0')
    digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

bool operator==(const TextView& a, const TextView& b) {
  // Equality is by kind first, so a Chars and a Dictionary text with the same characters differ,
  // as do Int 1 and Bool true.
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
    case TextKind::Empty:
      return true;
    case TextKind::Bool:
      return a.value.b == b.value.b;
    case TextKind::Int:
    case TextKind::TimeSpan:
      return a.value.i == b.value.i;
    case TextKind::UInt64:
      return a.value.u == b.value.u;
    case TextKind::Float:
      // The bytes make a NaN equal to an identical NaN, which == denies; == makes 0 and -0 equal,
      // which the bytes deny.
      return std::memcmp(&a.value.f, &b.value.f, sizeof(float)) == 0 || a.value.f == b.value.f;
    case TextKind::Double:
      return std::memcmp(&a.value.d, &b.value.d, sizeof(double)) == 0 || a.value.d == b.value.d;
    case TextKind::Decimal:
      return a.value.dec == b.value.dec;
    case TextKind::DateTime:
      return a.value.dt == b.value.dt;
    case TextKind::UniqueId:
    case TextKind::Uuid:
      return a.value.guid == b.value.guid;
    case TextKind::Chars:
    case TextKind::Bytes:
    case TextKind::Dictionary:
      return a.chars == b.chars;
    case TextKind::QName:
      return a.qnamePrefix == b.qnamePrefix && a.chars == b.chars;
  }
  return false;
}

void AppendDouble(std::string& out, double value) {
  // The precision only sets where exponent notation starts; it does not round. 1e14 is written out
  // in full and 1e15 becomes "1E+15".
  AppendRoundTrip(out, value, 15);
}
void AppendFloat(std::string& out, float value) {
  // 10000000 has one significant digit and scale 8, so it becomes "1E+07"; 16777216 needs 8
  // digits, which raises the limit to 8 and keeps it fixed.
  AppendRoundTrip(out, value, 7);
}

void AppendDecimal(std::string& out, const DecimalValue& value) {
  // The 96-bit magnitude in three 32-bit limbs, most significant first, divided down by 10.
  std::uint32_t limbs[3] = {value.hi, static_cast<std::uint32_t>(value.lo >> 32),
                            static_cast<std::uint32_t>(value.lo)};
  std::string digits;
  while (limbs[0] != 0 || limbs[1] != 0 || limbs[2] != 0) {
    std::uint64_t rem = 0;
    // Long division: the remainder of each limb becomes the high part of the next, and the last
    // remainder is the next decimal digit. Digits therefore come out lowest first and are reversed
    // later.
    for (auto& limb : limbs) {
      const std::uint64_t cur = (rem << 32) | limb;
      limb = static_cast<std::uint32_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  const std::size_t scale = value.scale;
  // A magnitude of 5 with scale 2 is padded to "500", which reverses to "005" and prints as
  // "0.05". A zero magnitude has no digits at all before this step.
  while (digits.size() <= scale)
    digits.push_back('0');  // at least one digit before the point
  std::reverse(digits.begin(), digits.end());
  const bool zero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
  // Zero never gets a sign. Trailing zeros are kept, so 150 with scale 2 prints as "1.50".
  if (value.negative && !zero)
    out.push_back('-');
  out.append(digits, 0, digits.size() - scale);
  if (scale > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - scale);
  }
}

void AppendDateTime(std::string& out, const DateTimeValue& value) {
  std::int64_t ticks = value.ticks;
  std::int64_t offset = 0;
  // A Local value holds UTC ticks, so they are shifted to local time for printing. The clamp keeps
  // an instant near either end of the range within years 1 to 9999.
  if (value.kind == DateTimeKind::Local) {
    offset = LocalOffsetSeconds(ticks);
    ticks = std::clamp<std::int64_t>(ticks + offset * kTicksPerSecond, 0, kMaxDateTimeTicks);
  }
  const std::int64_t days = ticks / kTicksPerDay;
  const std::int64_t inDay = ticks % kTicksPerDay;
  // 719162 is the number of days from 0001-01-01, where ticks start, to 1970-01-01, where
  // CivilFromDays starts.
  const CivilDate date = CivilFromDays(days - 719162);
  AppendPadded(out, static_cast<std::uint64_t>(date.year), 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  const auto seconds = static_cast<std::uint64_t>(inDay / kTicksPerSecond);
  AppendPadded(out, seconds / 3600, 2);
  out.push_back(':');
  AppendPadded(out, seconds / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, seconds % 60, 2);
  AppendFraction(out, static_cast<std::uint64_t>(inDay % kTicksPerSecond), 7);
  // A kind that is neither Utc nor Local gets no suffix, leaving the time zone open.
  if (value.kind == DateTimeKind::Utc) {
    out.push_back('Z');
  } else if (value.kind == DateTimeKind::Local) {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, so the magnitude is split: -12600 seconds is 210 minutes, or
    // "-03:30".
    const auto minutes = static_cast<std::uint64_t>((offset < 0 ? -offset : offset) / 60);
    AppendPadded(out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(out, minutes % 60, 2);
  }
}

// The magnitude is computed unsigned because the most negative tick count has no positive
// counterpart in int64.
void AppendTimeSpan(std::string& out, std::int64_t ticks) {
  // xs:duration as the platform writes a TimeSpan: [-]P[nD][T[nH][nM][n[.f]S]], zero is PT0S.
  std::uint64_t rest =
      ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
  if (ticks < 0)
    out.push_back('-');
  out.push_back('P');
  const std::uint64_t days = rest / kTicksPerDay;
  rest %= kTicksPerDay;
  const std::uint64_t hours = rest / (3600 * kTicksPerSecond);
  rest %= 3600 * kTicksPerSecond;
  const std::uint64_t minutes = rest / (60 * kTicksPerSecond);
  rest %= 60 * kTicksPerSecond;
  const std::uint64_t seconds = rest / kTicksPerSecond;
  const std::uint64_t fraction = rest % kTicksPerSecond;
  if (days != 0) {
    AppendUnsigned(out, days);
    out.push_back('D');
  }
  // 'T' may appear only when a time part follows: one day is "P1D", ninety minutes "PT1H30M".
  if (hours != 0 || minutes != 0 || seconds != 0 || fraction != 0) {
    out.push_back('T');
    if (hours != 0) {
      AppendUnsigned(out, hours);
      out.push_back('H');
    }
    if (minutes != 0) {
      AppendUnsigned(out, minutes);
      out.push_back('M');
    }
    // A fraction needs a digit in front of it, so 5,000,000 ticks give "PT0.5S" with the zero
    // seconds written.
    if (seconds != 0 || fraction != 0) {
      AppendUnsigned(out, seconds);
      AppendFraction(out, fraction, 7);
      out.push_back('S');
    }
  }
  // A trailing 'P' means no part was written, which happens only for zero.
  if (out.back() == 'P')
    out += "T0S";
}

void AppendGuid(std::string& out, const GuidBytes& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Data1, Data2 and Data3 are little-endian on the wire; Data4 is in order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // `i` is the position in the output and kOrder picks the wire byte for it, so leading wire bytes
  // 00 11 22 33 print as "33221100". The hyphens make groups of 8, 4, 4, 4 and 12 digits.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    const std::uint8_t b = g[static_cast<std::size_t>(kOrder[i])];
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

void AppendBase64(std::string& out, std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes: 4D 61 6E becomes "TWFu". Adding to `i`
  // instead of subtracting from the size avoids wrapping below zero on short input.
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = (static_cast<std::uint32_t>(bytes[i]) << 16) |
                   (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                   static_cast<std::uint32_t>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: 4D becomes "TQ==".
  if (left == 1) {
    const auto v = static_cast<std::uint32_t>(bytes[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    const auto v = (static_cast<std::uint32_t>(bytes[i]) << 16) |
                   (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

// Characters are appended as they are; text bound for markup still has to go through
// AppendEscaped.
void AppendText(std::string& out, const TextView& t) {
  switch (t.kind) {
    case TextKind::Empty:
      return;
    case TextKind::Bool:
      out += t.value.b ? "true" : "false";
      return;
    case TextKind::Int:
      AppendSigned(out, t.value.i);
      return;
    case TextKind::UInt64:
      AppendUnsigned(out, t.value.u);
      return;
    case TextKind::Float:
      AppendFloat(out, t.value.f);
      return;
    case TextKind::Double:
      AppendDouble(out, t.value.d);
      return;
    case TextKind::Decimal:
      AppendDecimal(out, t.value.dec);
      return;
    case TextKind::DateTime:
      AppendDateTime(out, t.value.dt);
      return;
    case TextKind::TimeSpan:
      AppendTimeSpan(out, t.value.i);
      return;
    case TextKind::UniqueId:
      // UniqueId and Uuid hold the same 16 bytes and differ only in this prefix.
      out += "urn:uuid:";
      AppendGuid(out, t.value.guid);
      return;
    case TextKind::Uuid:
      AppendGuid(out, t.value.guid);
      return;
    case TextKind::Chars:
    case TextKind::Dictionary:
      out += t.chars;
      return;
    case TextKind::Bytes:
      AppendBase64(out, t.Bytes());
      return;
    case TextKind::QName:
      // The prefix is stored as a letter index from 0, so 2 gives "c:".
      out.push_back(static_cast<char>('a' + t.qnamePrefix));
      out.push_back(':');
      out += t.chars;
      return;
  }
}

std::string ToString(const TextView& text) {
  std::string s;
  AppendText(s, text);
  return s;
}

void AppendEscaped(std::string& out, std::string_view text, bool attribute, bool newlines) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      // Escaped everywhere, so that "]]>", which XML forbids in character data, cannot arise.
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out.push_back(c);
        }
        break;
      case '\t':
      case '\n':
        // A parser normalizes a raw tab or line feed in an attribute to a space, so both are
        // written as references there. In element text only a line feed can be, and only when
        // `newlines` asks for it.
        if (attribute || (newlines && c == '\n')) {
          out += c == '\t' ? "&#x9;" : "&#xA;";
        } else {
          out.push_back(c);
        }
        break;
      case '\r':
        // Needed in element text as well, since a parser turns a raw carriage return into a line
        // feed.
        out += "&#xD;";
        break;
      default:
        // The test uses the unsigned value: a UTF-8 byte of 0x80 or more may be negative as a char
        // and would otherwise be taken for a control character.
        if (u < 0x20) {
          // Not allowed in XML at all: written as a decimal character reference.
          out += "&#";
          AppendUnsigned(out, u);
          out.push_back(';');
        } else {
          out.push_back(c);
        }
    }
  }
}

// `utf16Units` is written only on success; a caller must not use it after false.
bool ValidateUtf8(std::string_view s, std::size_t& utf16Units) noexcept {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Eight ASCII bytes at a time: each is one UTF-16 unit.
  while (end - p >= 8) {
    std::uint64_t word;
    // memcpy reads the word without requiring alignment. The mask then tests the top bit of all
    // eight bytes, so byte order does not matter.
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080u) != 0)
      break;
    p += 8;
    units += 8;
  }
  while (p < end) {
    // Fast path for runs of ASCII.
    if (*p < 0x80) {
      ++p;
      ++units;
      continue;
    }
    const unsigned char b0 = *p;
    std::size_t need;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF, so they fail
    // along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07u;
    } else {
      return false;
    }
    // The distance includes the lead byte, so being equal to `need` already means the last
    // continuation byte is missing.
    if (static_cast<std::size_t>(end - p) <= need)
      return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if ((p[k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    // The lead byte cannot exclude everything: E0 and F0 still allow overlong forms, ED allows
    // surrogates and F4 allows values past U+10FFFF.
    if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (need == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    // Code points from U+10000, the four-byte ones, take a surrogate pair: E2 82 AC counts 1, F0
    // 9F 98 80 counts 2.
    units += need == 3 ? 2 : 1;
    p += need + 1;
  }
  utf16Units = units;
  return true;
}

// Counts lead bytes and skips continuation bytes without validating. For valid UTF-8 the result
// equals the count from ValidateUtf8.
std::size_t Utf16Length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80)
      units += u >= 0xF0 ? 2 : 1;
  }
  return units;
}

// On failure `out` keeps what was converted before the bad unit, so the caller has to discard it.
bool AppendUtf16LeAsUtf8(std::string& out, std::span<const std::byte> in) {
  if (in.size() % 2 != 0)
    return false;
  for (std::size_t i = 0; i < in.size(); i += 2) {
    std::uint32_t cp =
        static_cast<std::uint32_t>(in[i]) | (static_cast<std::uint32_t>(in[i + 1]) << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a whole second unit after it; a pair cut by the end of the input
      // fails.
      if (i + 4 > in.size())
        return false;
      const std::uint32_t lo =
          static_cast<std::uint32_t>(in[i + 2]) | (static_cast<std::uint32_t>(in[i + 3]) << 8);
      if (lo < 0xDC00 || lo > 0xDFFF)
        return false;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of 2 below skips the
      // low surrogate just used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // The ranges pick the shortest UTF-8 form: U+20AC takes three bytes, E2 82 AC.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Requires valid UTF-8: the lead byte alone decides how many bytes are read, without checking
// continuation bytes or `end`.
void AppendUtf8AsUtf16Le(std::vector<std::byte>& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::byte>(u & 0xFF));
    out.push_back(static_cast<std::byte>(u >> 8));
  };
  while (p < end) {
    std::uint32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if (*p < 0xE0) {
      cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else if (*p < 0xF0) {
      cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else {
      cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      p += 4;
    }
    if (cp >= 0x10000) {
      // The 20 bits left after the subtraction are split in two halves: U+1F600 leaves 0xF600,
      // giving D83D and DE00, stored as 3D D8 00 DE.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

}  // namespace tessel::transport::binxml
