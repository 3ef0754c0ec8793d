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

#include "../AllocationCounter.hpp"
#include "../WeightPushCallback.hpp"
#include "Callgrind.hpp"
#include "SteadyPayload.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "transport/channel/MessageCodec.hpp"

namespace {

namespace api = Korvax::Tessel::APIClient;
namespace ws = api::APIServiceReference;
namespace binxml = tessel::transport::binxml;
namespace channel = tessel::transport::channel;
namespace wire = tessel::service::wire;

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "push";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  try {
    auto codec = channel::MakeSoapCodec({}, binxml::kDefaultMaxReaderSessionBytes);
    const bool push = what == "push";
    const auto payload = push
                             ? tessel::bench::SteadyPayload(*codec, "01-register-callbacks.s2c.bin",
                                                            "DoWeighingDataReceived")
                             : tessel::bench::SteadyPayload(*codec, "02-weighing-calls.s2c.bin",
                                                            "GetScaleWeightResponse");
    const auto* op = tessel::contracts::FindOperation(tessel::contracts::ServiceKind::Weighing,
                                                      "GetScaleWeight");
    tessel::bench::WeightPushCallback target;
    // The connection's forms, as its callbacks or its replies are read with them.
    tessel::transport::serialization::RecordShapes shapes;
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
          ok = wire::DispatchCallback(m.message, target, &shapes);
        } else if (ok) {
          ok = wire::ReadReply<std::shared_ptr<ws::ScaleWeightData>>(*op, m.message, &shapes) !=
               nullptr;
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
