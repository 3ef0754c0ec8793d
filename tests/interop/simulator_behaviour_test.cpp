// What the simulator does beyond answering: callbacks on the registration connection with the
// causing client as source, and the control commands that shape the next answers. Requests
// are the client bytes of the captured wire vectors, replayed on raw connections; answers are
// decoded by the simulator's own --decode mode (Mono's reader).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Simulator.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kVectors = fs::path(TESSEL_VECTORS_DIR);
const std::string kClient = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

// The client side of a captured connection, cut into its preamble and its sized envelope
// records (the end record is left out).
struct ClientBytes {
  std::string preamble;
  std::vector<std::string> envelopes;
};

ClientBytes ReadClientBytes(const std::string& name) {
  std::ifstream in(kVectors / (name + ".c2s.bin"), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ClientBytes result;
  size_t pos = bytes.find('\x0C');  // preamble end; the via holds no byte 0x0C
  if (pos == std::string::npos) {
    return result;
  }
  result.preamble = bytes.substr(0, pos + 1);
  ++pos;
  while (pos < bytes.size() && bytes[pos] == '\x06') {
    size_t size = 0;
    size_t p = pos + 1;
    for (int shift = 0; p < bytes.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes[p++]);
      size |= static_cast<size_t>(b & 0x7Fu) << shift;
      if ((b & 0x80u) == 0) {
        break;
      }
    }
    result.envelopes.push_back(bytes.substr(pos, p + size - pos));
    pos = p + size;
  }
  return result;
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Replays a whole captured client connection and returns the server's bytes.
std::string Replay(int port, const std::string& name) {
  const ClientBytes c = ReadClientBytes(name);
  RawConnection connection(port);
  std::string all = c.preamble;
  for (const auto& e : c.envelopes) {
    all += e;
  }
  connection.Send(all + "\x07");
  return connection.ReadToEnd(15s);
}

class SimulatorBehaviour : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kVectors / "01-register-callbacks.c2s.bin")) {
      FAIL() << "no wire vectors at " << kVectors;
    }
  }

  static Simulator::Options Options(int weightIntervalMs) {
    Simulator::Options options;
    options.weightIntervalMs = weightIntervalMs;
    options.scales = 2;
    options.extraArgs = {"--local-io", "1,2"};
    return options;
  }

  // The capture's client registered on a connection of its own, as in vector 01, with the
  // bytes the simulator answered so far (a later decode needs them for the session strings).
  struct Registration {
    std::unique_ptr<RawConnection> connection;
    std::string received;
  };

  static Registration Register(Simulator& sim) {
    const ClientBytes c = ReadClientBytes("01-register-callbacks");
    Registration r{std::make_unique<RawConnection>(sim.Port()), {}};
    r.connection->Send(c.preamble + c.envelopes.at(0));
    r.received = r.connection->ReadRecord(10s);
    EXPECT_EQ(r.received, "\x0B");
    const std::string reply = r.connection->ReadRecord(10s);
    EXPECT_EQ(reply.substr(0, 1), "\x06");
    r.received += reply;
    EXPECT_EQ(sim.Command("clients"), "OK 1 " + kClient);
    return r;
  }
};

