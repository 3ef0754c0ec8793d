// The simulator answers the captured client bytes of every wire vector with envelopes of the
// same structure as the captured server's (element names, namespaces, order, attributes; not
// values or message ids). The bytes of each vector's client side are replayed on a raw
// connection; the decoding and the comparison run in the simulator's own --compare mode, on
// Mono's binary XML reader, so that this check does not depend on the library's codec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/Simulator.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kVectors = fs::path(TESSEL_SHARED_DIR) / "vectors";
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

// Runs a command and returns its output.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "cannot run " + command;
  }
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    output.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return output;
}

// Reads one framing record of one byte, or a sized envelope record (0x06, size, payload).
std::string ReadRecord(RawConnection& c) {
  std::string record = c.Read(1, 10s);
  if (record != "\x06") {
    return record;
  }
  size_t size = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    const std::string b = c.Read(1, 10s);
    if (b.empty()) {
      return record;
    }
    record += b;
    const auto byte = static_cast<unsigned char>(b[0]);
    size |= static_cast<size_t>(byte & 0x7Fu) << shift;
    if ((byte & 0x80u) == 0) {
      break;
    }
  }
  return record + c.Read(size, 10s);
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
    GTEST_SKIP() << "no wire vectors at " << kVectors;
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
    answer += ReadRecord(c);  // preamble ack
    answer += ReadRecord(c);  // the reply to RegisterClient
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

  const fs::path capture =
      fs::temp_directory_path() /
      ("tessel-sim-vector-" + std::to_string(::getpid()) + "-" + v.name + ".s2c.bin");
  {
    std::ofstream out(capture, std::ios::binary);
    out << answer;
  }
  const std::string verdict = RunCommand("mono '" + Simulator::ExePath() + "' --compare '" +
                                         capture.string() + "' '" + listing.string() + "' 2>&1");
  fs::remove(capture);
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
