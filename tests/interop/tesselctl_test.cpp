// tesselctl against the terminal simulator: its output, its exit status for
// each way a run ends (success, refusal, no server, wrong usage), and the
// requests that reached the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/Simulator.hpp"

namespace {

using tessel::test::ProcessResult;
using tessel::test::RunProcess;
using tessel::test::Simulator;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;

std::string Tool() {
  return TESSEL_BINARY_DIR "/tools/tesselctl/tesselctl";
}

ProcessResult RunTool(const Args& args) {
  Args argv = {Tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

std::string CommandLine(const Args& args);

std::string Describe(const Args& args, const ProcessResult& r) {
  return CommandLine(args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// A test name from a case's command line: "3_io_set_remote_3_6_HIGH".
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index);
  for (const auto& arg : info.param.args) {
    name += '_';
    for (const char c : arg)
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

std::string CommandLine(const Args& args) {
  std::string line = "tesselctl";
  for (const auto& a : args)
    line += " " + a;
  return line;
}

// One simulator for the suite, reset before each test.
class Tesselctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<Simulator>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(Tool())) << Tool() << " is not built";
    sim_->Command("reset");
  }

  // tesselctl with --server and --port of the suite's simulator.
  static ProcessResult Run(const Args& args) {
    Args all = {"--server", "127.0.0.1", "--port", std::to_string(sim_->Port())};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  static std::string Sim(const std::string& command) { return sim_->Command(command); }

  static std::unique_ptr<Simulator> sim_;
};

std::unique_ptr<Simulator> Tesselctl::sim_;

TEST_F(Tesselctl, InfoShowsTerminalScalesBoardsAndCards) {
  const auto r = Run({"info"});
  ASSERT_EQ(r.exitCode, kOk) << Describe({"info"}, r);
  EXPECT_THAT(r.out, ContainsRegex("ScaleNos +\"1-2-3\""));
  EXPECT_THAT(r.out, HasSubstr("Scale 1 (current)"));
  EXPECT_THAT(r.out, HasSubstr("Scale 3\n"));
  EXPECT_THAT(r.out, ContainsRegex("PrimaryUnit +kilograms"));
  EXPECT_THAT(r.out, ContainsRegex("SecondUnitList +\\[pounds, grams, ounces\\]"));
  EXPECT_THAT(r.out, ContainsRegex("weight: -?[0-9.]+ kg  \\(gross"));
  EXPECT_THAT(r.out, HasSubstr("LocalIO slot 1: available, inputs 1-8, outputs 1-8"));
  EXPECT_THAT(r.out, HasSubstr("RemoteIO slot 3: available, inputs 1-8, outputs 1-8"));
  EXPECT_THAT(r.out, ContainsRegex("PLCType +ProfiBusDP"));
  EXPECT_THAT(r.out, ContainsRegex("OutputType +Current"));
  EXPECT_THAT(r.out, ContainsRegex("SpanValue +20\n"));
  EXPECT_EQ(r.err, "");  // log records stay off the screen without --verbose
}

// An operation, what tesselctl prints for it, and what the simulator got.
struct OperationCase {
  Args args;
  std::string printed;
  std::string simCommand;
  std::string simAnswerEnd;
};
void PrintTo(const OperationCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlOperation : public Tesselctl, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(TesselctlOperation, ReachesTheServerAndReportsSuccess) {
  const auto& c = GetParam();
  const auto r = Run(c.args);
  ASSERT_EQ(r.exitCode, kOk) << Describe(c.args, r);
  EXPECT_THAT(r.out, HasSubstr(c.printed));
  EXPECT_THAT(Sim(c.simCommand), EndsWith(c.simAnswerEnd));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TesselctlOperation,
    ::testing::Values(
        OperationCase{{"tare"}, "tare scale 1: TARE_SUCCESS", "last ButtonTareScale", " 1"},
        OperationCase{{"keypad-tare", "1.25", "--scale", "2"},
                      "keypad tare 1.25 kg scale 2: TARE_SUCCESS",
                      "last KeyPadTareScale",
                      "Unit=kilograms,WeightValue=1.25"},
        OperationCase{{"clear-tare", "--scale=3"},
                      "clear tare scale 3: TARE_SUCCESS",
                      "last ClearTare",
                      " 3"},
        OperationCase{{"zero"}, "zero scale 1: ZERO_SUCCESS", "last ZeroScale", " 1"},
        OperationCase{{"unit", "lb"},
                      "unit pounds scale 1: SWITCHUNIT_SUCCESS",
                      "last SwitchUnit",
                      " 1 pounds"},
        OperationCase{{"unit", "--secondary", "grams", "--scale", "2"},
                      "secondary unit grams scale 2: SWITCHUNIT_SUCCESS",
                      "last SwitchSecondaryUnit",
                      " 2 grams"},
        OperationCase{{"switch-scale", "2"},
                      "switch to scale 2: SWITCHSCALE_SUCCESS",
                      "last SwitchScale",
                      " 2"},
        OperationCase{{"io", "set", "remote", "3", "6", "HIGH"},
                      "set RemoteIO slot 3 output 6 High: done",
                      "last SetOutputStatus",
                      "RemoteIO 3 6 High"},
        OperationCase{{"plc", "app-mode", "on", "4", "6"},
                      "PLC application mode on, input length 4, output length 6: done",
                      "last SetPlcAppIoSDKUsage",
                      " true 4 6"},
        OperationCase{{"plc", "write", "0a 0b ff"},
                      "write cyclic output data 0a 0b ff: PLC_SUCCESSFULLY",
                      "last CyclicOutputData",
                      "0A0BFF"},
        OperationCase{{"ao", "calibrate", "on", "2", "10.5"},
                      "calibrate analog output: application mode on, zero 2, span 10.5: done",
                      "last CalibrateAnalogOutput",
                      " true 2 10.5"}));

TEST_F(Tesselctl, ReadsShowTheServersState) {
  Sim("set input LocalIO 1 2 High");
  auto r = Run({"io", "get", "local", "1", "input", "2"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("LocalIO slot 1 input 2: High rising-edge"));

  r = Run({"io", "get", "local", "1"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("input 2 +High rising-edge"));
  EXPECT_THAT(r.out, ContainsRegex("output 4 +Low"));

  ASSERT_EQ(Run({"plc", "write", "0102"}).exitCode, kOk);
  r = Run({"plc", "read"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("cyclic input data (8 bytes): 01 02 00 00 00 00 00 00"));

  r = Run({"ao"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("ZeroValue +4\n"));
}

// A command that the server (or the object model) refuses, and the words that
// say why.
struct RefusalCase {
  std::string setup;  // a simulator command first, or empty
  Args args;
  std::string said;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlRefusal : public Tesselctl, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TesselctlRefusal, ExitsWithFailedAndSaysWhy) {
  const auto& c = GetParam();
  if (!c.setup.empty())
    Sim(c.setup);
  const auto r = Run(c.args);
  EXPECT_EQ(r.exitCode, kFailed) << Describe(c.args, r);
  EXPECT_THAT(r.err, HasSubstr(c.said));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TesselctlRefusal,
    ::testing::Values(
        RefusalCase{
            "fault ButtonTareScale ScaleNotExist",
            {"tare"},
            "tare scale 1: TARE_FAILED (the server refused with ScaleNotExistExceptionFault"},
        RefusalCase{"", {"unit", "troy_ounce"}, "UnitIsNotSupportExceptionFault"},
        RefusalCase{"", {"io", "set", "local", "1", "9", "low"}, "DiscreteIOPortOutOfRange"},
        RefusalCase{"", {"ao", "set", "150"}, "set analog output 150: failed"},
        RefusalCase{
            "fault RegisterClient ConnectIsIllegal",
            {"info"},
            "refused the connection: the server refused with ConnectIsIllegalExceptionFault"},
        RefusalCase{"", {"tare", "--scale", "7"}, "the terminal has no scale 7 (scales: 1, 2, 3)"},
        RefusalCase{"", {"io", "get", "remote", "5"}, "there is no RemoteIO slot 5"}),
    CaseName<RefusalCase>);

TEST_F(Tesselctl, WatchShowsWeightsAndPushedChanges) {
  auto run = std::async(std::launch::async, [] { return Run({"watch", "--seconds", "4"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Sim("calls SetNeedIOStatus") == "OK 0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Sim("set input LocalIO 1 4 High");
  Sim("push DoScaleZeroed 2");
  Sim("set ao-setting true 1 10");
  const auto r = run.get();
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  // Not a terminal: plain lines, one per push and scale.
  EXPECT_THAT(r.out, ContainsRegex("scale 1: -?[0-9.]+ kg  \\(gross [^\n]*GROSS_MODE"));
  EXPECT_THAT(r.out, ContainsRegex("scale 3: -?[0-9.]+ kg"));
  EXPECT_THAT(r.out, HasSubstr("io LocalIO slot 1: input 4 High (rising edge)"));
  EXPECT_THAT(r.out, HasSubstr("scale 2: zeroed"));
  EXPECT_THAT(r.out, HasSubstr("ao: setting {IsAppModeEnabled=true, IsEnabled=true, "
                               "OutputType=Current, SpanValue=10, ZeroValue=1}"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(Sim("calls UnRegisterClient"), "OK 1");
}

TEST_F(Tesselctl, VerboseShowsTheLogRecords) {
  Sim("fault ZeroScale SDServerPerformFailed");
  const auto r = Run({"--verbose", "zero"});
  EXPECT_EQ(r.exitCode, kFailed);
  EXPECT_THAT(r.err, HasSubstr("SDServerPerformFailedExceptionFault"));
  EXPECT_THAT(r.err, ContainsRegex("ZERO_FAILED"));
}

TEST(TesselctlServer, UnreachableServerExitsWithNoServer) {
  const auto r = RunTool({"--port", "1", "info"});  // nothing listens on port 1
  EXPECT_EQ(r.exitCode, kNoServer) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot connect to 127.0.0.1:1: the connection failed"));
}

TEST_F(Tesselctl, ServerThatDropsTheConnectionExitsWithNoServer) {
  Sim("refuse on");
  const auto r = Run({"tare"});
  EXPECT_EQ(r.exitCode, kNoServer) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot connect to 127.0.0.1:"));
  EXPECT_EQ(Sim("calls ButtonTareScale"), "OK 0");
}

TEST(TesselctlServer, StartsAndStopsTheSimulatorWithoutServerOptions) {
  const auto r = RunTool({"info"});
  ASSERT_EQ(r.exitCode, kOk) << r.out << r.err;
  EXPECT_THAT(r.out, ContainsRegex("Server: the simulator \\(port [0-9]+\\)"));
  EXPECT_THAT(r.out, ContainsRegex("ScaleNos +\"1-2-3\""));
}

TEST(TesselctlServer, SaysWhatIsMissingWhenTheSimulatorCannotStart) {
  auto r = RunTool({"--simulator", "/nonexistent/tessel-terminal-sim.exe", "info"});
  EXPECT_EQ(r.exitCode, kNoServer);
  EXPECT_THAT(r.err,
              HasSubstr("/nonexistent/tessel-terminal-sim.exe' (--simulator) does not exist"));

  // Without mono on the PATH.
  r = RunProcess({"env", "PATH=/nonexistent", Tool(), "info"});
  EXPECT_EQ(r.exitCode, kNoServer);
  EXPECT_THAT(r.err, HasSubstr("Mono is not installed"));
}

struct UsageCase {
  Args args;
  std::string said;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TesselctlUsage, ExitsWithUsageBeforeConnecting) {
  const auto& c = GetParam();
  // A port where nothing listens: a usage error must come before any connection.
  Args args = {"--port", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto r = RunTool(args);
  EXPECT_EQ(r.exitCode, kUsage) << Describe(args, r);
  EXPECT_THAT(r.err, HasSubstr(c.said));
}

INSTANTIATE_TEST_SUITE_P(
    Usage, TesselctlUsage,
    ::testing::Values(UsageCase{{}, "Usage: tesselctl"},
                      UsageCase{{"weigh"}, "unknown command 'weigh'"},
                      UsageCase{{"tare", "--seconds", "3"}, "tare: unknown option --seconds"},
                      UsageCase{{"tare", "--bogus"}, "unknown option --bogus"},
                      UsageCase{{"info", "extra"}, "info: unexpected argument 'extra'"},
                      UsageCase{{"keypad-tare"}, "keypad-tare: missing the tare weight"},
                      UsageCase{{"keypad-tare", "heavy"}, "tare weight: expected a number"},
                      UsageCase{{"unit", "stone"}, "unknown unit 'stone'"},
                      UsageCase{{"io", "get", "sideways", "1"}, "board type: expected one of"},
                      UsageCase{{"io", "set", "local", "1", "300", "high"}, "port: expected"},
                      UsageCase{{"plc", "write", "0g"}, "expected hexadecimal bytes"},
                      UsageCase{{"watch", "--seconds", "0"}, "--seconds: expected"}),
    CaseName<UsageCase>);

TEST(TesselctlHelp, EveryCommandHasHelp) {
  auto r = RunTool({"--help"});
  ASSERT_EQ(r.exitCode, kOk);
  for (const char* command : {"info", "watch", "tare", "keypad-tare", "clear-tare", "zero", "unit",
                              "switch-scale", "io", "plc", "ao"}) {
    EXPECT_THAT(r.out, ContainsRegex(std::string("\n  ") + command + " ")) << command;
    const auto help = RunTool({command, "--help"});
    EXPECT_EQ(help.exitCode, kOk) << command;
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage: tesselctl [OPTIONS] ") + command))
        << command;
    EXPECT_THAT(help.out, HasSubstr("Exit status:")) << command;
  }
}

}  // namespace
