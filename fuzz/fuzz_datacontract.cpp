// Fuzz target: one value of a registered record type (or pushed map). The first two bytes pick
// the type (little-endian, modulo the number of types); the rest is a payload, a string table
// and a binary XML document whose root element holds the value. It must read the same by the
// forms of its records (RecordShapes) as without them. A value that reads must write
// again and read back equal, extension data included. The same element written again with its
// names written out (read node by node, where the payload's session names are read in one
// step) must read to the same value, or not read either.
//
// Built with TESSEL_FUZZ_DATACONTRACT_SEEDS, this file is instead the tool that makes the seeds
// from envelope payloads: every element of a message body that reads as some registered type
// into a value other than a new one, prefixed with that type's number; each twice, with its
// names written out and with its names in the payload's string table (as a server sends them).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "client/service/wire/DataContracts.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/serialization/DataContractSerializer.hpp"
#include "transport/serialization/Error.hpp"
#include "transport/serialization/RecordArena.hpp"

namespace {

namespace binxml = tessel::transport::binxml;
namespace ser = tessel::transport::serialization;
using tessel::service::wire::RegisteredTypes;
using tessel::transport::WireError;

// Reads the value at the root of `document`; false when it does not read.
bool Read(const ser::TypeDesc& type, void* slot, std::span<const std::byte> document,
          const binxml::ReaderSession* session, const binxml::ReaderQuotas& quotas,
          ser::RecordShapes* shapes = nullptr) {
  binxml::Reader r(quotas);
  r.Reset(document, session);
  if (r.Read())
    return false;
  try {
    // As the library reads: the records made in an arena that ends before they are used.
    ser::RecordArena arena;
    ser::ValueReader(r, {}, &arena, shapes).ReadValue(type, slot, "Value");
  } catch (const WireError&) {
    return false;
  }
  return true;
}

}  // namespace

#ifndef TESSEL_FUZZ_DATACONTRACT_SEEDS

namespace {

// The root element of `document` written again without a session, so that its names are
// written out (or static dictionary strings); false when it does not read node by node.
bool Rewrite(std::span<const std::byte> document, const binxml::ReaderSession* session,
             std::vector<std::byte>& out) {
  binxml::Reader r;
  r.Reset(document, session);
  if (r.Read() || r.Type() != binxml::NodeType::Element)
    return false;
  binxml::Element root;
  if (binxml::ReadSubtree(r, root))
    return false;
  binxml::Writer w;
  binxml::WriteElement(w, root);
  return !w.Finish(out);
}

std::vector<std::byte> Write(const ser::TypeDesc& type, const void* slot) {
  binxml::Writer w;
  ser::ValueWriter values(w);
  values.WriteValue("urn:fuzz", "Value", type, slot);
  std::vector<std::byte> out;
  if (w.Finish(out))
    throw WireError(tessel::transport::WireErrc::InvalidArgument, "finish");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const auto types = RegisteredTypes();
  const auto& entry =
      types[(static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8)) %
            types.size()];
  const auto payload = std::as_bytes(std::span(data + 2, size - 2));
  binxml::ReaderSession session;
  std::span<const std::byte> document;
  if (session.Apply(payload, document))
    return 0;
  auto first = entry.newSlot();
  const bool read = Read(*entry.type, first.get(), document, &session, {});
  // Read with the forms of the records a connection read before: the first time they are
  // recorded, the second time the records of a recorded form are read by it. Both must read as
  // the first read did.
  ser::RecordShapes shapes;
  for (int pass = 0; pass < 2; ++pass) {
    auto shaped = entry.newSlot();
    const bool readShaped = Read(*entry.type, shaped.get(), document, &session, {}, &shapes);
    if (readShaped != read || (read && !ser::Equal(*entry.type, first.get(), shaped.get()))) {
      std::fprintf(stderr, "%.*s reads differently by the forms of its records (pass %d)\n",
                   static_cast<int>(entry.label.size()), entry.label.data(), pass);
      std::abort();
    }
  }
  std::vector<std::byte> spelled;
  if (Rewrite(document, &session, spelled)) {
    auto other = entry.newSlot();
    const bool readSpelled =
        Read(*entry.type, other.get(), spelled, nullptr, binxml::ReaderQuotas::Max());
    if (readSpelled != read || (read && !ser::Equal(*entry.type, first.get(), other.get()))) {
      std::fprintf(stderr, "%.*s reads differently with its names written out\n",
                   static_cast<int>(entry.label.size()), entry.label.data());
      std::abort();
    }
  }
  if (!read)
    return 0;
  std::vector<std::byte> written;
  try {
    written = Write(*entry.type, first.get());
  } catch (const WireError& e) {
    // A member left out keeps its zero value, which some enumerations do not name (the
    // platform cannot send such a value back either); anything else must write.
    if (e.code() == ser::DataErrc::UnnamedEnumValue)
      return 0;
    std::fprintf(stderr, "%.*s: a value that read does not write: %s\n",
                 static_cast<int>(entry.label.size()), entry.label.data(), e.what());
    std::abort();
  }
  auto second = entry.newSlot();
  if (!Read(*entry.type, second.get(), written, nullptr, binxml::ReaderQuotas::Max())) {
    std::fprintf(stderr, "a written value does not read back\n");
    std::abort();
  }
  if (!ser::Equal(*entry.type, first.get(), second.get())) {
    std::fprintf(stderr, "%.*s reads back differently\n", static_cast<int>(entry.label.size()),
                 entry.label.data());
    std::abort();
  }
  return 0;
}

