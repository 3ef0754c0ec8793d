#pragma once
// A received message as a connection sees it in its steady state: the session strings it refers
// to were announced before it, so it carries no string table of its own.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../VectorEnvelopes.hpp"
#include "transport/channel/MessageCodec.hpp"

namespace tessel::bench {

// The first message of `file` whose action contains `action`, as the connection sees it later:
// `codec` first reads the message that announces the session strings it refers to, and the
// message comes back without a string table of its own.
inline std::vector<std::byte> SteadyPayload(transport::channel::MessageCodec& codec,
                                            const std::string& file, std::string_view action) {
  auto steady = LoadSteady(file, action);
  transport::channel::InboundMessage primer;
  if (codec.Decode(std::move(steady.primer), primer))
    throw std::runtime_error("the first " + std::string(action) + " of " + file +
                             " does not decode");
  return std::move(steady.payload);
}

}  // namespace tessel::bench
