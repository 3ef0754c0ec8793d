// MultiByteInt31: the variable-length size encoding shared by MC-NMF and MC-NBFX. Seven bits per
// byte, least significant group first, the high bit set on every byte but the last; at most five
// bytes and a value of at most 2^31 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace tessel::transport {

inline constexpr std::size_t kMultiByteInt31MaxBytes = 5;
inline constexpr std::uint32_t kMultiByteInt31Max = 0x7FFFFFFF;

/// Decodes a MultiByteInt31 from the start of `in`. Returns the number of bytes it takes (1-5),
/// or 0 with `ec` set: WireErrc::NeedMore when `in` ends inside the number, WireErrc::LyingLength
/// when it does not fit in 31 bits.
std::size_t DecodeMultiByteInt31(std::span<const std::byte> in, std::uint32_t& value,
                                 std::error_code& ec) noexcept;

/// The number of bytes the encoding of `value` takes.
constexpr std::size_t MultiByteInt31Size(std::uint32_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

/// Writes the encoding of `value` (at most kMultiByteInt31Max) to `out`, which has room for
/// kMultiByteInt31MaxBytes; returns the number of bytes written.
std::size_t EncodeMultiByteInt31(std::uint32_t value, std::byte* out) noexcept;
/// Appends the encoding of `value` (which must be at most kMultiByteInt31Max) to `out`.
void AppendMultiByteInt31(std::vector<std::byte>& out, std::uint32_t value);

}  // namespace tessel::transport
