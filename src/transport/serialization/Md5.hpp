// MD5 (RFC 1321), for the platform's stable names of generic collection types. Not for security.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tessel::transport::serialization {

std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> data);

}  // namespace tessel::transport::serialization
