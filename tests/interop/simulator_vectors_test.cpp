// The simulator answers the captured client bytes of every wire vector with envelopes of the
// same structure as the captured server's (element names, namespaces, order, attributes; not
// values or message ids). The bytes of each vector's client side are replayed on a raw
// connection; the decoding and the comparison run in the simulator's own --compare mode, on
// Mono's binary XML reader, so that this check does not depend on the library's codec.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Simulator.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kVectors = fs::path(TESSEL_VECTORS_DIR);
// Our own listings where the simulator answers differently from the capture server on
// purpose (see tests/interop/vectors/README.md).
const fs::path kOwnListings = fs::path(TESSEL_INTEROP_DIR) / "vectors";

struct Vector {
  const char* name;
  std::vector<std::string> setup;  // control commands before the replay
};

// The capture server had two local boards; the simulator is started with the same.
const std::vector<Vector> kVectorTable = {
    {"01-register-callbacks", {}},
    {"02-weighing-calls", {}},
    {"03-unregister-abort", {}},
    {"04-fault-RegisterClient-ConnectIsIllegal", {}},
    {"05-fault-RegisterClient-ArgumentNull", {}},
    {"06-fault-RegisterClient-ArgumentOutOfRange", {}},
    {"07-fault-GetWeightWindowStatus-APIServiceIsUnavailable", {}},
    {"08-fault-GetTerminalSetting-SDServerNotConnected", {}},
    {"09-fault-ButtonTareScale-SDServerPerformFailed", {}},
    {"10-fault-GetScaleWeight-ScaleNotExist", {}},
    {"11-fault-SwitchUnit-UnitIsNotSupport", {}},
    {"12-fault-KeyPadTareScale-ArgumentNull", {}},
    {"13-fault-KeyPadTareScale-Argument", {}},
    {"14-fault-SetNeedWeightData-untyped", {}},
    {"15-fault-UnRegisterClient-undeclared", {}},
    {"16-io-GetIOBoardIOStatus", {}},
    {"17-io-GetInputStatus", {}},
    {"18-io-GetOutputStatus", {}},
    {"19-io-SetOutputStatus", {}},
    {"20-io-SetNeedIOStatus", {}},
    {"21-io-SetAutoResetEdgeEventBehavior", {}},
    {"22-io-ResetRisingEdgeEvent", {}},
    {"23-io-ResetFallingEdgeEvent", {}},
    {"24-io-GetIOSetting", {}},
    {"25-io-GetPLCCardSettingFromServer", {}},
    {"26-io-SetPlcAppIoSDKUsage", {}},
    {"27-io-CyclicInputData", {}},
    {"28-io-CyclicOutputData", {}},
    {"29-io-GetAnalogOutputSetting", {}},
    {"30-io-CalibrateAnalogOutput", {}},
    // The capture server had calibrated the output into the application mode just before.
    {"31-io-SetAnalogOutputValue", {"set ao-setting true 4 20"}},
    {"32-fault-GetIOSetting-ConnectIsIllegal", {}},
    {"33-fault-GetPLCCardSettingFromServer-APIServiceIsUnavailable", {}},
    {"34-fault-CyclicInputData-SDServerNotConnected", {}},
    {"35-fault-SetOutputStatus-SDServerPerformFailed", {}},
    {"36-fault-GetIOBoardIOStatus-DiscreteIODeviceNotExist", {}},
    {"37-fault-GetOutputStatus-DiscreteIOPortOutOfRange", {}},
    {"38-fault-SetAnalogOutputValue-AnalogOutputBoardNotAvailable", {}},
    {"39-fault-SetAnalogOutputValue-AnalogOutputBoardNotInAppMode", {}},
    {"40-fault-SetAnalogOutputValue-ArgumentOutOfRange", {}},
    {"41-fault-CyclicOutputData-Argument", {}},
    {"42-fault-SetNeedIOStatus-untyped", {}},
    {"43-fault-SwitchSecondaryUnit-unhandled", {}},
};

void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.name;
}

