#pragma once
// The sized-envelope payloads of one side of a captured connection, in order,
// for benchmarks that start from the captured wire vectors.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "transport/framing/FrameDecoder.hpp"

namespace tessel::bench {

inline std::vector<std::vector<std::byte>> EnvelopePayloads(const std::string& file) {
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/tests/data/vectors/mono/" + file,
                   std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read the vector " + file);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  auto rest = std::as_bytes(std::span<const char>(raw));
  transport::framing::FrameDecoder decoder;
  std::vector<std::vector<std::byte>> payloads;
  while (!rest.empty()) {
    std::error_code ec;
    rest = rest.subspan(decoder.Put(rest, ec));
    if (ec)
      break;
    const auto& record = decoder.Record();
    if (record.type == transport::framing::RecordType::SizedEnvelope)
      payloads.emplace_back(record.payload.begin(), record.payload.end());
  }
  return payloads;
}

}  // namespace tessel::bench
