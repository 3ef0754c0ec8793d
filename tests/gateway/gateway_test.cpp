// tessel-gateway between a real Mosquitto broker and terminal simulators: what arrives on
// the topics, commands and their answers, both sides going away and coming back, the bounded
// queue, and the configuration file's errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GatewayHarness.hpp"
#include "support/ChildProcess.hpp"
#include "support/Simulator.hpp"

namespace {

using namespace tessel::test;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Names follow the position in the list: ports {5001, 5002} give t1 on 5001 and t2 on 5002, so t2
// is the simulator's second terminal.
std::string TerminalTables(const std::vector<int>& ports) {
  std::string out;
  for (std::size_t i = 0; i < ports.size(); ++i)
    out += "[[terminal]]\nname = \"t" + std::to_string(i + 1) + "\"\nhost = \"127.0.0.1\"\nport = " +
           std::to_string(ports[i]) + "\ndescription = \"gateway test\"\n";
  return out;
}

// A configuration for the test broker and the given terminals t1, t2, ...; `extra` holds
// more tables (they go before the terminals).
std::string Config(int brokerPort, const std::vector<int>& ports, const std::string& extra = "",
                   const std::string& protocol = "5") {
  // extra lands directly behind the keys of [topics], so it has to begin with a table header of
  // its own; a bare key would become a topics setting. The short recovery delays, 200 ms up to
  // 1000 ms, keep the reconnection tests within their 30 s waits.
  return "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(brokerPort) +
         "\"\nclient_id = \"gateway-under-test\"\nkeep_alive = 10\nprotocol = \"" + protocol +
         "\"\n[topics]\nprefix = \"p\"\n" + extra +
         "[recovery]\nmax_attempts = 3\nreconnect_delay_ms = 200\nmax_delay_ms = 1000\n" +
         TerminalTables(ports);
}

// A push interval of 200 ms gives five weights a second, the rate that the limit, queue and
// on-change tests calculate with.
Simulator::Options SimulatorOptions(int terminals) {
  Simulator::Options options;
  options.terminals = terminals;
  options.weightIntervalMs = 200;
  return options;
}

// The object check comes first because value() throws on anything else, including the discarded
// value of a payload that is not JSON.
bool StateIs(const MqttMessage& m, const char* state) {
  const Json j = m.Json();
  return j.is_object() && j.value("state", "") == state;
}

// A broker, a simulator serving `terminals` terminals, a probe of every topic and a
// gateway for the terminals. Stopped in reverse: the gateway first, the broker last.
struct Rig {
  // The probe listens to "#" rather than "p/#" because the answers to commands go to topics
  // outside the prefix, such as answers/me. Its protocol follows the gateway's, so the 3.1.1 run
  // uses that version on both sides.
  explicit Rig(int terminals = 1, const std::string& protocol = "5")
      : sim(SimulatorOptions(terminals)),
        probe(broker.Port(), "#", protocol == "5"),
        gateway(Config(broker.Port(), sim.Ports(), "", protocol)) {}
  // Members are constructed in this order whatever the initializer list says: the gateway's
  // configuration needs the ports of the broker and the simulator. The tests' structured bindings
  // rely on the same order.
  Broker broker;
  Simulator sim;
  Probe probe;
  GatewayProcess gateway;
};

class GatewayTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no Rig is built on a machine where its
  // Broker would throw.
  void SetUp() override {
    if (MosquittoPath().empty())
      GTEST_SKIP() << "mosquitto is not installed (Debian: mosquitto); gateway tests skipped";
    if (Simulator::ExePath().empty())
      GTEST_SKIP() << "the terminal simulator is not built (Mono missing)";
  }

  // Waits up to 30 s for a connected state, earlier arrivals included. A failed ASSERT here leaves
  // this helper but not the calling test, which goes on with the failure recorded; the gateway's
  // log is printed with it.
  static void ExpectConnected(Probe& probe, const std::string& terminal, GatewayProcess& gateway) {
    ASSERT_TRUE(probe.WaitFor("p/" + terminal + "/state",
                              [](const MqttMessage& m) { return StateIs(m, "connected"); }))
        << gateway.Log();
  }
};

