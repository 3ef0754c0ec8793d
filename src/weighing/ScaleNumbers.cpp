/*
 * Turns hyphen-separated text into 32-bit numbers, trimming and checking each piece on its own and
 * dropping those that do not parse.
 */
#include "weighing/ScaleNumbers.hpp"

#include <limits>

namespace tessel::weighing {

namespace {
constexpr bool IsWhiteSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace

std::optional<std::int32_t> ParseScaleNumber(std::string_view piece) {
  while (!piece.empty() && IsWhiteSpace(piece.front()))
    piece.remove_prefix(1);
  while (!piece.empty() && IsWhiteSpace(piece.back()))
    piece.remove_suffix(1);
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty())
    return std::nullopt;
  // The magnitude may reach 2^31 for the negative limit.
  const std::int64_t limit =
      static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
  std::int64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays far below the 64-bit limit however long the piece
    // is: 2147483648 is rejected without a sign but accepted after a minus.
    if (value > limit)
      return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::vector<std::int32_t> ParseScaleNumbers(std::string_view scaleNos) {
  std::vector<std::int32_t> numbers;
  for (;;) {
    // Each hyphen separates, so no minus sign reaches the parser from here: "1--2" gives "1", ""
    // and "2", hence 1 and 2.
    const auto hyphen = scaleNos.find('-');
    if (auto number = ParseScaleNumber(scaleNos.substr(0, hyphen)))
      numbers.push_back(*number);
    if (hyphen == std::string_view::npos)
      return numbers;
    scaleNos.remove_prefix(hyphen + 1);
  }
}

}  // namespace tessel::weighing
