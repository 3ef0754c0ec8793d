// tesselctl against the terminal simulator: its output, its exit status for
// each way a run ends (success, refusal, no server, wrong usage), and the
// requests that reached the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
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
using ::testing::Not;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

// The exit statuses the tests expect. kNoServer also covers `sim status` when no simulator runs,
// and kFailed also covers a state directory that tesselctl will not use.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;

// TESSEL_BINARY_DIR must be a macro holding a string literal, since it is joined to the rest of
// the path at compile time.
std::string Tool() {
  return TESSEL_BINARY_DIR "/tools/tesselctl/tesselctl";
}

// A simulator kept by the user's own `tesselctl sim start` stays out of the
// tests: their tools look for one where none is.
[[maybe_unused]] const bool kNoKeptSimulator =
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/tesselctl-test", 1) == 0;

// Runs the tool with exactly these arguments and adds no server option, so the caller decides
// whether tesselctl gets an address or has to find a server itself. Tests that talk to the suite's
// simulator go through Run instead.
ProcessResult RunTool(const Args& args) {
  Args argv = {Tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Declared ahead of its definition because Describe calls it.
std::string CommandLine(const Args& args);

// The text shown when a check on a run fails. No line break is put between the two streams: output
// that ends in a newline keeps "stderr:" on a line of its own.
std::string Describe(const Args& args, const ProcessResult& r) {
  return CommandLine(args) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// A test name from a case's command line: "3_io_set_remote_3_6_HIGH".
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // The index keeps names unique, as GoogleTest requires, even if two cases had the same
  // arguments. For example, case 15 with --timeout 0 info becomes "15___timeout_0_info", and a
  // case without arguments is just its index.
  std::string name = std::to_string(info.index);
  for (const auto& arg : info.param.args) {
    name += '_';
    // GoogleTest names may hold only letters, digits and underscores, so the other characters
    // become '_'. The cast is needed because isalnum is undefined for a negative char.
    for (const char c : arg)
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

// Joins the arguments with blanks and without quotes, for reading only: the single argument "0a 0b
// ff" looks like three here.
std::string CommandLine(const Args& args) {
  std::string line = "tesselctl";
  for (const auto& a : args)
    line += " " + a;
  return line;
}

// One simulator for the suite, reset before each test.
class Tesselctl : public ::testing::Test {
 protected:
  // GoogleTest calls this once for each test suite, so every fixture derived from this one starts
  // a simulator of its own. They can share the static sim_ because suites run one after another
  // and each clears it at its end.
  static void SetUpTestSuite() { sim_ = std::make_unique<Simulator>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    // A failed assertion in SetUp skips the test body, so a missing binary gives this one message
    // rather than a row of puzzling failures.
    ASSERT_TRUE(std::filesystem::exists(Tool())) << Tool() << " is not built";
    // Tests inject faults, change ports and count calls from zero, so nothing may carry over from
    // the test before.
    sim_->Command("reset");
  }

  // tesselctl with --server and --port of the suite's simulator.
  static ProcessResult Run(const Args& args) {
    // The server options go in front of the command, and the case's own arguments follow in their
    // order. A test that brings its own --server must use RunTool.
    Args all = {"--server", "127.0.0.1", "--port", std::to_string(sim_->Port())};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  // Sends one control command to the simulator and returns its reply, such as "OK 0" for a count
  // of calls. It needs sim_, so it works only between SetUpTestSuite and TearDownTestSuite.
  static std::string Sim(const std::string& command) { return sim_->Command(command); }

  // Static because Run and Sim are static and because it has to outlive the fixture object, which
  // GoogleTest creates anew for each test.
  static std::unique_ptr<Simulator> sim_;
};

std::unique_ptr<Simulator> Tesselctl::sim_;

TEST_F(Tesselctl, InfoShowsTerminalScalesBoardsAndCards) {
  const auto r = Run({"info"});
  // ASSERT ends the test here with both streams shown; without a successful run the checks below
  // would only repeat the failure.
  ASSERT_EQ(r.exitCode, kOk) << Describe({"info"}, r);
  EXPECT_THAT(r.out, ContainsRegex("ScaleNos +\"1-2-3\""));
  EXPECT_THAT(r.out, HasSubstr("Scale 1 (current)"));
  // The newline right after the number shows that scale 3 carries no "(current)" mark, unlike
  // scale 1.
  EXPECT_THAT(r.out, HasSubstr("Scale 3\n"));
  EXPECT_THAT(r.out, ContainsRegex("PrimaryUnit +kilograms"));
  EXPECT_THAT(r.out, ContainsRegex("SecondUnitList +\\[pounds, grams, ounces\\]"));
  EXPECT_THAT(r.out, ContainsRegex("weight: -?[0-9.]+ kg  \\(gross"));
  EXPECT_THAT(r.out, HasSubstr("LocalIO slot 1: available, inputs 1-8, outputs 1-8"));
  EXPECT_THAT(r.out, HasSubstr("RemoteIO slot 3: available, inputs 1-8, outputs 1-8"));
  EXPECT_THAT(r.out, ContainsRegex("PLCType +ProfiBusDP"));
  EXPECT_THAT(r.out, ContainsRegex("OutputType +Current"));
  // The newline ends the number: without it, 200 or 20.5 would match as well.
  EXPECT_THAT(r.out, ContainsRegex("SpanValue +20\n"));
  EXPECT_EQ(r.err, "");  // log records stay off the screen without --verbose
}

// An operation, what tesselctl prints for it, and what the simulator got.
struct OperationCase {
  // The arguments after the server options, beginning with the command.
  Args args;
  // A part of stdout, not the whole of it.
  std::string printed;
  // Sent to the simulator once tesselctl has exited. "last" followed by an operation asks for the
  // latest request of that kind.
  std::string simCommand;
  // Only the end of the reply is compared. The leading blank in values such as " 1" matters:
  // without it a reply ending in "11" would pass too.
  std::string simAnswerEnd;
};
// GoogleTest finds this overload through the namespace of the type, so it must stay beside the
// struct. Failures then show the command line instead of the raw bytes of the case.
void PrintTo(const OperationCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlOperation : public Tesselctl, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(TesselctlOperation, ReachesTheServerAndReportsSuccess) {
  const auto& c = GetParam();
  const auto r = Run(c.args);
  ASSERT_EQ(r.exitCode, kOk) << Describe(c.args, r);
  EXPECT_THAT(r.out, HasSubstr(c.printed));
  // The simulator is asked only after the tool has ended, so the request has already arrived. This
  // catches a run that prints success but sent the wrong values.
  EXPECT_THAT(Sim(c.simCommand), EndsWith(c.simAnswerEnd));
}

// Several cases check how input is normalised on its way: "lb" is printed and sent as pounds,
// "HIGH" as High, and "0a 0b ff" arrives as 0A0BFF. Without --scale the operation goes to scale 1,
// and both "--scale 2" and "--scale=3" are accepted.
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
  // The input changes before tesselctl starts, so the level and the rising edge must come out of a
  // plain read, not a push seen while connected.
  Sim("set input LocalIO 1 2 High");
  auto r = Run({"io", "get", "local", "1", "input", "2"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("LocalIO slot 1 input 2: High rising-edge"));

  r = Run({"io", "get", "local", "1"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("input 2 +High rising-edge"));
  EXPECT_THAT(r.out, ContainsRegex("output 4 +Low"));

  // Two separate runs: the first writes two bytes of output data, the second finds them at the
  // front of the input data. The simulator thus hands output back as input and holds it between
  // connections, with the other six of the 8 bytes at zero.
  ASSERT_EQ(Run({"plc", "write", "0102"}).exitCode, kOk);
  r = Run({"plc", "read"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("cyclic input data (8 bytes): 01 02 00 00 00 00 00 00"));

  r = Run({"ao"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  // The newline keeps 4 from matching 40 or 4.5.
  EXPECT_THAT(r.out, ContainsRegex("ZeroValue +4\n"));
}

// A command that the server (or the object model) refuses, and the words that
// say why.
struct RefusalCase {
  std::string setup;  // a simulator command first, or empty
  Args args;
  // A part of stderr; each case picks the words that name its cause.
  std::string said;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlRefusal : public Tesselctl, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TesselctlRefusal, ExitsWithFailedAndSaysWhy) {
  const auto& c = GetParam();
  // An empty setup means the refusal comes from the arguments alone, so no command is sent.
  if (!c.setup.empty())
    Sim(c.setup);
  const auto r = Run(c.args);
  // EXPECT rather than ASSERT, so that a wrong exit status still lets the message be checked.
  EXPECT_EQ(r.exitCode, kFailed) << Describe(c.args, r);
  EXPECT_THAT(r.err, HasSubstr(c.said));
}

// These arguments are well formed, so they must not end as usage errors: port 9 is merely beyond
// the board's 1-8, while port 300 in the usage cases is rejected outright. Likewise "troy_ounce"
// is a known unit the server does not support, but "stone" is unknown. A fault on RegisterClient
// counts as a refusal, not as a missing server, because the server did answer.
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
  // watch blocks until its 4 seconds are over, so it runs on another thread while this one changes
  // the simulator's state.
  auto run = std::async(std::launch::async, [] { return Run({"watch", "--seconds", "4"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The count stays at "OK 0" until watch has asked for I/O pushes; a change made earlier could go
  // unreported. The deadline keeps the test from hanging if that request never comes, and the
  // checks below then fail.
  while (Sim("calls SetNeedIOStatus") == "OK 0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Sim("set input LocalIO 1 4 High");
  Sim("push DoScaleZeroed 2");
  // The two numbers are zero and span, in that order: 1 and 10 return below as ZeroValue=1 and
  // SpanValue=10.
  Sim("set ao-setting true 1 10");
  // Waits for the tool to exit by itself, which makes its output complete before it is checked.
  const auto r = run.get();
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  // Not a terminal: plain lines, one per push and scale.
  EXPECT_THAT(r.out, ContainsRegex("scale 1: -?[0-9.]+ kg  \\(gross [^\n]*GROSS_MODE"));
  // Scale 3 is not the current scale, so this shows that watch reports the others too.
  EXPECT_THAT(r.out, ContainsRegex("scale 3: -?[0-9.]+ kg"));
  EXPECT_THAT(r.out, HasSubstr("io LocalIO slot 1: input 4 High (rising edge)"));
  EXPECT_THAT(r.out, HasSubstr("scale 2: zeroed"));
  EXPECT_THAT(r.out, HasSubstr("ao: setting {IsAppModeEnabled=true, IsEnabled=true, "
                               "OutputType=Current, SpanValue=10, ZeroValue=1}"));
  // 0x1b is the escape character that starts terminal control sequences; none may appear in output
  // that goes to a pipe or a file.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // When its time is up, watch must sign off from the server, and do so exactly once.
  EXPECT_EQ(Sim("calls UnRegisterClient"), "OK 1");
}

TEST_F(Tesselctl, VerboseShowsTheLogRecords) {
  // The injected fault makes the operation fail, so both the fault's name and the result
  // ZERO_FAILED have something to appear for.
  Sim("fault ZeroScale SDServerPerformFailed");
  const auto r = Run({"--verbose", "zero"});
  EXPECT_EQ(r.exitCode, kFailed);
  EXPECT_THAT(r.err, HasSubstr("SDServerPerformFailedExceptionFault"));
  EXPECT_THAT(r.err, ContainsRegex("ZERO_FAILED"));
}

// Nothing listens on port 1: the address once, the reason in plain words.
TEST(TesselctlServer, UnreachableServerExitsWithNoServerAndSaysSoOnce) {
  // Only the port is given; the expected message shows that the host then defaults to 127.0.0.1.
  const auto r = RunTool({"--port", "1", "info"});
  EXPECT_EQ(r.exitCode, kNoServer) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // The whole of stderr is compared, so a second report of the same failure or a stray log record
  // breaks the test.
  EXPECT_EQ(r.err, "tesselctl: cannot connect to 127.0.0.1:1: connection refused\n");
}

TEST_F(Tesselctl, ServerThatDropsTheConnectionExitsWithNoServer) {
  // Only the service connections are dropped: the control channel still answers, which the query
  // at the end of the test relies on.
  Sim("refuse on");
  const auto r = Run({"tare"});
  EXPECT_EQ(r.exitCode, kNoServer) << r.out << r.err;
  // The port differs from run to run, so the match stops before it.
  EXPECT_THAT(r.err, HasSubstr("cannot connect to 127.0.0.1:"));
  // Zero calls prove that the run failed while connecting, before the operation was sent.
  EXPECT_EQ(Sim("calls ButtonTareScale"), "OK 0");
}

TEST(TesselctlServer, StartsAndStopsTheSimulatorWithoutServerOptions) {
  // With neither --server nor --port, and with XDG_RUNTIME_DIR pointing at a missing directory,
  // tesselctl has to start a simulator for this one run. Its port is not known beforehand, hence
  // the pattern below.
  const auto r = RunTool({"info"});
  ASSERT_EQ(r.exitCode, kOk) << r.out << r.err;
  EXPECT_THAT(r.out, ContainsRegex("Server: the simulator \\(port [0-9]+\\)"));
  EXPECT_THAT(r.out, ContainsRegex("ScaleNos +\"1-2-3\""));
}

TEST(TesselctlServer, SaysWhatIsMissingWhenTheSimulatorCannotStart) {
  auto r = RunTool({"--simulator", "/nonexistent/tessel-terminal-sim.exe", "info"});
  // A simulator that cannot be started has the same exit status as a server that cannot be
  // reached.
  EXPECT_EQ(r.exitCode, kNoServer);
  EXPECT_THAT(r.err,
              HasSubstr("/nonexistent/tessel-terminal-sim.exe' (--simulator) does not exist"));

  // Without mono on the PATH.
  r = RunProcess({"env", "PATH=/nonexistent", Tool(), "info"});
  // The path from Tool() contains slashes, so env runs it without searching PATH. The useless PATH
  // therefore affects only what tesselctl itself looks for.
  EXPECT_EQ(r.exitCode, kNoServer);
  EXPECT_THAT(r.err, HasSubstr("Mono is not installed"));
}

struct UsageCase {
  Args args;
  // A part of stderr that names the mistake.
  std::string said;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

// Not derived from Tesselctl: a usage error needs no server, so no simulator is started for this
// suite.
class TesselctlUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TesselctlUsage, ExitsWithUsageBeforeConnectingOrStartingTheSimulator) {
  const auto& c = GetParam();
  // A port where nothing listens, and a simulator that does not exist: a usage
  // error must come before any connection and before the simulator starts.
  for (const Args& first : {Args{"--port", "1"}, Args{"--simulator", "/nonexistent/sim.exe"}}) {
    // The extra option comes first, so each case's own arguments keep their order and may override
    // it.
    Args args = first;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunTool(args);
    // This status proves the order of the checks: had tesselctl tried the dead port or the missing
    // simulator first, it would have exited with kNoServer.
    EXPECT_EQ(r.exitCode, kUsage) << Describe(args, r);
    EXPECT_THAT(r.err, HasSubstr(c.said)) << Describe(args, r);
    EXPECT_EQ(r.out, "");
    // A usage message speaks of the options as typed, not of the service address built from them.
    EXPECT_THAT(r.err, Not(HasSubstr("net.tcp://")));
  }
}

// The case with "h:2" shows that a later --port replaces an earlier one: with the prefix, the line
// reads --port 1 --server h:2 --port 3 info, and the conflict is reported as 2 against 3, not 1.
// The other --server cases cover one malformed form each, such as a missing ']', an empty port, or
// 99999, which is above the highest port 65535.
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
                      UsageCase{{"watch", "--seconds", "0"}, "--seconds: expected"},
                      UsageCase{{"watch", "--format", "xml"}, "--format: expected one of"},
                      UsageCase{{"tare", "--scale", "abc"}, "--scale: expected a whole number"},
                      UsageCase{{"unit", "lb", "--scale", "x"}, "--scale: expected"},
                      UsageCase{{"--timeout", "0", "info"}, "--timeout: expected seconds"},
                      UsageCase{{"--timeout", "soon", "info"}, "--timeout: expected a number"},
                      UsageCase{{"-X", "info"}, "unknown option -X"},
                      UsageCase{{"help", "weigh"}, "unknown command 'weigh'"},
                      UsageCase{{"--server", "bad_host!", "info"},
                                "--server 'bad_host!': a host name cannot hold '!'"},
                      UsageCase{{"--server", "http://127.0.0.1", "info"},
                                "not a URL (drop 'http://')"},
                      UsageCase{{"--server", "[::1", "info"}, "the ']' after the IPv6 address"},
                      UsageCase{{"--server", "[::1]x", "info"}, "expected ':PORT' after ']'"},
                      UsageCase{{"--server", "127.0.0.1:", "info"}, "the port after ':' is missing"},
                      UsageCase{{"--server", "127.0.0.1:99999", "info"}, "--server port: expected"},
                      UsageCase{{"--server", "host:abc", "info"}, "the port 'abc' is not a number"},
                      UsageCase{{"--server", "1.2.3.400", "info"}, "is not an IPv4 address"},
                      UsageCase{{"--server", "fe80::1::2", "info"}, "is not an IPv6 address"},
                      UsageCase{{"--server", "h:2", "--port", "3", "info"},
                                "--server gives port 2, --port gives 3"},
                      UsageCase{{"sim", "restart"}, "sim action: expected one of"}),
    CaseName<UsageCase>);

TEST(TesselctlHelp, EveryCommandHasHelp) {
  auto r = RunTool({"--help"});
  ASSERT_EQ(r.exitCode, kOk);
  // The list is kept by hand, so a new command is covered only once it is added here.
  for (const char* command : {"info", "watch", "tare", "keypad-tare", "clear-tare", "zero", "unit",
                              "switch-scale", "io", "plc", "ao"}) {
    // The line break, the two blanks and the blank after the name pin down the entry itself;
    // otherwise "tare" would be satisfied by the lines for keypad-tare and clear-tare.
    EXPECT_THAT(r.out, ContainsRegex(std::string("\n  ") + command + " ")) << command;
    const auto help = RunTool({command, "--help"});
    EXPECT_EQ(help.exitCode, kOk) << command;
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage: tesselctl [OPTIONS] ") + command))
        << command;
    EXPECT_THAT(help.out, HasSubstr("Exit status:")) << command;
  }
}

// ---------------------------------------------------------------- scripting

// The help and version a script may ask for: on stdout, exit status 0.
TEST(TesselctlHelp, HelpAndVersionGoToStdout) {
  // `info --version` is among them because the option must win over the command: version lines are
  // expected, not the terminal's data.
  for (const Args& args : {Args{"help"}, Args{"help", "tare"}, Args{"--version"}, Args{"-V"},
                           Args{"info", "--version"}}) {
    const auto r = RunTool(args);
    EXPECT_EQ(r.exitCode, kOk) << Describe(args, r);
    EXPECT_EQ(r.err, "") << Describe(args, r);
    // Plain `help` lists the commands, while `help tare` shows the usage of that one command. The
    // other argument lists must print the version of the tool, its library and the simulator.
    if (args[0] == "help")
      EXPECT_THAT(r.out, HasSubstr(args.size() == 1 ? "Commands:" : "Usage: tesselctl [OPTIONS] tare"));
    else
      EXPECT_THAT(r.out, ContainsRegex("^tesselctl [0-9]+\\.[0-9]+\\.[0-9]+ \\(tessel library "
                                       "[0-9.]+\\)\nsimulator: tessel-terminal-sim [0-9.]+ "));
  }
  const auto r = RunTool({"--version", "--json"});
  ASSERT_EQ(r.exitCode, kOk);
  const Json version = Json::parse(r.out);
  EXPECT_TRUE(version["tesselctl"].is_string());
  EXPECT_TRUE(version["library"].is_string());
  EXPECT_TRUE(version["simulator"]["version"].is_string());
}

TEST(TesselctlHelp, SimulatorHelpAndVersionExitWithSuccess) {
  for (const char* option : {"--help", "--version"}) {
    // Runs the simulator directly, without tesselctl. It is a .NET program, so it needs a host:
    // dotnet or mono, whichever the test support reports.
    const auto r = RunProcess(Simulator::Runtime() == "dotnet"
                                  ? std::vector<std::string>{"dotnet", Simulator::ExePath(), option}
                                  : std::vector<std::string>{"mono", Simulator::ExePath(), option});
    EXPECT_EQ(r.exitCode, kOk) << option << r.err;
    EXPECT_THAT(r.out, HasSubstr("tessel-terminal-sim")) << option;
  }
}

TEST_F(Tesselctl, ServerTakesHostAndPortInOneArgument) {
  const std::string port = std::to_string(sim_->Port());
  for (const std::string& server : {"127.0.0.1:" + port, "localhost:" + port}) {
    // RunTool, because Run would add its own --server and --port and so hide what is tested here.
    const auto r = RunTool({"--server", server, "--timeout", "20", "zero"});
    EXPECT_EQ(r.exitCode, kOk) << server << "\n" << r.err;
    EXPECT_THAT(r.out, HasSubstr("zero scale 1: ZERO_SUCCESS"));
  }
}

TEST(TesselctlServer, IPv6AddressesAreNamedInBrackets) {
  // The address with a separate port and the bracketed form with the port inside must lead to the
  // same message.
  for (const Args& args : {Args{"--server", "::1", "--port", "1"}, Args{"--server", "[::1]:1"}}) {
    Args all = args;
    all.push_back("info");
    const auto r = RunTool(all);
    EXPECT_EQ(r.exitCode, kNoServer) << Describe(all, r);
    // The match ends before the reason, since that depends on whether the machine has IPv6 at all.
    EXPECT_THAT(r.err, HasSubstr("cannot connect to [::1]:1: ")) << Describe(all, r);
  }
}

// A server that accepts the connection and never answers (as an HTTP server
// waiting for its request line does): --timeout bounds the wait.
TEST(TesselctlServer, TimeoutBoundsAServerThatNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Loopback only, and the port stays 0 from the initialisation above, so the kernel picks a free
  // one. A fixed port could collide with another program.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel accepts; nobody reads
  // getsockname needs the buffer's size going in. It then overwrites the address with the bound
  // one, which is the only way to learn the chosen port; the port is in network byte order, hence
  // ntohs.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunTool({"--server", server, "--timeout", "1", "info"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  EXPECT_EQ(r.exitCode, kNoServer) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("cannot connect to " + server + ": no answer within 1 s"));
  // The bound is loose on purpose: 30 s leaves room for a slow machine above the 1 s asked for,
  // yet stays well under the minute that would apply if --timeout were ignored.
  EXPECT_LT(took, std::chrono::seconds(30));  // the library's own limit is a minute
}

// ---------------------------------------------------------------- JSON

Json ParseJson(const ProcessResult& r) {
  try {
    // parse accepts one complete document and throws on anything after it, so stray text on stdout
    // fails here too.
    return Json::parse(r.out);
  } catch (const std::exception& e) {
    // The ASSERT macros cannot be used in a function that returns a value. ADD_FAILURE records the
    // error along with the output and lets the function return a null value.
    ADD_FAILURE() << e.what() << "\n" << r.out;
    return {};
  }
}

TEST_F(Tesselctl, InfoJsonHoldsTheDocumentedFields) {
  const auto r = Run({"info", "--json"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  const Json info = ParseJson(r);
  EXPECT_EQ(info["server"]["host"], "127.0.0.1");
  EXPECT_EQ(info["server"]["port"], sim_->Port());
  // Null because the server was given by options; a simulator kept by `sim start` shows up as
  // "kept" here.
  EXPECT_TRUE(info["server"]["simulator"].is_null());
  EXPECT_EQ(info["terminal"]["ScaleNos"], "1-2-3");
  // The size is asserted before the elements are used, because indexing past the end of a const
  // array is undefined.
  ASSERT_EQ(info["scales"].size(), 3u);
  EXPECT_EQ(info["scales"][0]["number"], 1);
  EXPECT_EQ(info["scales"][0]["current"], true);
  EXPECT_EQ(info["scales"][0]["weight"]["ScaleWeighingMode"], "GROSS_MODE");
  EXPECT_EQ(info["scales"][0]["displayWeight"]["Unit"], "kilograms");
  EXPECT_EQ(info["scales"][1]["setting"]["PrimaryUnit"], "kilograms");
  ASSERT_EQ(info["io"]["boards"].size(), 2u);
  const Json& local = info["io"]["boards"][0];
  EXPECT_EQ(local["type"], "LocalIO");
  EXPECT_EQ(local["slot"], 1);
  EXPECT_EQ(local["available"], true);
  EXPECT_TRUE(local["inputPorts"]["min"].is_number());
  EXPECT_TRUE(local["outputPorts"]["max"].is_number());
  EXPECT_EQ(local["inputs"][0]["port"], 1);
  EXPECT_EQ(local["inputs"][0]["level"], "Low");
  EXPECT_EQ(local["outputs"][0]["level"], "Low");
  EXPECT_EQ(info["io"]["boards"][1]["type"], "RemoteIO");
  EXPECT_EQ(info["plc"]["PLCType"], "ProfiBusDP");
  // The JSON library compares numbers by value, so it does not matter whether the tool writes 20
  // or 20.0.
  EXPECT_EQ(info["analogOutput"]["SpanValue"], 20.0);
}

// Every port that info lists lies in the range the board line states.
// The printed ranges follow what the server reports of its boards (the
// simulator's have ports 1-8, the boards' defaults are 1-4 and 1-6).
TEST_F(Tesselctl, InfoPortRangesCoverTheListedPorts) {
  const auto r = Run({"info", "--json"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  for (const Json& board : ParseJson(r)["io"]["boards"]) {
    for (const char* direction : {"inputs", "outputs"}) {
      // Each list of ports is paired with the range that belongs to its direction.
      const Json& range = board[std::string(direction) == "inputs" ? "inputPorts" : "outputPorts"];
      for (const Json& port : board[direction]) {
        EXPECT_GE(port["port"], range["min"]) << board["type"] << " " << direction;
        EXPECT_LE(port["port"], range["max"]) << board["type"] << " " << direction;
      }
    }
  }
}

struct JsonCase {
  Args args;
  // Members of the output that are not named here are not compared, so a case lists only what
  // matters to it.
  Json expected;  // members that the output must hold with these values
};
void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << CommandLine(c.args);
}

class TesselctlJson : public Tesselctl, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(TesselctlJson, PrintsOneObjectWithTheDocumentedFields) {
  const auto& c = GetParam();
  Args args = c.args;
  // Appended at the end, which also shows that the option is accepted after the command and its
  // arguments.
  args.push_back("--json");
  // Needed by the case that reads input 2, which expects High with a rising edge. It is set for
  // each case so that the cases share one test body.
  Sim("set input LocalIO 1 2 High");
  const auto r = Run(args);
  ASSERT_EQ(r.exitCode, kOk) << Describe(args, r);
  // Exactly one newline means the object stands on a single line, so a script can read it with one
  // line read.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json out = ParseJson(r);
  for (const auto& [key, value] : c.expected.items())
    EXPECT_EQ(out[key], value) << key << " in " << r.out;
}

// A braced list becomes an object only if each element is a pair starting with a string; so {1,
// 255} stays an array, the two bytes of "01 ff" as numbers.
INSTANTIATE_TEST_SUITE_P(
    Commands, TesselctlJson,
    ::testing::Values(
        JsonCase{{"tare", "--scale", "2"},
                 {{"operation", "tare"}, {"scale", 2}, {"result", "TARE_SUCCESS"}, {"ok", true}}},
        JsonCase{{"unit", "lb"},
                 {{"operation", "unit"}, {"unit", "pounds"}, {"result", "SWITCHUNIT_SUCCESS"}}},
        JsonCase{{"io", "set", "remote", "3", "6", "high"},
                 {{"operation", "io set"}, {"type", "RemoteIO"}, {"slot", 3}, {"port", 6},
                  {"level", "High"}, {"result", "done"}, {"ok", true}}},
        JsonCase{{"io", "get", "local", "1", "input", "2"},
                 {{"type", "LocalIO"}, {"slot", 1}, {"direction", "input"}, {"port", 2},
                  {"level", "High"}, {"risingEdge", true}, {"valid", true}}},
        JsonCase{{"io", "get", "local", "1"}, {{"type", "LocalIO"}, {"slot", 1}, {"available", true}}},
        JsonCase{{"plc"}, {{"PLCType", "ProfiBusDP"}, {"InputCyclicLength", 8}}},
        JsonCase{{"plc", "read"}, {{"operation", "plc read"}, {"length", 8}, {"ok", true}}},
        JsonCase{{"plc", "write", "01 ff"},
                 {{"operation", "plc write"}, {"data", {1, 255}}, {"result", "PLC_SUCCESSFULLY"}}},
        JsonCase{{"ao"}, {{"OutputType", "Current"}, {"ZeroValue", 4.0}}},
        JsonCase{{"ao", "calibrate", "on", "2", "10.5"},
                 {{"operation", "ao calibrate"}, {"appMode", true}, {"zero", 2.0}, {"span", 10.5},
                  {"ok", true}}}),
    CaseName<JsonCase>);

// A refused operation with --json: nothing on stdout, the reason on stderr.
TEST_F(Tesselctl, RefusalWithJsonLeavesStdoutEmpty) {
  // The value parses as a number and is refused only when the operation is carried out, hence
  // kFailed and not kUsage.
  const auto r = Run({"ao", "set", "150", "--json"});
  EXPECT_EQ(r.exitCode, kFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("set analog output 150: failed"));
}

// ---------------------------------------------------------------- watch

std::vector<std::string> Lines(const std::string& text) {
  // "a\nb\n" gives two lines and no empty third one; empty text gives an empty vector.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class TesselctlWatch : public Tesselctl {
 protected:
  // Runs watch for a few seconds with the extra arguments; once its pushes
  // are on, sets one input of LocalIO slot 1, one output of it (through
  // another tesselctl), and zeroes scale 2.
  static ProcessResult Watch(const Args& extra) {
    Args args = {"watch", "--seconds", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The lambda copies the arguments, so the thread does not depend on this function's local
    // variable.
    auto run = std::async(std::launch::async, [args] { return Run(args); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Sim("calls SetNeedIOStatus") == "OK 0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The call is counted once the request arrives, which may be before watch is ready to show
    // changes. The pause gives it time to settle, and it fits easily within the 4 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Sim("set input LocalIO 1 4 High");
    // This run ends before the next command is sent, so the events happen in a fixed order: input,
    // output, zeroing. EXPECT is used because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(Run({"io", "set", "local", "1", "3", "high"}).exitCode, kOk);
    Sim("push DoScaleZeroed 2");
    return run.get();
  }
};

// UTC time with exactly three digits of milliseconds. It has no anchors, so each user adds what
// must stand around it. The {4} counts need the POSIX extended syntax that GoogleTest uses on
// POSIX systems.
constexpr const char* kIsoTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z";

TEST_F(TesselctlWatch, TextLinesStartWithTheTimeAndShowOnlyChangedPorts) {
  const auto r = Watch({});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> io;
  for (const auto& line : lines) {
    EXPECT_THAT(line, ContainsRegex(std::string("^") + kIsoTime + " ")) << line;
    // The blanks on both sides select lines whose source is the I/O board.
    if (line.find(" io ") != std::string::npos)
      io.push_back(line);
  }
  // Two changes, two lines: listing unchanged ports, or the state at the start, would raise the
  // count.
  ASSERT_EQ(io.size(), 2u) << r.out;
  EXPECT_THAT(io[0], HasSubstr("io LocalIO slot 1: input 4 High (rising edge)"));
  EXPECT_THAT(io[1], HasSubstr("io LocalIO slot 1: output 3 High"));
}

TEST_F(TesselctlWatch, CsvHasAHeaderAndFourFieldsPerRow) {
  const auto r = Watch({"--format", "csv"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  const auto lines = Lines(r.out);
  // At least the header and two rows, before the first line is indexed.
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "time,source,event,value");
  EXPECT_THAT(r.out, ContainsRegex(std::string("\n") + kIsoTime + ",scale 1,weight,\"-?[0-9.]+ kg"));
  // The line breaks at both ends make this a complete row, which proves that it has four fields
  // and nothing after them.
  EXPECT_THAT(r.out, ContainsRegex(std::string("\n") + kIsoTime +
                                   ",io LocalIO slot 1,input,input 4 High \\(rising edge\\)\n"));
  EXPECT_THAT(r.out, ContainsRegex(std::string("\n") + kIsoTime + ",scale 2,zeroed,zeroed\n"));
}

TEST_F(TesselctlWatch, JsonLinesEachParseWithTheDocumentedFields) {
  const auto r = Watch({"--format", "jsonl"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  // These flags show that each kind of event was really seen; without them the loop would pass on
  // empty output.
  bool weight = false;
  bool input = false;
  for (const auto& line : Lines(r.out)) {
    Json event;
    try {
      event = Json::parse(line);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << line;
      // A bad line is recorded as a failure, and the rest are still checked.
      continue;
    }
    EXPECT_THAT(event["time"].get<std::string>(), ContainsRegex(std::string("^") + kIsoTime + "$"));
    EXPECT_TRUE(event["source"].is_string() && event["event"].is_string() &&
                event["value"].is_string())
        << line;
    // The other scales send weight events as well; only scale 1 is examined.
    if (event["event"] == "weight" && event["scale"] == 1) {
      weight = true;
      EXPECT_EQ(event["weight"]["ScaleWeighingMode"], "GROSS_MODE") << line;
      EXPECT_TRUE(event["displayWeight"]["WeightValue"].is_number()) << line;
    }
    if (event["event"] == "input") {
      // The flag is still false at the first input event, so a second one fails: a single change
      // must be reported once, without the board's other inputs.
      EXPECT_FALSE(input) << "one input changed, more reported: " << line;
      input = true;
      EXPECT_EQ(event["source"], "io LocalIO slot 1");
      EXPECT_EQ(event["port"], 4);
      EXPECT_EQ(event["level"], "High");
      EXPECT_EQ(event["risingEdge"], true);
    }
  }
  EXPECT_TRUE(weight) << r.out;
  EXPECT_TRUE(input) << r.out;
}

// ---------------------------------------------------------------- kept simulator

// tesselctl with XDG_RUNTIME_DIR set to a directory of the test's own.
class TesselctlKept : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tesselctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override {
    (void)Tool({"sim", "stop"});
    // The order matters: `sim stop` finds the simulator through the state kept in this directory,
    // so removing the directory first would leave the process running. The result of the stop is
    // ignored because the test may have stopped it already.
    std::filesystem::remove_all(runtime_);
  }
  // Hides the free function of the same name, hence ::Tool() for the path. env sets the variable
  // for this one child only, replacing the missing directory that the other tests use.
  ProcessResult Tool(const Args& args) const {
    Args argv = {"env", "XDG_RUNTIME_DIR=" + runtime_, ::Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  std::string runtime_;
};

TEST_F(TesselctlKept, ChainedCommandsShareOneSimulator) {
  auto r = Tool({"sim", "status"});
  EXPECT_EQ(r.exitCode, kNoServer);
  EXPECT_EQ(r.out, "not running\n");

  r = Tool({"sim", "start"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  // The first line of stdout is the bare port number, so a script can capture it directly.
  const std::string port = r.out.substr(0, r.out.find('\n'));
  ASSERT_THAT(port, ContainsRegex("^[0-9]+$")) << r.out;
  const auto dir = std::filesystem::path(runtime_) / "tesselctl";
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link, so the mode checked is that of the
  // real directory.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be access for the owner alone: 0700 for
  // the directory and 0600 for the file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir / "simulator").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = Tool({"sim", "status", "--json"});
  EXPECT_EQ(r.exitCode, kOk);
  const Json status = ParseJson(r);
  EXPECT_EQ(status["running"], true);
  // The same port as printed at the start means that status found that simulator and did not start
  // another.
  EXPECT_EQ(std::to_string(status["port"].get<int>()), port);

  // Each call is a separate process, so the values 2 and 10.5 can reach the later `info` only if
  // all of them talk to the same simulator.
  r = Tool({"ao", "calibrate", "on", "2", "10.5"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  r = Tool({"ao", "set", "7"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  r = Tool({"info", "--json"});
  ASSERT_EQ(r.exitCode, kOk) << r.err;
  const Json info = ParseJson(r);
  EXPECT_EQ(info["server"]["simulator"], "kept");
  EXPECT_EQ(std::to_string(info["server"]["port"].get<int>()), port);
  EXPECT_EQ(info["analogOutput"]["ZeroValue"], 2.0);  // the calibration is still there
  EXPECT_EQ(info["analogOutput"]["SpanValue"], 10.5);

  r = Tool({"sim", "stop"});
  EXPECT_EQ(r.exitCode, kOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("stopped the simulator on port " + port));
  // The state file has to go along with the process; the status query that follows must then
  // report that nothing runs.
  EXPECT_FALSE(std::filesystem::exists(dir / "simulator"));
  EXPECT_EQ(Tool({"sim", "status"}).exitCode, kNoServer);
}

// A state directory that another could have planted is not used.
TEST_F(TesselctlKept, RefusesAStateDirectoryThatIsNotSafe) {
  const auto dir = std::filesystem::path(runtime_) / "tesselctl";
  std::filesystem::create_directory(runtime_ + "/elsewhere");
  // The link leads to an ordinary directory the test has just made, so it is the link itself that
  // must be refused.
  std::filesystem::create_directory_symlink(runtime_ + "/elsewhere", dir);
  auto r = Tool({"sim", "start"});
  EXPECT_EQ(r.exitCode, kFailed) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("refusing to use the state directory " + dir.string() +
                               ": it is a symbolic link"));
  // Removes only the link, not its target, which frees the name for a real directory.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  // Replaces the mode with 0750. That differs from the 0700 checked in the test above only in the
  // group's read and search rights, and those must be enough for a refusal.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
  r = Tool({"sim", "start"});
  EXPECT_EQ(r.exitCode, kFailed) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("others may use it"));
}

}  // namespace
