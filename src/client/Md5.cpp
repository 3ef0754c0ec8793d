/*
 * Computes MD5 digests of messages that may arrive in pieces. Update collects bytes in buffer_ and
 * gives each full 64-byte block to Transform, which folds it into state_. Final sends the padding
 * and the bit length through Update as well, then writes out state_ and resets. The fill level of
 * buffer_ is derived from length_ modulo 64, so length_ has to count every byte taken.
 */
#include "client/Md5.hpp"

#include <algorithm>
#include <bit>

namespace tessel::client {

namespace {

// T[i] = floor(2^32 * abs(sin(i + 1))), RFC 1321 section 3.4.
constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation amounts, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Needs four readable bytes but no alignment, and gives the same value on every host: 78 56 34 12
// becomes 0x12345678. The casts come before the shifts because a promoted byte is a signed int,
// which a shift by 24 could overflow.
std::uint32_t LoadLittleEndian(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void Md5::Reset() noexcept {
  state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  length_ = 0;
  buffer_.fill(0);
}

void Md5::Transform(const std::uint8_t* block) noexcept {
  std::array<std::uint32_t, 16> x{};
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = LoadLittleEndian(block + 4 * i);

  std::uint32_t a = state_[0];
  std::uint32_t b = state_[1];
  std::uint32_t c = state_[2];
  std::uint32_t d = state_[3];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t round = i / 16;
    std::uint32_t f = 0;
    std::size_t k = 0;
    // Each round has its own mixing function and word order. The multipliers 5, 3 and 7 are odd,
    // so a round uses each of the 16 words once; round 1 starts with words 1 and 6 (81 and 86
    // modulo 16).
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // Computed before the roles rotate, because the next line overwrites a.
    const std::uint32_t sum = a + f + kSine[i] + x[k];
    a = d;
    d = c;
    c = b;
    b = b + std::rotl(sum, kShift[round * 4 + i % 4]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(std::span<const std::uint8_t> bytes) noexcept {
  // Read before length_ grows, as it is the fill level left by earlier calls. With 60 bytes held
  // and 10 arriving, 4 complete the block and 6 start the next.
  std::size_t used = static_cast<std::size_t>(length_ % 64);
  length_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), 64 - used);
    std::copy_n(bytes.begin(), take, buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    bytes = bytes.subspan(take);
    used += take;
    if (used == 64) {
      Transform(buffer_.data());
      used = 0;
    }
  }
}

Md5Digest Md5::Final() noexcept {
  // Saved first, because the padding passed to Update also adds to length_.
  const std::uint64_t bits = length_ * 8;
  // Padding: one 0x80 byte, zeros up to 56 mod 64, then the bit length
  // as a 64-bit little-endian number.
  std::array<std::uint8_t, 72> padding{};
  padding[0] = 0x80;
  const std::size_t used = static_cast<std::size_t>(length_ % 64);
  // Between 1 and 64, so the 0x80 byte is always included. With 3 bytes held, 53 reach offset 56;
  // with 60 held, 60 more reach offset 56 of the next block.
  const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
  Update(std::span(padding.data(), padLength));
  std::array<std::uint8_t, 8> lengthBytes{};
  for (std::size_t i = 0; i < lengthBytes.size(); ++i)
    lengthBytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  // Fills the block exactly, so Transform runs a last time before state_ is read.
  Update(lengthBytes);

  Md5Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  Reset();
  return digest;
}

Md5Digest Md5Of(std::span<const std::uint8_t> bytes) noexcept {
  Md5 md5;
  md5.Update(bytes);
  return md5.Final();
}

}  // namespace tessel::client
