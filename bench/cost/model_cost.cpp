// The cost of a weight push in the object model: a Terminal with two scales behind a callback
// dispatcher (ClientNotify), filled through the unit-test service override, receives Mono's
// DoWeighingDataReceived for both scales; each scale caches its weight data and raises
// ScaleWeightReceived to the subscribers it has.
//
//   tessel_model_cost model|path [SUBSCRIBERS] [COUNT]
//
// model  the dispatcher gets the decoded weight map (decoded once beforehand), as the callback
//        reader hands it over: the object model's share of a push
// path   every push is decoded from its bytes and read into the dispatcher: the whole way of a
//        received push, short of the channel
// SUBSCRIBERS (default 1) is the number of handlers on each scale's ScaleWeightReceived.
//
// Prints the allocations per push (counted by this program's operator new). Run under
// `valgrind --tool=callgrind --instr-atstart=no` it measures instructions only around the pushes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../AllocationCounter.hpp"
#include "Callgrind.hpp"
#include "SteadyPayload.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/weighing/Terminal.hpp"
#include "transport/channel/MessageCodec.hpp"

namespace {

namespace api = Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
namespace channel = tessel::transport::channel;
namespace wire = tessel::service::wire;
using api::OptionalString;

// The weighing service behind the override: a terminal with scales 1 and 2; nothing else is
// called while the pushes run.
class FakeService final : public W::IAPIService {
 public:
  std::shared_ptr<W::TerminalSetting> GetTerminalSetting(const OptionalString&) override {
    auto setting = std::make_shared<W::TerminalSetting>();
    setting->SetScaleNos("1-2");
    setting->SetCurrentScaleNo(1);
    return setting;
  }
  std::shared_ptr<W::ScaleSetting> GetScaleSetting(std::int32_t scaleNo,
                                                   const OptionalString&) override {
    auto setting = std::make_shared<W::ScaleSetting>();
    setting->SetScaleNO(scaleNo);
    setting->SetPrimaryUnit(W::enumWeightUnit::kilograms);
    setting->SetCurrentUnit(W::enumWeightUnit::kilograms);
    return setting;
  }
  void ShutdownTerminal(const OptionalString&, bool) override {}
  void RegisterClient(const OptionalString&, const OptionalString&, const OptionalString&,
                      const OptionalString&) override {}
  bool UnRegisterClient(const OptionalString&) override { return true; }
  void SetNeedWeightData(const OptionalString&, bool) override {}
  W::enumSwitchScaleResult SwitchScale(const OptionalString&, std::int32_t) override {
    return W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS;
  }
  void ShowSetupUI(const OptionalString&) override {}
  void SetWeightWindowStatus(const OptionalString&,
                             const std::shared_ptr<W::WeightWindow>&) override {}
  std::shared_ptr<W::WeightWindow> GetWeightWindowStatus(const OptionalString&) override {
    return nullptr;
  }
  void InsertNewAlibi(const OptionalString&, const OptionalString&) override {}
  std::shared_ptr<W::AlibiRecord> ReadAlibi(const OptionalString&, std::int32_t) override {
    return nullptr;
  }
  std::shared_ptr<W::ScaleWeightData> GetScaleWeight(const OptionalString&, std::int32_t) override {
    return nullptr;
  }
  W::enumTareResult ButtonTareScale(const OptionalString&, std::int32_t) override {
    return W::enumTareResult::TARE_FAILED;
  }
  W::enumTareResult KeyPadTareScale(const OptionalString&, std::int32_t,
                                    const std::shared_ptr<W::Weight>&) override {
    return W::enumTareResult::TARE_FAILED;
  }
  W::enumTareResult ClearTare(const OptionalString&, std::int32_t) override {
    return W::enumTareResult::TARE_FAILED;
  }
  W::enumZeroResult ZeroScale(const OptionalString&, std::int32_t) override {
    return W::enumZeroResult::ZERO_FAILED;
  }
  W::enumSwitchUnitResult SwitchUnit(const OptionalString&, std::int32_t,
                                     W::enumWeightUnit) override {
    return W::enumSwitchUnitResult::SWITCHUNIT_FAILED;
  }
  W::enumSwitchUnitResult SwitchSecondaryUnit(const OptionalString&, std::int32_t,
                                              W::enumWeightUnit) override {
    return W::enumSwitchUnitResult::SWITCHUNIT_FAILED;
  }
  W::enumScaleWeighingMode GetScaleWeighingMode(const OptionalString&, std::int32_t) override {
    return W::enumScaleWeighingMode::INVALID_MODE;
  }
  W::enumZeroStatus IsAtZero(const OptionalString&, std::int32_t) override {
    return W::enumZeroStatus::INVALID_STATUS;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "model";
  const int subscribers = argc > 2 ? std::atoi(argv[2]) : 1;
  const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (what != "model" && what != "path") {
    std::fprintf(stderr, "usage: tessel_model_cost model|path [SUBSCRIBERS] [COUNT]\n");
    return 2;
  }
  try {
    auto codec =
        channel::MakeSoapCodec({}, tessel::transport::binxml::kDefaultMaxReaderSessionBytes);
    const auto payload = tessel::bench::SteadyPayload(*codec, "01-register-callbacks.s2c.bin",
                                                      "DoWeighingDataReceived");

    const auto notify = std::make_shared<api::ClientNotify>();
    const auto terminal = std::make_shared<api::Terminal>("192.0.2.7", 19001, notify, "bench");
    terminal->SetUnitTestFlag(true);
    terminal->SetMockAPIService(std::make_shared<FakeService>());
    if (!terminal->GetAllSettings() || !terminal->Scales() || terminal->Scales()->size() != 2)
      throw std::runtime_error("the terminal did not build its two scales");
    std::size_t received = 0;
    std::vector<api::Events::Subscription> tokens;
    for (const auto& [number, scale] : *terminal->Scales())
      for (int i = 0; i < subscribers; ++i)
        tokens.push_back(
            scale->ScaleWeightReceived.Subscribe([&received](api::Scale&, const auto& e) {
              if (e->Data())
                ++received;
            }));

    // The weight map of one push, as the callback reader hands it to the dispatcher.
    std::shared_ptr<W::WeightDataMap> decoded;
    {
      api::ClientNotify capture;
      auto keep = capture.WeighingDataReceived.Subscribe(
          [&decoded](api::ClientNotify&, const auto& e) { decoded = e->WeightList(); });
      channel::InboundMessage m;
      if (codec->Decode(std::vector<std::byte>(payload), m) ||
          !wire::DispatchCallback(m.message, capture) || !decoded)
        throw std::runtime_error("the push does not decode");
    }

    std::size_t counted = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      std::vector<std::byte> in = payload;  // the channel hands the codec a buffer of its own
      const std::size_t before = tessel::bench::Allocations();
      CALLGRIND_START_INSTRUMENTATION;
      if (what == "model") {
        notify->DoWeighingDataReceived(decoded);
      } else {
        channel::InboundMessage m;
        ok = !codec->Decode(std::move(in), m) && wire::DispatchCallback(m.message, *notify);
      }
      CALLGRIND_STOP_INSTRUMENTATION;
      counted += tessel::bench::Allocations() - before;
    }
    if (!ok) {
      std::fprintf(stderr, "the push does not decode\n");
      return 1;
    }
    const auto expected =
        static_cast<std::size_t>(count) * 2 * static_cast<std::size_t>(subscribers);
    if (received != expected) {
      std::fprintf(stderr, "%zu weights reached the subscribers, %zu expected\n", received,
                   expected);
      return 1;
    }
    std::printf("%s: %d subscriber(s) per scale, %.1f allocations per push\n", what.c_str(),
                subscribers, static_cast<double>(counted) / static_cast<double>(count));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
