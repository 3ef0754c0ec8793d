#pragma once
// The scale numbers of a terminal setting's ScaleNos text ("1-2-3").

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tessel::weighing {

// One piece as a decimal 32-bit signed number: surrounding white space (tab,
// line feed, vertical tab, form feed, carriage return, space) and one leading
// sign are accepted. Nothing for an empty piece, a non-number or a value out
// of range.
std::optional<std::int32_t> ParseScaleNumber(std::string_view piece);

// The numbers of the pieces between the hyphens, in order, repeats included;
// the pieces that are no number are skipped.
std::vector<std::int32_t> ParseScaleNumbers(std::string_view scaleNos);

}  // namespace tessel::weighing
