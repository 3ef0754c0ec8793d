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

#include "transport/binxml/Document.hpp"
#include "transport/framing/FrameDecoder.hpp"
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

/// A received message again as its sender would send it the second time: `primer` announces
/// the session strings, `payload` only refers to them.
struct SteadyMessage {
  transport::soap::MessageHeaders headers;
  std::vector<std::byte> primer;
  std::vector<std::byte> payload;
};

/// The first message of a vector whose action is `action`, written again with a fresh session.
inline SteadyMessage LoadSteady(const std::string& file, std::string_view action) {
  namespace binxml = transport::binxml;
  namespace soap = transport::soap;
  binxml::ReaderSession session;
  for (auto& payload : EnvelopePayloads(file)) {
    soap::IncomingMessage m;
    if (soap::IncomingMessage::Decode(session, std::move(payload), {}, m))
      break;
    if (m.Headers().action != action)
      continue;
    binxml::Reader reader;
    binxml::Element body;
    if (m.OpenBody(reader) || binxml::ReadSubtree(reader, body))
      break;
    binxml::WriterSession out;
    const auto write = [&](binxml::Writer& w) { binxml::WriteElement(w, body); };
    SteadyMessage s;
    s.headers = m.Headers().Owned();
    s.primer = soap::EncodeMessage(out, s.headers, write);
    s.payload = soap::EncodeMessage(out, s.headers, write);
    return s;
  }
  throw std::runtime_error("no " + std::string(action) + " in " + file);
}

}  // namespace tessel::bench