#else

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "transport/soap/Message.hpp"

namespace {

void Descendants(const binxml::Element& e, const std::function<void(const binxml::Element&)>& f) {
  f(e);
  for (const auto& n : e.children)
    if (n.kind == binxml::Node::Kind::Element && n.element != nullptr)
      Descendants(*n.element, f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR PAYLOAD-OR-FOLDER...\n", argv[0]);
    return 64;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const auto types = RegisteredTypes();
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& f : std::filesystem::recursive_directory_iterator(argv[i]))
        if (f.is_regular_file() && f.path().extension() == ".bin")
          inputs.push_back(f.path());
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  std::size_t written = 0;
  std::set<std::string> seen;
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    const auto* p = reinterpret_cast<const std::byte*>(raw.data());
    binxml::ReaderSession session(binxml::kDefaultMaxReaderSessionBytes * 16);
    tessel::transport::soap::IncomingMessage m;
    if (tessel::transport::soap::IncomingMessage::Decode(session, {p, p + raw.size()}, {}, m))
      continue;
    binxml::Reader r;
    if (m.OpenBody(r) || r.Type() != binxml::NodeType::Element)
      continue;
    binxml::Element body;
    if (binxml::ReadSubtree(r, body))
      continue;
    Descendants(body, [&](const binxml::Element& element) {
      binxml::Element e = element.Clone();
      ser::MakeSelfContained(e);
      binxml::Writer w;
      binxml::WriteElement(w, e);
      std::vector<std::byte> document;
      if (w.Finish(document))
        return;
      for (std::size_t t = 0; t < types.size(); ++t) {
        auto value = types[t].newSlot();
        auto fresh = types[t].newSlot();
        if (types[t].type->kind == ser::Kind::Record)
          types[t].type->record.make(fresh.get());
        else if (types[t].type->kind == ser::Kind::Map)
          types[t].type->map.make(fresh.get());
        const auto& type = *types[t].type;
        if (!Read(type, value.get(), document, nullptr, {}) || ser::IsAbsent(type, value.get()) ||
            ser::Equal(type, value.get(), fresh.get()))
          continue;
        // A record of another type would read too, its members all unknown: not a seed.
        if (type.kind == ser::Kind::Record &&
            type.record.getExtension(type.record.get(value.get())) != nullptr)
          continue;
        const auto save = [&](std::span<const std::byte> payload, std::string_view suffix) {
          std::string seed = {static_cast<char>(t & 0xFF), static_cast<char>(t >> 8)};
          for (const std::byte b : payload)
            seed.push_back(static_cast<char>(b));
          if (!seen.insert(seed).second)
            return;
          const auto name = input.stem().string() + "-" + std::to_string(written++) +
                            std::string(suffix) + ".bin";
          std::ofstream(out / name, std::ios::binary)
              .write(seed.data(), static_cast<std::streamsize>(seed.size()));
        };
        std::vector<std::byte> plain = {std::byte{0}};  // an empty string table
        plain.insert(plain.end(), document.begin(), document.end());
        save(plain, "");
        binxml::WriterSession strings;
        binxml::Writer named(&strings, true);
        binxml::WriteElement(named, e);
        std::vector<std::byte> payload;
        if (!named.Finish(payload))
          save(payload, "-s");
      }
    });
  }
  std::printf("wrote %zu seeds\n", written);
  return written == 0 ? 1 : 0;
}

#endif
