// Fuzz target: the bytes one side of a connection sends, through the frame decoder in pieces
// whose sizes come from the input, each envelope through the session table and the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/framing/FrameDecoder.hpp"

using namespace tessel::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = std::as_bytes(std::span(data, size));
  framing::FrameLimits limits;
  limits.MaxEnvelopeSize = 1 << 20;
  framing::FrameDecoder decoder(framing::StreamSide::Unknown, limits);
  binxml::ReaderSession session;
  binxml::Reader reader;
  std::size_t piece = size == 0 ? 1 : 1 + std::to_integer<std::size_t>(input[0]) % 64;
  while (!input.empty()) {
    auto chunk = input.first(std::min(piece, input.size()));
    input = input.subspan(chunk.size());
    piece = piece * 3 % 97 + 1;
    while (!chunk.empty()) {
      std::error_code ec;
      const std::size_t used = decoder.Put(chunk, ec);
      if (used > chunk.size())
        std::abort();
      chunk = chunk.subspan(used);
      if (ec == WireErrc::NeedMore) {
        if (!chunk.empty())
          std::abort();  // NeedMore means everything was consumed
        break;
      }
      if (ec == WireErrc::StreamUpgraded) {
        decoder.ResumeAfterUpgrade();
        continue;
      }
      if (ec)
        return 0;
      const auto& r = decoder.Record();
      if (r.type != framing::RecordType::SizedEnvelope &&
          r.type != framing::RecordType::UnsizedEnvelope) {
        continue;
      }
      std::span<const std::byte> document;
      if (session.Apply(r.payload, document))
        continue;
      reader.Reset(document, &session);
      binxml::Document doc;
      (void)binxml::ReadDocument(reader, doc);
    }
  }
  return 0;
}
