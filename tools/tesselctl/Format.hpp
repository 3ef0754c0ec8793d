#pragma once
// Text forms of the library's records and values for tesselctl's output.
// Records are printed generically, member by member in wire order, through
// their VisitProperties tables, so every member shows up without per-record
// code.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Json.hpp"
#include "RecordJson.hpp"
#include "tessel/contracts/DataContract.hpp"
#include "tessel/contracts/WeighingRecords.hpp"

namespace tessel::ctl {

namespace api = ::Korvax::Tessel::APIClient;

// A number as a person writes it: 0.005, 60, 12.5.
std::string Number(double value);
// A weight with its digits and unit: "0.005 kg"; "-" when absent.
std::string WeightText(const std::shared_ptr<api::APIServiceReference::Weight>& weight);
std::string UnitSymbol(api::APIServiceReference::enumWeightUnit unit);
// Weight data as one line: the weight to display, then gross, net, tare,
// weighing mode, stability and status.
std::string WeightDataText(const std::shared_ptr<api::APIServiceReference::Weight>& display,
                           const std::shared_ptr<api::APIServiceReference::ScaleWeightData>& data);
// Hexadecimal bytes separated by spaces, "(none)" when empty.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);
// "01 02 ff", "0102ff" or "01,02,ff": throws UsageError for anything else.
std::vector<std::uint8_t> ParseHexBytes(std::string_view text);

template <class T>
concept ListOfValues = requires {
  typename T::value_type;
}
&&std::is_same_v<T, std::vector<typename T::value_type>>;

template <class T>
std::string ValueText(const T& value);

// The members of a record on one line: "Name=value, Name=value".
template <class Record>
std::string InlineRecord(const Record& record) {
  std::string out;
  Record::VisitProperties([&](std::string_view name, auto getter, auto /*setter*/) {
    if (!out.empty())
      out += ", ";
    out += std::string(name) + "=" + ValueText((record.*getter)());
  });
  return out;
}

template <class T>
std::string ValueText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return api::ToString(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Number(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, api::OptionalString>) {
    return value ? "\"" + *value + "\"" : "(absent)";
  } else if constexpr (requires {
                         typename T::element_type;
                         value.get();
                       }) {
    using Element = typename T::element_type;
    if (!value)
      return "(absent)";
    if constexpr (std::is_same_v<Element, api::APIServiceReference::Weight>) {
      return WeightText(value);
    } else if constexpr (std::is_base_of_v<api::DataContract, Element>) {
      return "{" + InlineRecord(*value) + "}";
    } else if constexpr (ListOfValues<Element>) {
      std::string out = "[";
      for (const auto& item : *value)
        out += (out.size() > 1 ? ", " : "") + ValueText(item);
      return out + "]";
    } else if constexpr (requires {
                           typename Element::key_type;
                           typename Element::mapped_type;
                         }) {
      std::string out = "{";
      for (const auto& [k, v] : *value)
        out += (out.size() > 1 ? ", " : "") + ValueText(k) + ": " + ValueText(v);
      return out + "}";
    } else {
      return "(value)";
    }
  } else {
    return "(value)";
  }
}

using tools::JsonOf;
using tools::RecordJson;

// The members of a record, one per line, each with the given indent and the
// names aligned.
template <class Record>
std::string RecordLines(const Record& record, std::string_view indent) {
  std::size_t width = 0;
  Record::VisitProperties(
      [&](std::string_view name, auto, auto) { width = std::max(width, name.size()); });
  std::string out;
  Record::VisitProperties([&](std::string_view name, auto getter, auto /*setter*/) {
    out += std::string(indent) + std::string(name) + std::string(width + 2 - name.size(), ' ') +
           ValueText((record.*getter)()) + "\n";
  });
  return out;
}

}  // namespace tessel::ctl
