// Writes every envelope of captured streams as a standalone payload (a string table with all the
// session strings it may use, then its binary XML): the seeds of the binary XML reader target.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "transport/Error.hpp"
#include "transport/binxml/Session.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/framing/MultiByteInt31.hpp"

using namespace tessel::transport;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tessel_fuzz_seed_tool OUTDIR FILE...\n";
    return 64;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    auto rest = std::as_bytes(std::span<const char>(raw));
    framing::FrameDecoder decoder(framing::StreamSide::Unknown, framing::FrameLimits::Max());
    // One session serves the whole file, because an envelope may refer to strings that earlier
    // envelopes of the same stream brought. The limit is raised to 16 times the default for long
    // captures.
    binxml::ReaderSession session(binxml::kDefaultMaxReaderSessionBytes * 16);
    int n = 0;
    while (!rest.empty()) {
      std::error_code ec;
      // Put takes the bytes of at most one record and returns how many it used. A stream cut off
      // in mid-record sets an error too, so the loop ends there and the seeds already written
      // stay.
      rest = rest.subspan(decoder.Put(rest, ec));
      if (ec)
        break;  // not a stream (a bare payload, say): skip the rest
      const auto& r = decoder.Record();
      if (r.type != framing::RecordType::SizedEnvelope)
        continue;
      std::span<const std::byte> document;
      // Adds the envelope's own strings to the session and points document at the binary XML
      // behind them. After a failure the table can no longer be relied on for later envelopes, so
      // the file is given up.
      if (session.Apply(r.payload, document))
        break;
      std::vector<std::byte> table;
      // Session strings have odd ids: with a Count of 3 the loop visits 1, 3 and 5. Writing all of
      // them in id order lets an empty session assign the same ids again, so the document's
      // references still resolve.
      for (std::uint32_t id = 1; id < 2 * session.Count(); id += 2) {
        const auto s = *session.Lookup(id);
        AppendMultiByteInt31(table, static_cast<std::uint32_t>(s.size()));
        const auto* p = reinterpret_cast<const std::byte*>(s.data());
        table.insert(table.end(), p, p + s.size());
      }
      std::vector<std::byte> payload;
      // The table is preceded by its length in bytes, as each string is by its own. The strings
      // "ab" and "c" make a table of 2+1 characters and two length bytes, so the prefix is 5.
      AppendMultiByteInt31(payload, static_cast<std::uint32_t>(table.size()));
      payload.insert(payload.end(), table.begin(), table.end());
      payload.insert(payload.end(), document.begin(), document.end());
      // The second envelope written from line1/open.bin becomes line1-open-2.bin; the folder name
      // keeps equal file names from different folders apart.
      const auto name = std::filesystem::path(argv[i]).parent_path().filename().string() + "-" +
                        std::filesystem::path(argv[i]).stem().string() + "-" + std::to_string(++n) +
                        ".bin";
      std::ofstream(out / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(payload.data()),
                 static_cast<std::streamsize>(payload.size()));
    }
  }
  return 0;
}