TEST_F(SimulatorBehaviour, StateChangesArePushedToTheRegistrationConnection) {
  Simulator sim(Options(50));
  Registration registration = Register(sim);

  Replay(sim.Port(), "20-io-SetNeedIOStatus");  // the client asks for IO status pushes
  Replay(sim.Port(), "19-io-SetOutputStatus");  // LocalIO 2, port 4 High
  Replay(sim.Port(), "02-weighing-calls");      // weight data on, then every weighing call
  std::this_thread::sleep_for(300ms);           // some weight pushes
  EXPECT_EQ(sim.Command("stop-notice"), "OK 1");
  registration.connection->Send("\x07");
  const std::string pushed =
      Simulator::Decode(registration.received + registration.connection->ReadToEnd(15s));

  std::vector<std::string> notices;
  int weights = 0;
  for (const auto& action : Matches(pushed, R"(IAPIService/(Do\w+)<)")) {
    if (action == "DoWeighingDataReceived") {
      ++weights;
    } else {
      notices.push_back(action);
    }
  }
  EXPECT_GT(weights, 0) << pushed;
  const std::vector<std::string> expected = {
      "DoNewIOStatusReached",         // SetOutputStatus
      "DoOperatorCancelShutDown",     // ShutdownTerminal(force = false)
      "DoCurrentScaleSwitched",       // SwitchScale(2)
      "DoSetupUIStatusChanged",       // ShowSetupUI
      "DoWeightWindowChanged",        // SetWeightWindowStatus
      "DoScaleWeighingModeChanged",   // ButtonTareScale
      "DoScaleWeighingModeChanged",   // KeyPadTareScale
      "DoScaleWeighingModeChanged",   // ClearTare
      "DoScaleZeroed",                // ZeroScale
      "DoScaleUnitChanged",           // SwitchUnit(pounds)
      "DoScaleSecondaryUnitChanged",  // SwitchSecondaryUnit(grams)
      "DoServerStopping",             // stop-notice
  };
  EXPECT_EQ(notices, expected) << pushed;

  // The causing client is the source; the control channel's pushes come from the simulator.
  std::vector<std::string> sources(expected.size() - 1, kClient);
  sources.push_back("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Matches(pushed, "<sourceClientID>([^<]*)<"), sources);
  EXPECT_EQ(Matches(pushed, "<scaleWeighingMode>(\\w+)<"),
            (std::vector<std::string>{"NET_MODE", "NET_MODE", "GROSS_MODE"}));

  EXPECT_EQ(sim.Command("last SwitchScale"), "OK " + kClient + " 2");
  EXPECT_EQ(sim.Command("calls GetScaleSetting"), "OK 2");
}

TEST_F(SimulatorBehaviour, CloseRegistrationsDropsTheConnectionAndTheClient) {
  Simulator sim(Options(0));
  Registration registration = Register(sim);
  EXPECT_EQ(sim.Command("close-registrations"), "OK");
  EXPECT_TRUE(registration.connection->PeerClosed(10s));
  EXPECT_EQ(sim.Command("clients"), "OK 0");
  EXPECT_EQ(sim.Command("stop-notice"), "OK 0");
}

TEST_F(SimulatorBehaviour, FaultsAreInjectedForTheGivenNumberOfCalls) {
  Simulator sim(Options(0));
  sim.Command("fault GetOutputStatus ScaleNotExist 2");  // not declared by the operation
  sim.Command("fault GetOutputStatus Untyped");
  sim.Command("fault GetOutputStatus Internal");
  sim.Command("fault GetOutputStatus ArgumentNull");
  sim.Command("delay GetOutputStatus 100");
  const ClientBytes c = ReadClientBytes("18-io-GetOutputStatus");
  RawConnection connection(sim.Port());
  std::string requests = c.preamble;
  for (int i = 0; i < 7; ++i) {
    requests += c.envelopes.at(0);  // the same envelope again: its strings stay valid
  }
  connection.Send(requests + "\x07");
  const std::string answers = Simulator::Decode(connection.ReadToEnd(15s));
  const std::string io = "http://tempuri.org/IAPIServiceIO/GetOutputStatus";
  // A typed fault that the operation does not declare goes with the default fault action, as
  // WCF's fault formatter finds no fault contract for its detail.
  const std::string soapFault = "http://www.w3.org/2005/08/addressing/soap/fault";
  EXPECT_EQ(
      Matches(answers, R"(<a:Action[^>]*>([^<]*)<)"),
      (std::vector<std::string>{
          soapFault,
          soapFault,
          soapFault,
          "http://schemas.microsoft.com/net/2005/12/windowscommunicationfoundation/dispatcher/"
          "fault",
          soapFault,
          io + "Response",  // delayed
          io + "Response",
      }))
      << answers;
  EXPECT_EQ(Matches(answers, "<s:Text[^>]*>(Simulated untyped fault.)<").size(), 1u);
  EXPECT_EQ(sim.Command("calls GetOutputStatus"), "OK 7");
}

TEST_F(SimulatorBehaviour, DropMalformedAndPauseShapeTheNextAnswer) {
  Simulator sim(Options(0));
  const ClientBytes c = ReadClientBytes("18-io-GetOutputStatus");
  const std::string request = c.envelopes.at(0);

  sim.Command("drop GetOutputStatus");
  {
    RawConnection connection(sim.Port());
    connection.Send(c.preamble + request);
    EXPECT_EQ(connection.ReadToEnd(10s), "\x0B") << "closed without an answer";
  }

  sim.Command("malformed GetOutputStatus");
  {
    RawConnection connection(sim.Port());
    connection.Send(c.preamble + request);
    EXPECT_EQ(connection.ReadRecord(10s), "\x0B");
    const std::string envelope = connection.ReadRecord(10s);
    ASSERT_EQ(envelope.substr(0, 1), "\x06");
    EXPECT_EQ(Simulator::Decode(std::string("\x0B") + envelope).find("<s:Envelope"),
              std::string::npos);
  }

  sim.Command("pause on");
  RawConnection connection(sim.Port());
  connection.Send(c.preamble + request);
  EXPECT_EQ(connection.ReadRecord(10s), "\x0B");
  EXPECT_EQ(connection.Read(1, 300ms), "") << "a paused simulator does not answer";
  EXPECT_EQ(sim.Command("calls GetOutputStatus"), "OK 3");
  sim.Command("pause off");
  connection.Send(request);
  EXPECT_EQ(connection.ReadRecord(10s).substr(0, 1), "\x06");
}

}  // namespace
}  // namespace tessel::test
