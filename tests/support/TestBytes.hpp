// Hex notation for byte strings in tests.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::test {

// Digits pair up in order and any other character is skipped, even between the two digits of a
// byte: "4 0, 0a" gives 40 0A. A digit left without a partner throws, so a slip in a test's bytes
// shows up at once.
inline std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::byte>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0)
    throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Writes two upper-case digits per byte with single spaces between, a form that Hex turns back
// into the same bytes. Empty input gives an empty string.
inline std::string ToHex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (auto b : bytes) {
    if (!s.empty())
      s.push_back(' ');
    s.push_back(kDigits[static_cast<unsigned>(b) >> 4]);
    s.push_back(kDigits[static_cast<unsigned>(b) & 0xF]);
  }
  return s;
}

}  // namespace tessel::test