// Follows one gateway with two terminals from its online message to its shutdown. A second probe
// that subscribes late shows what the broker has retained.
TEST_F(GatewayTest, WeightsStateAndSettingsArriveOnTheirTopics) {
  Rig rig(2);
  auto& [broker, sim, probe, gateway] = rig;

  ASSERT_TRUE(probe.WaitFor("p/gateway/state",
                            [](const MqttMessage& m) { return StateIs(m, "online"); }))
      << gateway.Log();
  ExpectConnected(probe, "t1", gateway);
  ExpectConnected(probe, "t2", gateway);

  // Each wait takes the first weight of its scale, which comes from the simulator's regular pushes
  // without any command.
  for (const char* scale : {"1", "2", "3"}) {
    const auto weight = probe.WaitFor(std::string("p/t1/scale/") + scale + "/weight");
    ASSERT_TRUE(weight) << gateway.Log();
    const Json j = weight->Json();
    EXPECT_TRUE(j["gross"].is_number()) << weight->payload;
    EXPECT_TRUE(j["net"].is_number()) << weight->payload;
    EXPECT_TRUE(j["tare"].is_number()) << weight->payload;
    EXPECT_EQ(j["unit"], "kilograms");
    EXPECT_EQ(j["mode"], "GROSS_MODE");
    EXPECT_EQ(j["status"], "STATUS_WEIGHTOK");
    EXPECT_TRUE(j["ts"].is_string());
    EXPECT_FALSE(weight->retain);
  }
  // Each terminal of the simulator is its own: a weight set on the second shows there only.
  sim.Command("@2 set weight 1 7.5");
  // The predicate skips the weights pushed before the change. 7.5 is exact in binary, so comparing
  // doubles with == works, and a message without gross counts as 0.0 and does not match.
  EXPECT_TRUE(probe.WaitFor("p/t2/scale/1/weight", [](const MqttMessage& m) {
    return m.Json().value("gross", 0.0) == 7.5;
  })) << gateway.Log();
  // A time-out of zero looks at what has already arrived. The wait above has seen the new weight
  // on t2, so a copy published to t1 before it would be in the record.
  EXPECT_FALSE(probe.WaitFor("p/t1/scale/1/weight", [](const MqttMessage& m) {
    return m.Json().value("gross", 0.0) == 7.5;
  }, std::chrono::milliseconds(0)));

  // Settings are waited for without a predicate: the first message on the topic is the one
  // checked, even if it came long before this line.
  const auto settings = probe.WaitFor("p/t1/settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Json()["setting"]["ScaleNos"], "1-2-3");
  EXPECT_EQ(settings->Json()["port"], sim.Ports()[0]);
  const auto scaleSettings = probe.WaitFor("p/t2/scale/2/settings");
  ASSERT_TRUE(scaleSettings);
  EXPECT_EQ(scaleSettings->Json()["setting"]["ScaleNO"], 2);
  EXPECT_EQ(scaleSettings->Json()["setting"]["CurrentUnit"], "kilograms");
  const auto plc = probe.WaitFor("p/t1/plc/settings");
  ASSERT_TRUE(plc);
  EXPECT_EQ(plc->Json()["setting"]["type"], "ProfiBusDP");
  const auto ao = probe.WaitFor("p/t1/ao/settings");
  ASSERT_TRUE(ao);
  EXPECT_EQ(ao->Json()["setting"]["span"], 20.0);

  // What a late subscriber finds: the retained state and settings.
  Probe late(broker.Port(), "p/t1/#");
  // The broker sets the retain flag when it serves a new subscription from its store and clears it
  // on ordinary live delivery. That is why this check needs a subscriber that comes after the
  // publication.
  const auto state = late.WaitFor("p/t1/state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->retain);
  EXPECT_TRUE(StateIs(*state, "connected"));
  const auto lateSettings = late.WaitFor("p/t1/scale/3/settings");
  ASSERT_TRUE(lateSettings);
  EXPECT_TRUE(lateSettings->retain);

  // Status 0 shows that the gateway ended by itself after SIGTERM; a killed one would give -1.
  // Broker and probe are still running, so the farewell messages below can be received.
  EXPECT_EQ(gateway.Stop(), 0) << gateway.Log();
  // The reason is compared too, because a disconnected state from the start-up phase may already
  // be in the probe's record.
  EXPECT_TRUE(probe.WaitFor("p/t1/state", [](const MqttMessage& m) {
    return StateIs(m, "disconnected") && m.Json().value("reason", "") == "gateway stopped";
  }));
  EXPECT_TRUE(probe.WaitFor("p/gateway/state",
                            [](const MqttMessage& m) { return StateIs(m, "offline"); }));
}

// The parameter chooses the protocol: true for MQTT 5, false for 3.1.1.
class TareRoundTrip : public GatewayTest, public ::testing::WithParamInterface<bool> {};

// Sends one tare for scale 2 and checks the answer, the call that reached the simulator and the
// event that follows from the changed mode.
TEST_P(TareRoundTrip, TheAnswerComesBackAndTheModeChangeFollows) {
  const bool mqtt5 = GetParam();
  Rig rig(1, mqtt5 ? "5" : "3.1.1");
  auto& [broker, sim, probe, gateway] = rig;
  ExpectConnected(probe, "t1", gateway);

  std::optional<MqttMessage> answer;
  // MQTT 5 carries the response topic and the correlation data as message properties. 3.1.1 has no
  // properties, so the answer comes on the fixed topic p/t1/reply/tare and is matched by the id in
  // its payload.
  if (mqtt5) {
    probe.Publish("p/t1/cmd/tare", R"({"scale":2,"id":"a1"})", "answers/me", "corr-42");
    answer = probe.WaitFor("answers/me");
    ASSERT_TRUE(answer) << gateway.Log();
    EXPECT_EQ(answer->correlation, "corr-42");
  } else {
    probe.Publish("p/t1/cmd/tare", R"({"scale":2,"id":"a1"})");
    answer = probe.WaitFor("p/t1/reply/tare");
    ASSERT_TRUE(answer) << gateway.Log();
  }
  const Json j = answer->Json();
  EXPECT_EQ(j["ok"], true) << answer->payload;
  EXPECT_EQ(j["result"], "TARE_SUCCESS");
  EXPECT_EQ(j["id"], "a1");
  EXPECT_EQ(j["command"], "tare");
  EXPECT_FALSE(j.contains("error"));
  // Cuts 3 and then 37 characters from the simulator's reply; the rest must be scale 2, the one
  // the command named. A reply shorter than 40 characters makes substr throw, which fails the test
  // as well.
  EXPECT_EQ(sim.Command("last ButtonTareScale").substr(3).substr(37), "2");

  // Selected by its event field, so another kind of event on the same topic does not end the wait.
  const auto event = probe.WaitFor("p/t1/scale/2/event", [](const MqttMessage& m) {
    return m.Json().value("event", "") == "mode";
  });
  ASSERT_TRUE(event) << gateway.Log();
  EXPECT_EQ(event->Json()["mode"], "NET_MODE");
  EXPECT_FALSE(event->retain);
}

// Readable suffixes instead of 0 and 1. GoogleTest allows letters, digits and underscores here, so
// "3.1.1" could not be used as it is.
INSTANTIATE_TEST_SUITE_P(Protocols, TareRoundTrip, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Mqtt5" : "Mqtt311"; });

// Changes an input from the simulator's side and an output by a command, then lets a late probe
// find both as retained messages.
TEST_F(GatewayTest, AnIOChangeIsRetained) {
  Rig rig;
  auto& [broker, sim, probe, gateway] = rig;
  ExpectConnected(probe, "t1", gateway);
  // Low has to be seen before the input is set, which makes the High below a real change and gives
  // it a rising edge.
  ASSERT_TRUE(probe.WaitFor("p/t1/io/LocalIO/1/in/3", [](const MqttMessage& m) {
    return m.Json().value("level", "") == "Low";
  })) << gateway.Log();

  sim.Command("set input LocalIO 1 3 High");
  // The earlier Low message is still in the probe's record on this topic, so the wait has to ask
  // for the level.
  ASSERT_TRUE(probe.WaitFor("p/t1/io/LocalIO/1/in/3", [](const MqttMessage& m) {
    return m.Json().value("level", "") == "High";
  })) << gateway.Log();
  probe.Publish("p/t1/cmd/set-output", R"({"type":"RemoteIO","slot":3,"port":2,"level":"High"})",
                "answers/io", "x");
  const auto answer = probe.WaitFor("answers/io");
  ASSERT_TRUE(answer) << gateway.Log();
  EXPECT_EQ(answer->Json()["ok"], true) << answer->payload;
  ASSERT_TRUE(probe.WaitFor("p/t1/io/RemoteIO/3/out/2", [](const MqttMessage& m) {
    return m.Json().value("level", "") == "High";
  })) << gateway.Log();

  Probe late(broker.Port(), "p/t1/io/#");
  // This probe subscribed after both changes, so the first message it gets on a topic is the
  // stored one, and that must be the latest level.
  const auto input = late.WaitFor("p/t1/io/LocalIO/1/in/3");
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->retain);
  EXPECT_EQ(input->Json()["level"], "High");
  EXPECT_EQ(input->Json()["rising_edge"], true);
  const auto output = late.WaitFor("p/t1/io/RemoteIO/3/out/2");
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->retain);
  EXPECT_EQ(output->Json()["level"], "High");
}

// Sends each bad command with its own reply topic, checks the kind of error, and finally asks the
// simulator whether a call got through.
TEST_F(GatewayTest, MalformedCommandsGetAnErrorAnswerAndChangeNothing) {
  struct Case {
    std::string topic;
    std::string payload;
    std::string kind;
  };
  // The kinds separate three stages. A payload or command that is wrong in itself is a
  // bad-request, a terminal missing from the configuration is unknown-terminal, and a well-formed
  // command for something the terminal lacks is not-found. So scale 1000 is refused as a value,
  // while scale 9 is merely absent from the terminal's scales 1-2-3.
  const std::vector<Case> cases = {
      {"p/t1/cmd/tare", "not json", "bad-request"},
      {"p/t1/cmd/tare", "[1,2]", "bad-request"},
      {"p/t1/cmd/tare", R"({"scale":"one"})", "bad-request"},
      {"p/t1/cmd/tare", R"({"scale":1,"force":true})", "bad-request"},
      {"p/t1/cmd/tare", R"({"scale":1000})", "bad-request"},
      {"p/t1/cmd/keypad-tare", R"({"scale":1})", "bad-request"},
      {"p/t1/cmd/explode", "{}", "bad-request"},
      {"p/t1/cmd/set-output", R"({"type":"LocalIO","slot":1,"port":2,"level":"Up"})",
       "bad-request"},
      {"p/t1/cmd/plc-output", R"({"data":"0x1"})", "bad-request"},
      {"p/nosuch/cmd/tare", "{}", "unknown-terminal"},
      {"p/t1/cmd/tare", R"({"scale":9})", "not-found"},
      {"p/t1/cmd/set-output", R"({"type":"LocalIO","slot":7,"port":2,"level":"High"})",
       "not-found"},
  };
  Rig rig;
  auto& [broker, sim, probe, gateway] = rig;
  ExpectConnected(probe, "t1", gateway);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.topic + " " + c.payload);
    // One topic per case, because WaitFor returns the first message on a topic and would otherwise
    // find the answer to an earlier case. Case 3, for example, is answered on answers/3 with
    // correlation c3.
    const std::string reply = "answers/" + std::to_string(i);
    probe.Publish(c.topic, c.payload, reply, "c" + std::to_string(i));
    const auto answer = probe.WaitFor(reply);
    ASSERT_TRUE(answer) << gateway.Log();
    EXPECT_EQ(answer->correlation, "c" + std::to_string(i));
    const Json j = answer->Json();
    EXPECT_EQ(j["ok"], false) << answer->payload;
    EXPECT_EQ(j["error"]["kind"], c.kind) << answer->payload;
    EXPECT_TRUE(j["error"]["text"].is_string());
  }
  // Asked after the answers to all cases have arrived, so the commands have been dealt with by
  // now. The not-found cases count here too: they must not reach the terminal's operations either.
  EXPECT_EQ(sim.Command("calls ButtonTareScale"), "OK 0");
  EXPECT_EQ(sim.Command("calls SetOutputStatus"), "OK 0");
  EXPECT_EQ(sim.Command("calls CyclicOutputData"), "OK 0");

  // A response topic inside the gateway's tree that is no reply topic is not written to.
  probe.Publish("p/t1/cmd/zero", "{}", "p/t1/state", "s");
  // The answer falls back to the regular reply topic of the command instead of being dropped. The
  // empty object is a valid zero command, so the scale number may be left out.
  const auto answer = probe.WaitFor("p/t1/reply/zero");
  ASSERT_TRUE(answer) << gateway.Log();
  EXPECT_EQ(answer->Json()["result"], "ZERO_SUCCESS");
  // Answers carry a command field, as the tare test checks, and states are told apart by its
  // absence. The answer has already arrived, so looking without waiting is enough.
  EXPECT_FALSE(probe.WaitFor("p/t1/state", [](const MqttMessage& m) {
    return m.Json().contains("command");
  }, std::chrono::milliseconds(0)));
}

