/*
 * Turns weights, numbers and byte strings into the text tesselctl prints, and hexadecimal text
 * back into bytes. WeightDataText builds its line from four calls of WeightText, which takes its
 * unit from UnitSymbol. The functions share no state. Absent records become placeholder text,
 * while bad hexadecimal input throws UsageError.
 */
#include "Format.hpp"

#include <cctype>
#include <cstdio>

#include "Cli.hpp"

namespace tessel::ctl {

using W = api::APIServiceReference::enumWeightUnit;

std::string Number(double value) {
  std::ostringstream out;
  // Ten significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3, and 60.0 as 60. From
  // 1e10 up the stream changes to exponent form.
  out.precision(10);
  out << value;
  return out.str();
}

std::string UnitSymbol(W unit) {
  switch (unit) {
    case W::None:
      return "";
    case W::pounds:
      return "lb";
    case W::kilograms:
      return "kg";
    case W::grams:
      return "g";
    case W::metric_tons:
      return "t";
    case W::tons:
      return "ton";
    case W::troy_ounce:
      return "ozt";
    case W::penny_weights:
      return "dwt";
    case W::ounces:
      return "oz";
    case W::customer_unit:
      return "unit";
  }
  return api::ToString(unit);
}

std::string WeightText(const std::shared_ptr<api::APIServiceReference::Weight>& weight) {
  if (!weight)
    return "-";
  char buffer[64];
  // The cap bounds the decimals whatever the record says, and snprintf cuts an overlong number to
  // fit the buffer.
  const int digits = std::min<int>(weight->Digitals(), 9);
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, weight->WeightValue());
  std::string text = buffer;
  if (const std::string unit = UnitSymbol(weight->Unit()); !unit.empty())
    text += " " + unit;
  if (weight->Status() != api::APIServiceReference::enumWeightStatus::VALID_WEIGHT)
    text += " (" + api::ToString(weight->Status()) + ")";
  return text;
}

std::string WeightDataText(const std::shared_ptr<api::APIServiceReference::Weight>& display,
                           const std::shared_ptr<api::APIServiceReference::ScaleWeightData>& data) {
  if (!data)
    return "no weight data";
  return WeightText(display) + "  (gross " + WeightText(data->GrossWeight()) + ", net " +
         WeightText(data->NetWeight()) + ", tare " + WeightText(data->TareWeight()) + ", " +
         api::ToString(data->ScaleWeighingMode()) + ", " +
         (data->WeightStable() ? "stable" : "moving") + ", " + api::ToString(data->ScaleStatus()) +
         ")";
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty())
    return "(none)";
  std::string out;
  char buffer[4];
  for (const auto b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    out += (out.empty() ? "" : " ") + std::string(buffer);
  }
  return out;
}

std::vector<std::uint8_t> ParseHexBytes(std::string_view text) {
  // Separators are dropped wherever they stand, so bytes are paired by digit count alone: "1 2 ff"
  // becomes "12ff" and gives 0x12, 0xff.
  std::string digits;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == ':')
      continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw UsageError("expected hexadecimal bytes such as '01 02 ff', got '" + std::string(text) +
                       "'");
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0)
    throw UsageError("expected whole hexadecimal bytes such as '01 02 ff', got '" +
                     std::string(text) + "'");
  std::vector<std::uint8_t> bytes;
  // The checks above leave two valid digits for each stoi, so it cannot throw, and the largest
  // result, 255, fits a byte.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace tessel::ctl
