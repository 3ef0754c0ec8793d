#pragma once
// JSON output of tesselctl (--json, watch --format jsonl): objects keep their
// members in the order they were added, which is the documented order.
#include <iostream>

#include "RecordJson.hpp"

namespace tessel::ctl {

using Json = tools::Json;

// One JSON value on one line of stdout.
inline void PrintJson(const Json& value) {
  std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

}  // namespace tessel::ctl
