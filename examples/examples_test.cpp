// Runs each example against the terminal simulator, as a user would run it, and
// checks its exit status, its output and what the simulator received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/Simulator.hpp"

namespace {

using tessel::test::ProcessResult;
using tessel::test::RunProcess;
using tessel::test::Simulator;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;

ProcessResult RunExample(const char* exe, const Simulator& sim,
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {exe, "127.0.0.1", std::to_string(sim.Port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProcess(argv);
}

// The simulator's count of calls of an operation.
int Calls(Simulator& sim, const std::string& operation) {
  return std::stoi(sim.Command("calls " + operation).substr(3));
}

TEST(Examples, PrintWeightsPrintsTheRequestedNumberOfWeights) {
  Simulator sim;
  sim.Command("set weight 2 12.5");
  const auto result = RunExample(EXAMPLE_PRINT_WEIGHTS, sim, {"6"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, ContainsRegex("scale 1: -?[0-9]+\\.[0-9]{3} kilograms"));
  EXPECT_THAT(result.out, HasSubstr("scale 2: 12.500 kilograms"));
  EXPECT_EQ(Calls(sim, "UnRegisterClient"), 1);
}

TEST(Examples, PrintWeightsFailsWithoutAServer) {
  const auto result = RunProcess({EXAMPLE_PRINT_WEIGHTS, "127.0.0.1", "1"});  // nothing listens
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("cannot connect"));
}

TEST(Examples, TareOnInputTaresAndSetsTheOutputOnARisingEdge) {
  Simulator sim;
  auto run = std::async(std::launch::async, [&] { return RunExample(EXAMPLE_TARE_ON_INPUT, sim); });
  // Raise the input once the example has asked for IO status pushes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Calls(sim, "SetNeedIOStatus") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sim.Command("set input LocalIO 1 1 High");
  const auto result = run.get();
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("tare: TARE_SUCCESS"));
  EXPECT_EQ(Calls(sim, "ButtonTareScale"), 1);
  EXPECT_THAT(sim.Command("last SetOutputStatus"), EndsWith("LocalIO 1 1 High"));
  EXPECT_THAT(sim.Command("last ResetRisingEdgeEvent"), EndsWith("LocalIO 1 1"));
}

TEST(Examples, PlcExchangeWritesAndReadsTheCyclicBlocks) {
  Simulator sim;
  const auto result = RunExample(EXAMPLE_PLC_EXCHANGE, sim);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("PLC card: ProfiBusDP, enabled"));
  EXPECT_THAT(result.out, HasSubstr("write: PLC_SUCCESSFULLY"));
  // The simulator echoes the last output block as the input block.
  EXPECT_THAT(result.out, HasSubstr("read: PLC_SUCCESSFULLY, 10 11 12 13 14 15 16 17"));
  EXPECT_THAT(sim.Command("last CyclicOutputData"), EndsWith("1011121314151617"));
}

}  // namespace
