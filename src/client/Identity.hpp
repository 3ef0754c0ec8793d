#pragma once
// The identity a client registers with: its client ID and the registration
// credential, and the text conversions that the credential needs.

#include <string>
#include <string_view>

#include "tessel/contracts/DataContract.hpp"

namespace tessel::client {

namespace api = ::Korvax::Tessel::APIClient;

// A new random GUID (version 4, from the system's random source) in its
// 36-character text form: lower-case hexadecimal digits in groups of 8, 4, 4,
// 4 and 12, joined by hyphens.
[[nodiscard]] std::string NewClientID();

// A new client ID, as NewClientID, whose credential with this host address and
// description travels as XML text (see CredentialTravelsAsXml). One digest in
// about 250 holds a character that XML cannot carry. Microsoft's binary reader
// takes it as it is, but a server that re-encodes the message as text XML (as
// Mono's does) refuses the whole registration, and would refuse it again at
// every attempt with the same client ID; drawing another ID costs nothing.
[[nodiscard]] std::string NewClientIDFor(const api::OptionalString& hostAddress,
                                         const api::OptionalString& description);

// Whether a credential (UTF-8) holds only characters that an XML message can
// carry as they are: none below U+0020 (not even tab, line feed and carriage
// return, which XML readers may normalize), and neither U+FFFE nor U+FFFF.
[[nodiscard]] bool CredentialTravelsAsXml(std::string_view credential);

// The credential of a registration: the MD5 digest of the UTF-16LE text of
// client ID, host address and description joined without separators, read as
// eight UTF-16 code units (an unpaired surrogate becomes U+FFFD), as UTF-8.
// An absent description counts as empty. Throws api::ArgumentNullError when
// the client ID or the host address is absent or empty.
[[nodiscard]] std::string RegistrationCredential(const api::OptionalString& clientID,
                                                 const api::OptionalString& hostAddress,
                                                 const api::OptionalString& description);

// UTF-8 to UTF-16 code units; each ill-formed sequence (a maximal invalid
// subpart) becomes U+FFFD.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 code units to UTF-8; a surrogate pair stays one character, every
// unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace tessel::client