// The callbacks that the capture server pushed after the registration of vector 01.
const std::vector<std::string> kPushesOf01 = {
    "DoServerStopping",
    "DoOperatorCancelShutDown true",
    "DoWeighingDataReceived",
    "DoCurrentScaleSwitched 1 2",
    "DoScaleWeighingModeChanged 1 NET_MODE 1.5",
    "DoScaleZeroed 2",
    "DoScaleUnitChanged 1 pounds",
    "DoScaleSecondaryUnitChanged 1 grams",
    "DoSetupUIStatusChanged true",
    "DoWeightWindowChanged",
    "DoNewIOStatusReached",
    "DoAnalogOutputSettingChanged",
    "DoPLCSettingChanged",
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The listing to compare with: ours where we differ on purpose, else the SOAP 1.2 form of the
// faults, else the capture.
// Whether every difference of a --compare verdict is the WatsonBuckets member of an exception
// detail: .NET's serializer writes it (as .NET Framework's does), Mono's capture lacks it.
bool OnlyWatsonBucketsDiffer(const std::string& verdict) {
  static const std::regex children(R"(children \[([^\]]*)\], expected \[([^\]]*)\])");
  std::istringstream lines(verdict);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    if (line.rfind("DIFF", 0) != 0)
      continue;
    std::smatch m;
    if (!std::regex_search(line, m, children))
      return false;
    std::string got = m[1];
    const auto at = got.find(" WatsonBuckets");
    if (at == std::string::npos)
      return false;
    got.erase(at, std::string(" WatsonBuckets").size());
    if (got != m[2].str())
      return false;
    any = true;
  }
  return any;
}

fs::path ExpectedListing(const std::string& name) {
  for (const fs::path& p :
       {kOwnListings / (name + ".s2c.xml"), kVectors / "shaped-faults" / (name + ".s2c.xml"),
        kVectors / (name + ".s2c.xml")}) {
    if (fs::exists(p)) {
      return p;
    }
  }
  return {};
}

class SimulatorVectors : public testing::TestWithParam<Vector> {
 protected:
  static void SetUpTestSuite() {
    Simulator::Options options;
    options.weightIntervalMs = 0;  // no weight pushes between the captured messages
    options.scales = 2;
    options.extraArgs = {"--local-io", "1,2"};
    sim_ = new Simulator(options);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // Registration has happened once the simulator lists the client.
  static void AwaitRegistration() {
    for (int i = 0; i < 200 && sim_->Command("clients") == "OK 0"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  static Simulator* sim_;
};

Simulator* SimulatorVectors::sim_ = nullptr;

TEST_P(SimulatorVectors, RepliesHaveTheStructureOfTheCapture) {
  const Vector& v = GetParam();
  const fs::path request = kVectors / (std::string(v.name) + ".c2s.bin");
  if (!fs::exists(request)) {
    FAIL() << "no wire vectors at " << kVectors;
  }
  const fs::path listing = ExpectedListing(v.name);
  ASSERT_FALSE(listing.empty()) << "no listing for " << v.name;

  sim_->Command("reset");
  for (const auto& command : v.setup) {
    sim_->Command(command);
  }
  std::string bytes = ReadFile(request);
  ASSERT_FALSE(bytes.empty());
  // Hold back the client's end record, so that callbacks can be pushed into the session first.
  const bool ends = bytes.back() == '\x07';
  if (ends) {
    bytes.pop_back();
  }

  RawConnection c(sim_->Port());
  c.Send(bytes);
  std::string answer;
  if (std::string(v.name) == "01-register-callbacks") {
    answer += c.ReadRecord(10s);  // preamble ack
    answer += c.ReadRecord(10s);  // the reply to RegisterClient
    AwaitRegistration();
    for (const auto& push : kPushesOf01) {
      EXPECT_EQ(sim_->Command("push " + push), "OK 1") << push;
    }
  }
  if (ends) {
    c.Send("\x07");
  }
  answer += c.ReadToEnd(15s);
  ASSERT_FALSE(answer.empty());
  if (ends) {
    EXPECT_EQ(answer.back(), '\x07') << "the end record is answered with an end record";
  }

  const std::string verdict = Simulator::Compare(answer, listing.string());
  if (Simulator::Runtime() == "dotnet" && OnlyWatsonBucketsDiffer(verdict))
    return;
  EXPECT_EQ(verdict.rfind("OK", 0), 0u) << v.name << " against " << listing << ":\n" << verdict;
}

INSTANTIATE_TEST_SUITE_P(All, SimulatorVectors, testing::ValuesIn(kVectorTable),
                         [](const testing::TestParamInfo<Vector>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return "V" + name;
                         });

}  // namespace
}  // namespace tessel::test
