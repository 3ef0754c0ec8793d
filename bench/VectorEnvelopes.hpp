#pragma once
// The sized-envelope payloads of one side of a captured connection, in order,
// for benchmarks that start from the captured wire vectors.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "transport/framing/FrameDecoder.hpp"
#include "transport/framing/MultiByteInt31.hpp"
#include "transport/soap/Message.hpp"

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

/// A received message as its sender sent it, the first time and again later: `primer` announces
/// in its string table every session string that the vector's messages announced up to it,
/// `payload` is the same document with an empty table, as the sender sends it once its session
/// holds those strings. Both are the captured bytes of the document.
struct SteadyMessage {
  transport::soap::MessageHeaders headers;
  std::vector<std::byte> primer;
  std::vector<std::byte> payload;
};

/// The first message of a vector whose action contains `action`.
inline SteadyMessage LoadSteady(const std::string& file, std::string_view action) {
  namespace binxml = transport::binxml;
  namespace soap = transport::soap;
  binxml::ReaderSession session;
  std::vector<std::byte> strings;  // the string tables' contents so far, in order
  for (auto& payload : EnvelopePayloads(file)) {
    std::uint32_t tableSize = 0;
    std::error_code ec;
    const std::size_t n = transport::DecodeMultiByteInt31(payload, tableSize, ec);
    if (ec || tableSize > payload.size() - n)
      break;
    const auto table = std::span(payload).subspan(n, tableSize);
    strings.insert(strings.end(), table.begin(), table.end());
    const auto document = std::span(payload).subspan(n + tableSize);
    SteadyMessage s;
    transport::AppendMultiByteInt31(s.primer, static_cast<std::uint32_t>(strings.size()));
    s.primer.insert(s.primer.end(), strings.begin(), strings.end());
    s.primer.insert(s.primer.end(), document.begin(), document.end());
    s.payload.push_back(std::byte{0});
    s.payload.insert(s.payload.end(), document.begin(), document.end());
    soap::IncomingMessage m;
    if (soap::IncomingMessage::Decode(session, std::move(payload), {}, m))
      break;
    if (m.Headers().action.find(action) == std::string_view::npos)
      continue;
    s.headers = m.Headers().Owned();
    return s;
  }
  throw std::runtime_error("no " + std::string(action) + " in " + file);
}

}  // namespace tessel::bench
