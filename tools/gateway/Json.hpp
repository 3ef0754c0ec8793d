#pragma once
// JSON forms of the library's records and values for the gateway's payloads.
// Records are written member by member through their VisitProperties tables,
// so every member of a setting shows up without per-record code; enumeration
// values travel as their member names.
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tessel/tessel.hpp"

namespace tessel::gateway {

namespace api = ::Korvax::Tessel::APIClient;
using Json = nlohmann::ordered_json;

// UTC with microseconds: "2026-12-24T16:30:00.123456Z".
std::string Timestamp(std::chrono::system_clock::time_point time);
inline std::string Now() {
  return Timestamp(std::chrono::system_clock::now());
}

template <class T>
Json ToJson(const T& value);

template <class Record>
Json RecordJson(const Record& record) {
  Json out = Json::object();
  Record::VisitProperties([&](std::string_view name, auto getter, auto /*setter*/) {
    out[std::string(name)] = ToJson((record.*getter)());
  });
  return out;
}

template <class T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_enum_v<T>) {
    return api::ToString(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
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
      // Maps of this API have number or enumeration keys: an object keyed by
      // their text keeps the order and reads naturally.
      Json out = Json::object();
      for (const auto& [k, v] : *value) {
        const Json key = ToJson(k);
        out[key.is_string() ? key.get<std::string>() : key.dump()] = ToJson(v);
      }
      return out;
    } else if constexpr (requires { value->begin(); }) {
      Json out = Json::array();
      for (const auto& item : *value)
        out.push_back(ToJson(item));
      return out;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
}

}  // namespace tessel::gateway
