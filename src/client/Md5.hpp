#pragma once
// The MD5 message digest (RFC 1321), used for the registration credential.
// Not for anything that needs collision resistance.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::client {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5: Update with the message in any number of pieces, then
// Final once. Final resets the hasher, so it can digest another message.
class Md5 {
 public:
  Md5() noexcept { Reset(); }

  void Update(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] Md5Digest Final() noexcept;

 private:
  void Reset() noexcept;
  void Transform(const std::uint8_t* block) noexcept;

  std::array<std::uint32_t, 4> state_{};
  std::uint64_t length_ = 0;  // bytes taken so far
  std::array<std::uint8_t, 64> buffer_{};
};

// The digest of one message.
[[nodiscard]] Md5Digest Md5Of(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tessel::client
