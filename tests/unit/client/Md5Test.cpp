// MD5, which the registration credential is made with, against the test suite
// of RFC 1321 (appendix A.5) and at the lengths where the padding needs a
// second block.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/serialization/Md5.hpp"

namespace tessel::transport::serialization {
namespace {

std::string Hex(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Case {
  std::string_view message;
  std::string_view digest;
};

constexpr Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
  for (const auto& c : kRfc1321Suite)
    EXPECT_EQ(Hex(Md5(Bytes(c.message))), c.digest) << '"' << c.message << '"';
}

// Lengths around the padding boundary (55, 56 and 64 bytes need one or two
// final blocks).
TEST(Md5, PaddingBoundaries) {
  const struct {
    std::size_t length;
    std::string_view digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hex(Md5(Bytes(std::string(c.length, 'a')))), c.digest) << c.length;
}

}  // namespace
}  // namespace tessel::transport::serialization
