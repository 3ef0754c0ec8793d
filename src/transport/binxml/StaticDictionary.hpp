// The static dictionary of MC-NBFS: SOAP and WS-* strings that both sides refer to by even ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::transport::binxml {

struct StaticDictionary {
  /// The number of strings, and the strings by id / 2 (for readers that look up ids inline).
  static constexpr std::size_t kSize = 487;
  static const std::string_view kStrings[kSize];

  /// The string of an even id, or nullopt for odd ids and ids past the table.
  static std::optional<std::string_view> Lookup(std::uint32_t id) noexcept;
  /// The id of a string of the table (the lowest one if it occurs twice).
  static std::optional<std::uint32_t> Find(std::string_view s) noexcept;
  /// The number of strings (ids 0, 2, ..., 2 * (Size() - 1)).
  static std::size_t Size() noexcept;
};

}  // namespace tessel::transport::binxml
