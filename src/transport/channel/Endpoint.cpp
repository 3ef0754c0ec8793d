/*
 * Reads net.tcp address text into its parts and tells whether a text is a host alone. Parse
 * narrows the text in a fixed order: scheme, forbidden characters, authority up to the first
 * slash, host, then port, and it writes the result only after the last check. Both entry points
 * share the same host character and IPv6 checks, but IPv6 text without brackets passes only in
 * IsHostText, because Parse takes the first colon outside brackets as the start of the port.
 */
#include "transport/channel/Endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "transport/Error.hpp"

namespace tessel::transport::channel {
namespace {

constexpr std::string_view kScheme = "net.tcp://";

// Compares without regard to case, so kScheme itself must stay lower case. The cast to unsigned
// char is needed because std::tolower is undefined for negative values other than EOF.
bool StartsWithScheme(std::string_view text) {
  if (text.size() < kScheme.size())
    return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::tolower(c) != kScheme[i])
      return false;
  }
  return true;
}

bool ValidHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '%';
}

// An IPv6 address without brackets, with an optional zone ("fe80::1%eth0").
bool IsIPv6Literal(std::string_view text) {
  const std::string_view address = text.substr(0, text.find('%'));
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN || address.size() + 1 == text.size())
    return false;
  // substr throws when its position is past the end, and without a zone that position would be one
  // too far; the min turns this into an empty zone, which passes. A bare trailing '%' was refused
  // above.
  const std::string zone(text.substr(std::min(text.size(), address.size() + 1)));
  if (!std::all_of(zone.begin(), zone.end(), ValidHostChar))
    return false;
  unsigned char bytes[16];
  return inet_pton(AF_INET6, std::string(address).c_str(), bytes) == 1;
}

}  // namespace

bool IsHostText(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    return IsIPv6Literal(text.substr(1, text.size() - 2));
  if (text.find(':') != std::string_view::npos)
    return IsIPv6Literal(text);
  return !text.empty() && std::all_of(text.begin(), text.end(), ValidHostChar);
}

std::error_code EndpointUri::Parse(std::string_view text, EndpointUri& out) {
  const std::error_code invalid = WireErrc::InvalidAddress;
  if (!StartsWithScheme(text))
    return invalid;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return invalid;
  }
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find_first_of("@?#") != std::string_view::npos)
    return invalid;

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1)
      return invalid;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return invalid;
      port = after.substr(1);
      if (port.empty())
        return invalid;
    }
    if (!IsIPv6Literal(host))
      return invalid;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty())
        return invalid;
    }
    if (!std::all_of(host.begin(), host.end(), ValidHostChar))
      return invalid;
  }
  if (host.empty())
    return invalid;

  std::uint32_t portValue = kDefaultNetTcpPort;
  if (!port.empty()) {
    // Five digits reach at most 99999, so the sum cannot overflow before the range check. Leading
    // zeros count as digits: "00808" gives 808, "000808" is refused.
    if (port.size() > 5)
      return invalid;
    portValue = 0;
    for (char c : port) {
      if (c < '0' || c > '9')
        return invalid;
      portValue = portValue * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (portValue == 0 || portValue > 65535)
      return invalid;
  }

  out.uri = std::string(text);
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(portValue);
  out.path = std::string(path);
  return {};
}

}  // namespace tessel::transport::channel
