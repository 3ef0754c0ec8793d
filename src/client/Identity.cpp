/*
 * Derives what a client registers with: a random ID, and a digest over that ID, the host address
 * and the description. NewClientIDFor ties the steps together: it draws an ID with NewClientID,
 * computes the credential with RegistrationCredential and has CredentialTravelsAsXml judge it,
 * drawing again on a refusal. The digest is taken over UTF-16 bytes and is then itself read as
 * UTF-16, so the converters work at both ends of the computation. They replace ill-formed input
 * instead of rejecting it, and no state is kept between calls.
 */
#include "client/Identity.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tessel/client/Exceptions.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/serialization/Md5.hpp"

namespace tessel::client {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Expects a code point up to U+10FFFF that is not a surrogate, which the byte ranges in
// Utf8ToUtf16 ensure. For U+1F600, v is 0xF600: its upper bits 0x3D give 0xD83D and its lower ten
// bits 0x200 give 0xDE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    const char32_t v = c - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// An empty string counts as absent, so both lead to the same outcome in the callers.
bool Present(const api::OptionalString& s) {
  return s.has_value() && !s->empty();
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for every input: only a four-byte sequence yields two units, and each replacement uses
  // up at least one byte.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (lead < 0xC2 || lead > 0xF4) {  // a continuation byte, an overlong or too large lead
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead: for 0xE2 the length is 3, and the mask 0x7F >> 3 = 0x0F
    // leaves 0x2.
    char32_t c = lead & (0x7Fu >> length);
    // The range of the second byte rules out overlong forms, surrogates and
    // values above U+10FFFF.
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= utf8.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<std::uint8_t>(utf8[i + taken]);
      const std::uint8_t min = taken == 1 ? low : 0x80;
      const std::uint8_t max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) {
        complete = false;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    AppendUtf16(out, complete ? c : kReplacement);
    // A byte that broke the sequence is not counted in taken, so the outer loop reads it again as
    // a possible lead. E2 82 41 thus gives one U+FFFD for the first two bytes and then the letter
    // A.
    i += taken;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  // With every unpaired surrogate replaced, the units are well-formed UTF-16.
  std::vector<std::byte> bytes;
  bytes.reserve(utf16.size() * 2);
  const auto put = [&bytes](char16_t unit) {
    bytes.push_back(static_cast<std::byte>(unit & 0xFF));
    bytes.push_back(static_cast<std::byte>(unit >> 8));
  };
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (IsHighSurrogate(unit) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      put(unit);
      // Takes the low half along with the high one; otherwise the next pass would see it as
      // unpaired and replace it.
      put(utf16[++i]);
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      put(static_cast<char16_t>(kReplacement));
    } else {
      put(unit);
    }
  }
  std::string out;
  ::tessel::transport::binxml::AppendUtf16LeAsUtf8(out, bytes);
  return out;
}

std::string NewClientID() {
  // std::random_device draws from the operating system's random source.
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  // Four draws of 32 bits fill the 16 bytes, lowest byte of each draw first.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t r = source();
    for (std::size_t k = 0; k < 4; ++k)
      bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // These two lines fix six bits and leave 122 random ones. The third group of the text then
  // starts with 4, and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Surrogate pairs pass, since neither half is a barred value, and so does the U+FFFD that stands
// for ill-formed input. Of 65536 unit values 34 are barred, so eight random units fail with a
// chance of about 272 in 65536, or 1 in 241.
bool CredentialTravelsAsXml(std::string_view credential) {
  for (const char16_t unit : Utf8ToUtf16(credential))
    if (unit < 0x20 || unit == 0xFFFE || unit == 0xFFFF)
      return false;
  return true;
}

// The check holds only for this address and description, so the registration must use the same
// two. At most 16 IDs are drawn, and the last of them is returned without being tested.
std::string NewClientIDFor(const api::OptionalString& hostAddress,
                           const api::OptionalString& description) {
  std::string id = NewClientID();
  if (!Present(hostAddress))
    return id;  // no credential can be made; the registration says so
  // Each try fails with a chance of about 1 in 250; after 16 the chance that
  // all failed is far below anything that happens.
  for (int attempt = 1; attempt < 16 && !CredentialTravelsAsXml(
                                            RegistrationCredential(id, hostAddress, description));
       ++attempt)
    id = NewClientID();
  return id;
}

std::string RegistrationCredential(const api::OptionalString& clientID,
                                   const api::OptionalString& hostAddress,
                                   const api::OptionalString& description) {
  if (!Present(clientID))
    throw api::ArgumentNullError("the registration credential needs a client ID");
  if (!Present(hostAddress))
    throw api::ArgumentNullError("the registration credential needs a host address");

  // Each text is converted on its own, so that a broken sequence at the end
  // of one cannot join with the start of the next.
  const std::u16string joined = Utf8ToUtf16(*clientID) + Utf8ToUtf16(*hostAddress) +
                                Utf8ToUtf16(description.value_or(std::string()));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(joined.size() * 2);
  // Splitting by shifts fixes the byte order on every host; a different order would change the
  // digest.
  for (const char16_t unit : joined) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  const auto digest = ::tessel::transport::serialization::Md5(bytes);
  std::u16string units;
  // Joins digest bytes low byte first: 0x34, 0x12 become the unit 0x1234. The units are arbitrary,
  // so unpaired surrogates can occur, which Utf16ToUtf8 replaces.
  for (std::size_t i = 0; i < digest.size(); i += 2)
    units.push_back(static_cast<char16_t>(digest[i] | (digest[i + 1] << 8)));
  return Utf16ToUtf8(units);
}

}  // namespace tessel::client