// Built without Rig because the probe must not live across the restart: one probe sees the first
// connection, and a new one sees what the gateway publishes to the emptied broker.
TEST_F(GatewayTest, ABrokerRestartGetsTheRetainedStateAgainAndCommandsStillWork) {
  Broker broker;
  Simulator sim(SimulatorOptions(1));
  GatewayProcess gateway(Config(broker.Port(), sim.Ports()));
  {
    // The scope ends this probe and its record, so a connected state from before the restart
    // cannot satisfy the waits further down.
    Probe probe(broker.Port(), "p/#");
    ExpectConnected(probe, "t1", gateway);
  }
  broker.Stop();  // no persistence: the restarted broker has lost every retained message
  // The same Broker object keeps its port, so the address in the gateway's configuration stays
  // valid.
  broker.Start();

  Probe probe(broker.Port(), "#");
  ExpectConnected(probe, "t1", gateway);
  // Retained, or live when the probe subscribed before the gateway was back.
  EXPECT_TRUE(probe.WaitFor("p/t1/settings")) << gateway.Log();
  EXPECT_TRUE(probe.WaitFor("p/t1/io/LocalIO/1/in/1")) << gateway.Log();
  EXPECT_TRUE(probe.WaitFor("p/gateway/state",
                            [](const MqttMessage& m) { return StateIs(m, "online"); }));
  EXPECT_TRUE(probe.WaitFor("p/t1/scale/1/weight")) << gateway.Log();

  // Subscribed again: a command is answered. The subscription may take a moment after the
  // retained state went out, so the command is repeated until an answer comes.
  std::optional<MqttMessage> answer;
  // At most 30 tries of one second each. A command published while nobody is subscribed to its
  // topic is discarded by the broker, so waiting longer for a single one would not help.
  for (int i = 0; i < 30 && !answer; ++i) {
    probe.Publish("p/t1/cmd/zero", R"({"scale":1})", "answers/zero", "z");
    answer = probe.WaitFor("answers/zero", nullptr, std::chrono::seconds(1));
  }
  ASSERT_TRUE(answer) << gateway.Log();
  EXPECT_EQ(answer->Json()["ok"], true) << answer->payload;
}

