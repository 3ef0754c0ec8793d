// Back-to-back pushes of the terminal simulator through the whole object model: the pushes of
// one connection change the caches in arrival order, every change raises its event exactly
// once, and the final cache is the last push, also when handlers are slow.
//
// The simulator has scales 1 to 3 and a local IO board in slot 1 (every input Low at first).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Arrivals.hpp"
#include "support/Simulator.hpp"
#include "tessel/tessel.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace api = ::Korvax::Tessel::APIClient;
using Level = api::APIServiceIOReference::enumElectricalLevel;

constexpr int kPushes = 300;

class PushOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    Simulator::Options options;
    options.weightIntervalMs = 3600000;  // no weights but the pushed ones
    sim = std::make_unique<Simulator>(options);
    client = std::make_shared<api::APIClient>("127.0.0.1", sim->Port());
    ASSERT_TRUE(client->ConnectToServer("push order"));
  }
  void TearDown() override {
    if (client)
      client->DisconnectFromServer();
  }

  std::unique_ptr<Simulator> sim;
  std::shared_ptr<api::APIClient> client;
};

TEST_F(PushOrder, AlternatingInputsRaiseOneEventEachInOrderAndTheCacheEndsAtTheLast) {
  ASSERT_TRUE(client->IOManager()->SetNeedIOStatus(true));
  const auto board = client->IOManager()->LocalIOBoard(1);
  ASSERT_TRUE(board);
  Arrivals<Level> levels;
  // Only the handler touches it: handlers of one connection never overlap.
  const auto seen = std::make_shared<int>(0);
  auto sub = board->InputPortStatusChanged.Subscribe([levels, seen](api::IOBoard&, const auto& e) {
    if (e->PortNo() != 2)
      return;
    if (++*seen % 10 == 0)
      std::this_thread::sleep_for(2ms);  // a slow handler: later pushes queue up behind it
    levels.Add(e->Status()->ElectricalLevel());
  });
  for (int i = 0; i < kPushes; ++i) {
    const char* level = i % 2 == 0 ? "High" : "Low";
    ASSERT_EQ(sim->Command(std::string("set input LocalIO 1 2 ") + level), "OK 1");
  }
  ASSERT_TRUE(levels.WaitCount(kPushes, 30s));
  std::this_thread::sleep_for(300ms);  // none comes late or twice
  const auto all = levels.All();
  ASSERT_EQ(all.size(), std::size_t{kPushes});
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i % 2 == 0 ? Level::High : Level::Low) << "event " << i;
  EXPECT_EQ(board->InputStatus(2)->ElectricalLevel(), Level::Low);
}

TEST_F(PushOrder, BackToBackWeightsArriveInOrderAndTheCacheEndsAtTheLast) {
  const auto scale = client->Terminal()->Scale(1);
  ASSERT_TRUE(scale);
  Arrivals<double> weights;
  const auto seen = std::make_shared<int>(0);
  auto sub = scale->ScaleWeightReceived.Subscribe([weights, seen](api::Scale& s, const auto&) {
    if (++*seen % 10 == 0)
      std::this_thread::sleep_for(2ms);
    weights.Add(s.GrossWeight()->WeightValue());  // the cache as this push left it
  });
  for (int i = 1; i <= kPushes; ++i) {
    ASSERT_EQ(sim->Command("set weight 1 " + std::to_string(i)), "OK");
    ASSERT_EQ(sim->Command("push DoWeighingDataReceived"), "OK 1");
  }
  ASSERT_TRUE(weights.WaitCount(kPushes, 30s));
  std::this_thread::sleep_for(300ms);
  const auto all = weights.All();
  ASSERT_EQ(all.size(), std::size_t{kPushes});
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_DOUBLE_EQ(all[i], static_cast<double>(i + 1)) << "push " << i;
  EXPECT_DOUBLE_EQ(scale->GrossWeight()->WeightValue(), kPushes);
}

}  // namespace
}  // namespace tessel::test
