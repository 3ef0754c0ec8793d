#pragma once
// The gateway's payloads: time stamps, and the JSON forms of the library's
// records and values (tools/common/RecordJson.hpp).
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "RecordJson.hpp"

namespace tessel::gateway {

namespace api = ::Korvax::Tessel::APIClient;
using Json = tools::Json;

// UTC with microseconds: "2026-12-24T16:30:00.123456Z".
std::string Timestamp(std::chrono::system_clock::time_point time);
inline std::string Now() {
  return Timestamp(std::chrono::system_clock::now());
}

// The shared JSON forms of records and values.
using tools::JsonOf;
using tools::RecordJson;

}  // namespace tessel::gateway