// Kills the simulator under a connected gateway, expects a prompt refusal of commands while it is
// down, and a new connection after the restart.
TEST_F(GatewayTest, ATerminalThatDropsIsReportedAndComesBack) {
  Rig rig;
  auto& [broker, sim, probe, gateway] = rig;
  ExpectConnected(probe, "t1", gateway);

  sim.Kill();
  // The wait also searches what arrived before the kill, where a disconnected state with the
  // reason "connecting" may stand from the start. Excluding that reason makes sure the loss itself
  // was reported.
  ASSERT_TRUE(probe.WaitFor("p/t1/state",
                            [](const MqttMessage& m) { return StateIs(m, "disconnected") &&
                                                              m.Json().value("reason", "") !=
                                                                  "connecting"; }))
      << gateway.Log();
  // A command meanwhile gets a clear answer.
  probe.Publish("p/t1/cmd/tare", "{}", "answers/down", "d");
  const auto down = probe.WaitFor("answers/down");
  ASSERT_TRUE(down) << gateway.Log();
  // An answer with ok false is required, so a command for a terminal that is down must neither
  // stay unanswered nor be reported as done.
  EXPECT_EQ(down->Json()["ok"], false);

  sim.Restart();  // the same port
  // A new probe has no memory of the first connection. The older one would satisfy the wait below
  // at once with its recorded connected state.
  Probe after(broker.Port(), "p/t1/#");
  ExpectConnected(after, "t1", gateway);
  EXPECT_TRUE(after.WaitFor("p/t1/scale/1/weight")) << gateway.Log();
}

