#pragma once
// A received message as a connection sees it in its steady state: the session strings it refers
// to were announced by the messages before it, so it carries no string table of its own.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../VectorEnvelopes.hpp"
#include "transport/channel/MessageCodec.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::bench {

// The payloads of `file` up to the first whose action contains `action`, fed to `codec` in
// order; returns that one again without its string table (its strings are now in the session).
inline std::vector<std::byte> SteadyPayload(transport::channel::MessageCodec& codec,
                                            const std::string& file, std::string_view action) {
  for (auto& payload : EnvelopePayloads(file)) {
    const std::vector<std::byte> copy = payload;
    transport::channel::InboundMessage m;
    if (codec.Decode(std::move(payload), m))
      throw std::runtime_error("a message of " + file + " does not decode");
    if (m.Headers().action.find(action) == std::string::npos)
      continue;
    std::uint32_t tableSize = 0;
    std::error_code ec;
    const std::size_t n = transport::DecodeMultiByteInt31(copy, tableSize, ec);
    std::vector<std::byte> steady{std::byte{0}};
    steady.insert(steady.end(), copy.begin() + static_cast<std::ptrdiff_t>(n + tableSize),
                  copy.end());
    return steady;
  }
  throw std::runtime_error("no " + std::string(action) + " in " + file);
}

}  // namespace tessel::bench
