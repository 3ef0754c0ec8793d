#pragma once
// JSON forms of the library's records and values, for the tools' output
// (tesselctl --json, the gateway's payloads). Records are written member by
// member through their VisitProperties tables, in wire order, so every member
// shows up without per-record code. Numbers and booleans stay such (a number
// that is not finite becomes null), enumerations travel by member name, lists
// become arrays and maps objects keyed by the key's text; an absent value is
// null.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessel/tessel.hpp"

namespace tessel::tools {

namespace api = ::Korvax::Tessel::APIClient;
// Objects keep their members in the order they were added.
using Json = nlohmann::ordered_json;

template <class T>
Json JsonOf(const T& value);

// The members of a record as a JSON object, in wire order.
template <class Record>
Json RecordJson(const Record& record) {
  Json out = Json::object();
  Record::VisitProperties([&](std::string_view name, auto getter, auto /*setter*/) {
    out[std::string(name)] = JsonOf((record.*getter)());
  });
  return out;
}

template <class T>
Json JsonOf(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_enum_v<T>) {
    return api::ToString(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
  } else if constexpr (std::is_integral_v<T>) {
    return value;
  } else if constexpr (std::is_same_v<T, api::OptionalString>) {
    return value ? Json(*value) : Json(nullptr);
  } else if constexpr (requires {
                         typename T::element_type;
                         value.get();
                       }) {
    using Element = typename T::element_type;
    if (!value)
      return nullptr;
    if constexpr (std::is_base_of_v<api::DataContract, Element>) {
      return RecordJson(*value);
    } else if constexpr (requires {
                           typename Element::key_type;
                           typename Element::mapped_type;
                         }) {
      // The maps of this API have number or enumeration keys: an object keyed
      // by their text keeps the order and reads naturally.
      Json out = Json::object();
      for (const auto& [k, v] : *value) {
        const Json key = JsonOf(k);
        out[key.is_string() ? key.template get<std::string>() : key.dump()] = JsonOf(v);
      }
      return out;
    } else if constexpr (requires { value->begin(); }) {
      Json out = Json::array();
      for (const auto& item : *value)
        out.push_back(JsonOf(item));
      return out;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
}

}  // namespace tessel::tools