// Counts the weights of one scale over about three seconds, against a limit of one a second and a
// simulator that pushes five.
TEST_F(GatewayTest, AWeightRateLimitHoldsEachScaleToItsRate) {
  Broker broker;
  Simulator sim(SimulatorOptions(1));  // five pushes a second
  Probe probe(broker.Port(), "p/#");
  GatewayProcess gateway(
      Config(broker.Port(), sim.Ports(), "[weights]\nmax_per_second = 1\n"));
  ExpectConnected(probe, "t1", gateway);
  ASSERT_TRUE(probe.WaitFor("p/t1/scale/1/weight")) << gateway.Log();
  // The clock is read before the first count and again after the second, so the measured time is
  // never shorter than the window the messages were counted in, and a slow machine does not break
  // the limit.
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = probe.Messages("p/t1/scale/1/weight").size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t published = probe.Messages("p/t1/scale/1/weight").size() - before;
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At most one a second, and two more for the intervals that the window cuts and a message
  // still on its way, where the terminal pushed about fifteen.
  EXPECT_LE(static_cast<double>(published), seconds + 2.0);
  // The lower bound catches a limiter that stops the weights altogether: three seconds at one a
  // second must let at least one through.
  EXPECT_GE(published, 1u);
}

// Here the terminal announces its stop itself, unlike the killed simulator above, and the gateway
// has to show the state "stopping" before it connects again.
TEST_F(GatewayTest, ATerminalThatAnnouncesItStopsIsReportedAndConnectedAgain) {
  Rig rig;
  auto& [broker, sim, probe, gateway] = rig;
  ExpectConnected(probe, "t1", gateway);
  EXPECT_EQ(sim.Command("stop-notice"), "OK 1");
  ASSERT_TRUE(probe.WaitFor("p/t1/state",
                            [](const MqttMessage& m) { return StateIs(m, "stopping"); }))
      << gateway.Log();
  // The simulator stays up: the gateway registers again.
  ASSERT_TRUE(probe.WaitFor("p/t1/state", [&](const MqttMessage& m) {
    // Never empty here: the probe adds a message to this list before it offers it to a wait, so
    // back() has an element.
    const auto states = rig.probe.Messages("p/t1/state");
    return StateIs(m, "connected") && StateIs(states.back(), "connected") &&
           std::any_of(states.begin(), states.end(),
                       [](const MqttMessage& s) { return StateIs(s, "stopping"); });
  })) << gateway.Log();
  // Compares the first four characters, because the reply may go on after the number.
  EXPECT_EQ(sim.Command("clients").substr(0, 4), "OK 1");
}

