// The message and data-contract layers: decoding a weight push into records (envelope, headers,
// the callback's map of weight data) and a large settings reply, and encoding a request, next to
// a plain copy of the same bytes. Messages are in the steady state of a connection: the session
// strings they use were announced by an earlier message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "VectorEnvelopes.hpp"
#include "WeightPushCallback.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/serialization/DataContractSerializer.hpp"

namespace {

namespace api = Korvax::Tessel::APIClient;
namespace ws = api::APIServiceReference;
namespace binxml = tessel::transport::binxml;
namespace soap = tessel::transport::soap;
namespace framing = tessel::transport::framing;
namespace wire = tessel::service::wire;

using tessel::bench::SteadyMessage;
using Count = tessel::bench::WeightPushCallback;

const SteadyMessage& WeightPush() {
  static const SteadyMessage m = tessel::bench::LoadSteady(
      "01-register-callbacks.s2c.bin", "http://tempuri.org/IAPIService/DoWeighingDataReceived");
  return m;
}

const SteadyMessage& ScaleSettingReply() {
  static const SteadyMessage m = tessel::bench::LoadSteady(
      "02-weighing-calls.s2c.bin", "http://tempuri.org/IAPIService/GetScaleSettingResponse");
  return m;
}

soap::IncomingMessage Primed(binxml::ReaderSession& session, const SteadyMessage& m) {
  soap::IncomingMessage first;
  if (soap::IncomingMessage::Decode(session, m.primer, {}, first))
    throw std::runtime_error("primer does not decode");
  return first;
}

// Envelope and headers only: what the channel does for every message it receives.
void BM_DecodeWeightPushEnvelope(benchmark::State& state) {
  const auto& m = WeightPush();
  binxml::ReaderSession session;
  Primed(session, m);
  for (auto _ : state) {
    soap::IncomingMessage message;
    if (soap::IncomingMessage::Decode(session, m.payload, {}, message))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(message.Headers().action.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.payload.size()));
}
BENCHMARK(BM_DecodeWeightPushEnvelope);

// The whole way of a push: envelope, then the records of both scales to the callback object.
void BM_DecodeWeightPushIntoRecords(benchmark::State& state) {
  const auto& m = WeightPush();
  binxml::ReaderSession session;
  Primed(session, m);
  Count target;
  for (auto _ : state) {
    soap::IncomingMessage message;
    if (soap::IncomingMessage::Decode(session, m.payload, {}, message) ||
        !wire::DispatchCallback(message, target))
      state.SkipWithError("push failed");
  }
  benchmark::DoNotOptimize(target.weights);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.payload.size()));
  state.counters["pushes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeWeightPushIntoRecords);

void BM_DecodeScaleSettingReplyIntoRecords(benchmark::State& state) {
  const auto& m = ScaleSettingReply();
  binxml::ReaderSession session;
  Primed(session, m);
  const auto* op =
      tessel::contracts::FindOperation(tessel::contracts::ServiceKind::Weighing, "GetScaleSetting");
  for (auto _ : state) {
    soap::IncomingMessage message;
    if (soap::IncomingMessage::Decode(session, m.payload, {}, message))
      state.SkipWithError("decode failed");
    auto setting = wire::ReadReply<std::shared_ptr<ws::ScaleSetting>>(*op, message);
    benchmark::DoNotOptimize(setting.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.payload.size()));
}
BENCHMARK(BM_DecodeScaleSettingReplyIntoRecords);

// A request with a record argument, on a connection whose session knows its names.
void BM_EncodeKeyPadTareScaleRequest(benchmark::State& state) {
  const auto* op =
      tessel::contracts::FindOperation(tessel::contracts::ServiceKind::Weighing, "KeyPadTareScale");
  auto tare = std::make_shared<ws::Weight>();
  tare->SetDigitals(3);
  tare->SetUnit(ws::enumWeightUnit::kilograms);
  tare->SetWeightValue(2.5);
  const api::OptionalString client = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";
  soap::MessageHeaders headers;
  headers.action = op->RequestAction();
  headers.messageId = binxml::GuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  headers.replyToAnonymous = true;
  headers.to = "net.tcp://127.0.0.1:19001/APIService";
  binxml::WriterSession session;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto payload = soap::EncodeMessage(session, headers,
                                             wire::RequestBody(*op, client, std::int32_t{1}, tare));
    bytes += payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeKeyPadTareScaleRequest);

void BM_CopyWeightPush(benchmark::State& state) {
  const auto& m = WeightPush();
  std::vector<std::byte> target(m.payload.size());
  for (auto _ : state) {
    std::memcpy(target.data(), m.payload.data(), m.payload.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.payload.size()));
}
BENCHMARK(BM_CopyWeightPush);

}  // namespace
