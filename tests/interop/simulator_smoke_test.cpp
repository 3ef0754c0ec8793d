// The terminal simulator comes up, answers its control channel, speaks the framing handshake
// of both endpoints, and goes away with the process that started it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/Simulator.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

// The MC-NMF preamble of a duplex session with the binary session encoding, naming a via.
std::string Preamble(const std::string& via) {
  std::string bytes = {'\x00', '\x01', '\x00', '\x01', '\x02', '\x02'};
  bytes += static_cast<char>(via.size());
  bytes += via;
  bytes += {'\x03', '\x08', '\x0C'};
  return bytes;
}

TEST(SimulatorSmoke, StartsAnswersAndStops) {
  Simulator sim;
  EXPECT_GT(sim.Port(), 0);
  EXPECT_EQ(sim.Command("calls RegisterClient"), "OK 0");
  EXPECT_EQ(sim.Command("clients"), "OK 0");
  EXPECT_EQ(sim.Command("fault GetTerminalSetting SDServerNotConnected 2"), "OK");
  EXPECT_THROW(sim.Command("fault NoSuchOperation Untyped"), std::runtime_error);
  EXPECT_THROW(sim.Command("fault GetTerminalSetting NoSuchKind"), std::runtime_error);
  EXPECT_THROW(sim.Command("no-such-command"), std::runtime_error);
  EXPECT_EQ(sim.Command("reset"), "OK");
}

TEST(SimulatorSmoke, BothEndpointsAcceptAPreambleAndAnswerTheEndRecord) {
  Simulator sim;
  for (const char* path : {"/APIService", "/APIServiceIO"}) {
    SCOPED_TRACE(path);
    // Any host and port in the via: only the path selects the endpoint.
    RawConnection c(sim.Port());
    c.Send(Preamble(std::string("net.tcp://terminal.example:19001") + path));
    EXPECT_EQ(c.Read(1, 10s), "\x0B");
    c.Send("\x07");
    EXPECT_EQ(c.Read(1, 10s), "\x07");
    EXPECT_TRUE(c.PeerClosed(10s));
  }
}

TEST(SimulatorSmoke, UnknownPathGetsTheEndpointNotFoundFaultRecord) {
  Simulator sim;
  RawConnection c(sim.Port());
  c.Send(Preamble("net.tcp://127.0.0.1:19001/Elsewhere"));
  const std::string fault =
      "http://schemas.microsoft.com/ws/2006/05/framing/faults/EndpointNotFound";
  EXPECT_EQ(c.ReadToEnd(10s), std::string("\x08") + static_cast<char>(fault.size()) + fault);
}

// Bytes no client should send end that connection only: the simulator keeps serving others.
TEST(SimulatorSmoke, BadFramingEndsOnlyThatConnection) {
  Simulator sim;
  const std::string preamble = Preamble("net.tcp://127.0.0.1/APIService");
  const std::string invalidSequence =
      "http://schemas.microsoft.com/ws/2006/05/framing/faults/InvalidRecordSequence";
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // after the preamble ack, until the simulator closes
  };
  const Case cases[] = {
      {"a MultiByteInt31 of six bytes", preamble + "\x06\xFF\xFF\xFF\xFF\xFF\x01", ""},
      {"an envelope that is not binary XML", preamble + std::string("\x06\x04\x00\x00\xFF\xFE", 6),
       ""},
      {"a string table longer than its envelope", preamble + "\x06\x02\x7F\x01", ""},
      {"an unknown record", preamble + "\x2A",
       std::string("\x08") + static_cast<char>(invalidSequence.size()) + invalidSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(sim.Port());
    connection.Send(c.bytes);
    EXPECT_EQ(connection.Read(1, 10s), "\x0B");
    EXPECT_EQ(connection.ReadToEnd(10s), c.answer);
    EXPECT_TRUE(connection.PeerClosed(0ms));
  }
  {
    // A length of 2 GB with three bytes behind it: the simulator waits for the rest, holding
    // no more than what arrived, until the client goes away.
    RawConnection connection(sim.Port());
    connection.Send(preamble + "\x06\xFF\xFF\xFF\xFF\x07" + "abc");
    EXPECT_EQ(connection.Read(1, 10s), "\x0B");
  }
  EXPECT_EQ(sim.Command("clients"), "OK 0");
  RawConnection after(sim.Port());
  after.Send(preamble);
  EXPECT_EQ(after.Read(1, 10s), "\x0B");
}

TEST(SimulatorSmoke, RefuseClosesNewConnectionsAtOnce) {
  Simulator sim;
  sim.Command("refuse on");
  {
    RawConnection c(sim.Port());
    c.Send(Preamble("net.tcp://127.0.0.1:19001/APIService"));
    EXPECT_EQ(c.ReadToEnd(10s), "");
  }
  sim.Command("refuse off");
  RawConnection c(sim.Port());
  c.Send(Preamble("net.tcp://127.0.0.1:19001/APIService"));
  EXPECT_EQ(c.Read(1, 10s), "\x0B");
}

TEST(SimulatorSmoke, RestartKeepsThePortAndKillEndsTheProcess) {
  Simulator::Options options;
  options.weightIntervalMs = 0;
  options.scales = 2;
  Simulator sim(options);
  const int port = sim.Port();
  sim.Command("set weight 1 12.5");
  sim.Restart();
  EXPECT_EQ(sim.Port(), port);
  RawConnection c(port);
  c.Send(Preamble("net.tcp://127.0.0.1/APIService"));
  EXPECT_EQ(c.Read(1, 10s), "\x0B");

  sim.Kill();
  EXPECT_THROW(sim.Command("clients"), std::runtime_error);
  EXPECT_THROW(RawConnection{port}, std::runtime_error);
}

}  // namespace
}  // namespace tessel::test
