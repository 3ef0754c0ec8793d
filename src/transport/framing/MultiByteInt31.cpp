#include "transport/framing/MultiByteInt31.hpp"

#include "transport/Error.hpp"

namespace tessel::transport {

std::size_t DecodeMultiByteInt31(std::span<const std::byte> in, std::uint32_t& value,
                                 std::error_code& ec) noexcept {
  std::uint32_t result = 0;
  for (std::size_t i = 0; i < kMultiByteInt31MaxBytes; ++i) {
    if (i >= in.size()) {
      ec = WireErrc::NeedMore;
      return 0;
    }
    const auto b = static_cast<std::uint32_t>(in[i]);
    // Four bytes fill bits 0 to 27, so the fifth may add just bits 28 to 30.
    if (i == kMultiByteInt31MaxBytes - 1 && b > 0x07) {
      ec = WireErrc::LyingLength;  // more than 31 bits, or a sixth byte
      return 0;
    }
    // Group i lands at bit 7 * i: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 44 + 256 = 300.
    result |= (b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      value = result;
      ec.clear();
      return i + 1;
    }
  }
  ec = WireErrc::LyingLength;  // unreachable: the fifth byte has no continuation bit
  return 0;
}

std::size_t EncodeMultiByteInt31(std::uint32_t value, std::byte* out) noexcept {
  value &= kMultiByteInt31Max;
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::byte>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::byte>(value);
  return n;
}

void AppendMultiByteInt31(std::vector<std::byte>& out, std::uint32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::byte>(value));  // the usual one byte
    return;
  }
  std::byte bytes[kMultiByteInt31MaxBytes];
  const std::size_t n = EncodeMultiByteInt31(value, bytes);
  out.insert(out.end(), bytes, bytes + n);
}

}  // namespace tessel::transport