// The gateway runs against a port without a broker until its weight queue has overflowed. Then the
// broker appears, and the state and settings must have survived while the weights were dropped and
// counted.
TEST_F(GatewayTest, AFullQueueDropsTheOldestWeightsKeepsTheStateAndCountsTheDrops) {
  // Chosen beforehand because the gateway's configuration needs the number now, while the broker
  // takes the port later.
  const int port = FreeLoopbackPort();  // no broker there yet
  Simulator sim(SimulatorOptions(1));
  GatewayProcess gateway(Config(port, sim.Ports(),
                                "[queue]\nmax_weights = 5\nstats_interval_ms = 200\n"));
  // Connected to the terminal, with weights coming in that cannot go anywhere.
  for (int i = 0; i < 300 && sim.Command("calls SetNeedWeightData") == "OK 0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above waits up to 30 s, 300 times 100 ms, for the gateway to ask for weights. This
  // check stops the test if that did not happen, since nothing would be queued then.
  ASSERT_EQ(sim.Command("calls SetNeedWeightData"), "OK 1") << gateway.Log();
  // Two seconds at five pushes a second are about ten weights for a scale, twice the five that the
  // queue holds, so some have to be dropped.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  Broker broker(port);
  Probe probe(port, "p/#");
  ExpectConnected(probe, "t1", gateway);
  EXPECT_TRUE(probe.WaitFor("p/t1/settings")) << gateway.Log();
  // The statistics are published repeatedly, so the predicate waits for one that reports drops. A
  // message without the counter counts as 0 and is passed over.
  const auto stats = probe.WaitFor("p/gateway/stats", [](const MqttMessage& m) {
    return m.Json().value("dropped_weights", 0) > 0;
  });
  ASSERT_TRUE(stats) << gateway.Log();
  // The default of 99 makes a missing field fail the check instead of passing it.
  EXPECT_LE(stats->Json().value("queued_weights", 99), 5);
}

// Holds one weight steady while the simulator keeps pushing it, and counts how often it was
// published.
TEST_F(GatewayTest, TheOnChangePolicyPublishesAWeightOnceUntilItChanges) {
  Broker broker;
  Simulator sim(SimulatorOptions(1));
  Probe probe(broker.Port(), "p/#");
  GatewayProcess gateway(Config(broker.Port(), sim.Ports(), "[weights]\npublish = \"change\"\n"));
  ExpectConnected(probe, "t1", gateway);
  // Builds a predicate for one value, used both for waiting and for counting. The default of -1.0
  // keeps a message without gross from matching, and 5 and 6 are exact as doubles.
  auto gross = [](double value) {
    return [value](const MqttMessage& m) { return m.Json().value("gross", -1.0) == value; };
  };
  sim.Command("set weight 1 5");
  ASSERT_TRUE(probe.WaitFor("p/t1/scale/1/weight", gross(5.0))) << gateway.Log();
  // Pushes of the same weight go on meanwhile, five a second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The second weight also marks the end of the first: messages on one topic arrive in order, so
  // once 6 is here no publication of 5 from before it is still on its way.
  sim.Command("set weight 1 6");
  ASSERT_TRUE(probe.WaitFor("p/t1/scale/1/weight", gross(6.0))) << gateway.Log();
  const auto weights = probe.Messages("p/t1/scale/1/weight");
  // Exactly one: zero would mean that the change was lost, two or more that an unchanged weight
  // was published again.
  EXPECT_EQ(std::count_if(weights.begin(), weights.end(), gross(5.0)), 1);
}

// The configuration file: exit status 2 with the file, the line and the cause.
TEST(GatewayConfig, ABadFileEndsWithStatus2NamingTheLineAndTheCause) {
  struct Case {
    std::string content;
    std::string where;  // ":LINE: " or ": " for no line
    std::string cause;
    bool worldReadable = false;
  };
  // A valid terminal of three lines, added to most cases so that the tested mistake is the one
  // reported. It goes behind the faulty part and so leaves the line numbers there unchanged.
  const std::string terminal = "[[terminal]]\nname = \"a\"\nhost = \"h\"\n";
  const std::vector<Case> cases = {
      {"[broker\n", ":1: ", ""},
      {"[broker]\nurl = \"mqtt://x:1883\"\nkeep_alive = \"long\"\n" + terminal, ":3: ",
       "broker.keep_alive: must be an integer"},
      {"[broker]\nurl = \"http://x\"\n" + terminal, ":2: ", "mqtt://"},
      {"[topics]\nprefx = \"x\"\n" + terminal, ":2: ", "unknown setting topics.prefx"},
      {"[topics]\nqos = 3\n" + terminal, ":2: ", "topics.qos: must be from 0 to 2"},
      {"[weights]\npublish = \"sometimes\"\n" + terminal, ":2: ", "weights.publish"},
      {"[[terminal]]\nname = \"a\"\nhost = \"h\"\nport = 70000\n", ":4: ",
       "terminal.port: must be from 1 to 65535"},
      {"[[terminal]]\nname = \"a/b\"\nhost = \"h\"\n", ":2: ", "terminal.name"},
      {terminal + terminal, ":5: ", "\"a\" is used twice"},
      {"", ": ", "no terminal"},
      {"[broker]\nusername = \"u\"\npassword = \"secret\"\n" + terminal, ":3: ",
       "give others no access", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The same file is written anew for each case, which also sets its mode back to owner only; a
    // case that needs other permissions changes them afterwards.
    const std::string file = dir.Write("gateway.toml", c.content);
    if (c.worldReadable)
      ::chmod(file.c_str(), 0644);
    const auto r = RunProcess({GatewayProcess::ExePath(), "--config", file});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // Joined into one string, so the line number must directly follow the file name, as in
    // "gateway.toml:3: ".
    EXPECT_THAT(r.err, HasSubstr("gateway.toml" + c.where));
    EXPECT_THAT(r.err, HasSubstr(c.cause));
    // Matters for the case with a password in the file: the complaint about its permissions must
    // not quote the value.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("secret")));
  }
  // A file that does not exist ends with the same status as a faulty one, and the message names
  // it.
  const auto missing = RunProcess({GatewayProcess::ExePath(), "--config", dir.Path() / "none.toml"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("none.toml"));
}

// Checks the example file in the source tree, so a renamed or removed setting that the example
// still uses fails here. With --check the gateway reports on the configuration and exits.
TEST(GatewayConfig, TheExampleConfigurationIsValid) {
  const auto r = RunProcess({GatewayProcess::ExePath(), "--config",
                             TESSEL_SOURCE_DIR "/tools/gateway/gateway.example.toml", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 terminal(s)"));
}

// Runs the same configuration twice and changes just the mode of the password file in between, so
// the different results come from the permissions alone.
TEST(GatewayConfig, APasswordFileMustBePrivateAndIsNeverPrinted) {
  TempDir dir;
  // Write leaves the file readable by its owner only, which the first run needs in order to be
  // accepted.
  const std::string secret = dir.Write("password", "s3cr3t-value\n");
  const std::string base = "[broker]\nusername = \"u\"\npassword_file = \"" + secret +
                           "\"\n[[terminal]]\nname = \"a\"\nhost = \"h\"\n";
  const std::string file = dir.Write("gateway.toml", base);
  auto r = RunProcess({GatewayProcess::ExePath(), "--config", file, "--check"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Both output streams are searched, since the check prints its result on one and errors on the
  // other.
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("s3cr3t")));
  ::chmod(secret.c_str(), 0644);
  r = RunProcess({GatewayProcess::ExePath(), "--config", file, "--check"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("gateway.toml:3: "));
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("s3cr3t")));
}

}  // namespace
