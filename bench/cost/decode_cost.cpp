// The cost of decoding one received message as the library does it: the channel's codec decodes
// the envelope, then the message is read into records (a weight push through the callback
// dispatcher, a GetScaleWeight reply through the reply reader). Messages are Mono's bytes from
// the captured vectors, in the steady state of a connection: the session strings they refer to
// were announced before.
//
//   tessel_decode_cost push|reply [COUNT]
//
// Prints the allocations per message (counted by this program's operator new). Run under
// `valgrind --tool=callgrind --instr-atstart=no` it measures instructions only around the decode
// (bench/callgrind-decode divides them by COUNT).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "../AllocationCounter.hpp"
#include "../VectorEnvelopes.hpp"
#include "../WeightPushCallback.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "transport/channel/MessageCodec.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace {

namespace api = Korvax::Tessel::APIClient;
namespace ws = api::APIServiceReference;
namespace binxml = tessel::transport::binxml;
namespace channel = tessel::transport::channel;
namespace wire = tessel::service::wire;

// The payloads of `file` up to the first whose body names `action`, fed to `codec` in order;
// returns that one again without its string table (its strings are now in the session).
std::vector<std::byte> Steady(channel::MessageCodec& codec, const std::string& file,
                              std::string_view action) {
  for (auto& payload : tessel::bench::EnvelopePayloads(file)) {
    const std::vector<std::byte> copy = payload;
    channel::InboundMessage m;
    if (codec.Decode(std::move(payload), m))
      throw std::runtime_error("a message of " + file + " does not decode");
    if (m.headers.action.find(action) == std::string::npos)
      continue;
    std::uint32_t tableSize = 0;
    std::error_code ec;
    const std::size_t n = tessel::transport::DecodeMultiByteInt31(copy, tableSize, ec);
    std::vector<std::byte> steady{std::byte{0}};
    steady.insert(steady.end(), copy.begin() + static_cast<std::ptrdiff_t>(n + tableSize),
                  copy.end());
    return steady;
  }
  throw std::runtime_error("no " + std::string(action) + " in " + file);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "push";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  try {
    auto codec = channel::MakeSoapCodec({}, binxml::kDefaultMaxReaderSessionBytes);
    const bool push = what == "push";
    const auto payload =
        push ? Steady(*codec, "01-register-callbacks.s2c.bin", "DoWeighingDataReceived")
             : Steady(*codec, "02-weighing-calls.s2c.bin", "GetScaleWeightResponse");
    const auto* op = tessel::contracts::FindOperation(tessel::contracts::ServiceKind::Weighing,
                                                      "GetScaleWeight");
    tessel::bench::WeightPushCallback target;
    std::size_t counted = 0;
    for (int i = 0; i < count; ++i) {
      std::vector<std::byte> in = payload;  // the channel hands the codec a buffer of its own
      const std::size_t before = tessel::bench::Allocations();
      bool ok = false;
      CALLGRIND_START_INSTRUMENTATION;
      {
        channel::InboundMessage m;
        ok = !codec->Decode(std::move(in), m);
        if (ok && push) {
          ok = wire::DispatchCallback(m.message, target);
        } else if (ok) {
          ok = wire::ReadReply<std::shared_ptr<ws::ScaleWeightData>>(*op, m.message) != nullptr;
        }
      }
      CALLGRIND_STOP_INSTRUMENTATION;
      counted += tessel::bench::Allocations() - before;
      if (!ok) {
        std::fprintf(stderr, "the message does not decode\n");
        return 1;
      }
    }
    std::printf("%s: %zu payload bytes, %.1f allocations per message, %zu weights\n", what.c_str(),
                payload.size(), static_cast<double>(counted) / static_cast<double>(count),
                target.weights);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
