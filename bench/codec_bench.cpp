// Decode and encode throughput of the binary XML codec for a typical weight push and a large
// settings reply, next to a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "VectorEnvelopes.hpp"
#include "transport/binxml/Document.hpp"

namespace {

using namespace tessel::transport;

struct Sample {
  std::vector<std::byte> payload;  // a standalone payload: all session strings, then the document
};

// The first envelope of a vector whose Action contains `action`, made standalone.
Sample Load(const std::string& file, std::string_view action) {
  binxml::ReaderSession session;
  for (const auto& payload : tessel::bench::EnvelopePayloads(file)) {
    std::span<const std::byte> document;
    if (session.Apply(payload, document))
      break;
    const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
    if (text.find(action) == std::string_view::npos)
      continue;
    binxml::Reader reader;
    reader.Reset(document, &session);
    binxml::Document doc;
    if (binxml::ReadDocument(reader, doc))
      break;
    // Write it again with a fresh writer session: the payload then carries its own table.
    binxml::WriterSession ws(1 << 20);
    binxml::Writer writer(&ws);
    binxml::WriteDocument(writer, doc);
    Sample s;
    if (writer.Finish(s.payload))
      break;
    return s;
  }
  throw std::runtime_error("no " + std::string(action) + " envelope in " + file);
}

const Sample& WeightPush() {
  static const Sample s = Load("01-register-callbacks.s2c.bin", "DoWeighingDataReceived");
  return s;
}

const Sample& ScaleSetting() {
  static const Sample s = Load("02-weighing-calls.s2c.bin", "GetScaleSettingResponse");
  return s;
}

// Pull-reads every node, touching names and values (what a deserializer does).
void PullRead(benchmark::State& state, const Sample& sample) {
  binxml::Reader reader;
  binxml::ReaderSession session;
  for (auto _ : state) {
    session.Clear();
    std::span<const std::byte> document;
    if (session.Apply(sample.payload, document))
      state.SkipWithError("table");
    reader.Reset(document, &session);
    std::size_t nodes = 0;
    while (!reader.Read() && reader.Type() != binxml::NodeType::EndOfDocument) {
      benchmark::DoNotOptimize(reader.LocalName().data());
      benchmark::DoNotOptimize(reader.Value().value.i);
      ++nodes;
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.payload.size()));
}

// Builds the element tree (as for keeping extension data).
void ReadTree(benchmark::State& state, const Sample& sample) {
  binxml::Reader reader;
  binxml::ReaderSession session;
  for (auto _ : state) {
    session.Clear();
    std::span<const std::byte> document;
    if (session.Apply(sample.payload, document))
      state.SkipWithError("table");
    reader.Reset(document, &session);
    binxml::Document doc;
    if (binxml::ReadDocument(reader, doc))
      state.SkipWithError("read");
    benchmark::DoNotOptimize(doc.nodes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.payload.size()));
}

// Writes the same document from its tree, names going into a session as on a connection.
void Write(benchmark::State& state, const Sample& sample) {
  binxml::ReaderSession rs;
  std::span<const std::byte> document;
  (void)rs.Apply(sample.payload, document);
  binxml::Reader reader;
  reader.Reset(document, &rs);
  binxml::Document doc;
  (void)binxml::ReadDocument(reader, doc);
  std::vector<std::byte> out;
  out.reserve(sample.payload.size() * 2);
  binxml::WriterSession session(1 << 20);
  for (auto _ : state) {
    out.clear();
    binxml::Writer writer(&session);
    binxml::WriteDocument(writer, doc);
    if (writer.Finish(out))
      state.SkipWithError("write");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.payload.size()));
}

void Memcpy(benchmark::State& state, const Sample& sample) {
  std::vector<std::byte> out(sample.payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), sample.payload.data(), sample.payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.payload.size()));
}

// Frames and unframes: the sized envelope record around the payload, fed to the decoder.
void Framing(benchmark::State& state, const Sample& sample) {
  std::vector<std::byte> stream = {std::byte{0x0B}};
  (void)framing::AppendSizedEnvelope(stream, sample.payload);
  for (auto _ : state) {
    framing::FrameDecoder decoder(framing::StreamSide::Receiver);
    std::span<const std::byte> rest = stream;
    std::error_code ec;
    while (!rest.empty()) {
      rest = rest.subspan(decoder.Put(rest, ec));
      if (ec)
        break;
    }
    benchmark::DoNotOptimize(decoder.Record().payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.payload.size()));
}

}  // namespace

BENCHMARK_CAPTURE(PullRead, WeightPush, WeightPush());
BENCHMARK_CAPTURE(ReadTree, WeightPush, WeightPush());
BENCHMARK_CAPTURE(Write, WeightPush, WeightPush());
BENCHMARK_CAPTURE(Framing, WeightPush, WeightPush());
BENCHMARK_CAPTURE(Memcpy, WeightPush, WeightPush());
BENCHMARK_CAPTURE(PullRead, ScaleSetting, ScaleSetting());
BENCHMARK_CAPTURE(ReadTree, ScaleSetting, ScaleSetting());
BENCHMARK_CAPTURE(Write, ScaleSetting, ScaleSetting());
BENCHMARK_CAPTURE(Framing, ScaleSetting, ScaleSetting());
BENCHMARK_CAPTURE(Memcpy, ScaleSetting, ScaleSetting());
