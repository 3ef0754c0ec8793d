// net.tcp endpoint addresses: net.tcp://HOST[:PORT][/PATH].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tessel::transport::channel {

/// The port of a net.tcp address that names none.
inline constexpr std::uint16_t kDefaultNetTcpPort = 808;

/// A parsed net.tcp address. `uri` is the text as given; it is what the channel sends as the
/// via of its preamble and as the To header of its requests.
struct EndpointUri {
  std::string uri;
  std::string host;  ///< a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = kDefaultNetTcpPort;
  std::string path;  ///< from the first '/' after the authority; may be empty

  /// Parses `text`; WireErrc::InvalidAddress (and `out` unchanged) when it is not a net.tcp URI
  /// with a host and, if given, a decimal port of 1 to 65535.
  static std::error_code Parse(std::string_view text, EndpointUri& out);
};

/// Whether `text` is a host alone, as an address is built from: a name or an IPv4 address
/// (letters, digits, '-', '.', '_'), or an IPv6 address with or without its brackets. Text
/// with a scheme, a port, a path, a user or a backslash is none.
bool IsHostText(std::string_view text);

}  // namespace tessel::transport::channel
