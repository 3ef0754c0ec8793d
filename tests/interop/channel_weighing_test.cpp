// The weighing-service client against the terminal simulator: every operation with its answer
// (also calls made at once from several threads), the thirteen callbacks on a registered duplex
// channel (also several at once, and a flood of them while calls go on), and every fault the
// operations declare as its typed fault, the others as untyped faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Identity.hpp"
#include "support/Simulator.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/contracts/Faults.hpp"
#include "transport/channel/Runtime.hpp"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;
namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
using api::OptionalString;

// The fixed ID that nearly every call here passes and that the simulator repeats in its answers.
// The credential in Register is derived from it, so a new ID also means a new credential, and a
// simulator running on Mono refuses one holding characters that XML text cannot carry.
const std::string kClient = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
// The source that the simulator's pushes carry; the expected callback lines are built with it.
const std::string kSimulatorID = "00000000-0000-0000-0000-000000000000";

// Keeps a missing string apart from an empty one in the recorded lines and comparisons: no value
// gives "<nil>", an empty value gives an empty text.
std::string Text(const OptionalString& s) {
  return s ? *s : "<nil>";
}

// Records every callback as one line of text, as it arrives on the library's threads.
class Recorder final : public W::IAPIServiceCallback {
 public:
  // Called in DoScaleZeroed before it records (to hold callbacks).
  std::function<void()> onZeroed;
  // Set: DoWeighingDataReceived calls it instead of recording (for floods).
  std::function<void()> onWeights;

  // Searches everything recorded so far, so a line that came before the call counts at once. For
  // the same reason a repeated line cannot be waited for separately: the first one already
  // satisfies the second wait.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested on entry, after each wake-up and once more at the time-out, so
    // neither a spurious wake-up nor an early notification loses a line.
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l == line)
          return true;
      return false;
    });
  }
  // Returns a copy made under the lock, so a test can look at it while callbacks go on adding
  // lines.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  void DoServerStopping(const OptionalString& source) override {
    Add("DoServerStopping " + Text(source));
  }
  void DoOperatorCancelShutDown(const OptionalString& source, bool cancel) override {
    Add("DoOperatorCancelShutDown " + Text(source) + " " + (cancel ? "true" : "false"));
  }
  void DoWeighingDataReceived(const std::shared_ptr<W::WeightDataMap>& datas) override {
    // The hooks are read without the mutex, on the library's threads. A test must therefore set
    // them before it creates the client, as both tests that use them do.
    if (onWeights) {
      onWeights();
      return;
    }
    // A stream writes 7.25 as "7.25" and 0 as "0", where std::to_string would give "7.250000" and
    // "0.000000"; the expected line relies on the short form.
    std::ostringstream s;
    s << "DoWeighingDataReceived";
    if (datas) {
      for (const auto& [scale, data] : *datas) {
        s << " " << scale << "=";
        // A scale without data or gross weight still shows up, as its number and an equals sign
        // with nothing behind it, so it differs from a weight of 0.
        if (data && data->GrossWeight())
          s << data->GrossWeight()->WeightValue();
      }
    }
    Add(s.str());
  }
  void DoCurrentScaleSwitched(const OptionalString& source, std::int32_t from,
                              std::int32_t to) override {
    Add("DoCurrentScaleSwitched " + Text(source) + " " + std::to_string(from) + " " +
        std::to_string(to));
  }
  void DoScaleWeighingModeChanged(const OptionalString& source, std::int32_t scale,
                                  W::enumScaleWeighingMode mode,
                                  const std::shared_ptr<W::Weight>& tare) override {
    std::ostringstream s;
    // The mode is written as its number and a missing tare as -1. A push for scale 2 with NET_MODE
    // and 1.5 thus ends in "2 1 1.5".
    s << "DoScaleWeighingModeChanged " << Text(source) << " " << scale << " "
      << static_cast<int>(mode) << " " << (tare ? tare->WeightValue() : -1.0);
    Add(s.str());
  }
  void DoScaleZeroed(const OptionalString& source, std::int32_t scale) override {
    // The hook runs without the recorder's mutex, so one that blocks does not hold up other
    // callbacks. The line is added only after the hook returns: whoever has waited for the line
    // knows that the hook is done too.
    if (onZeroed)
      onZeroed();
    Add("DoScaleZeroed " + Text(source) + " " + std::to_string(scale));
  }
  void DoScaleUnitChanged(const OptionalString& source, std::int32_t scale,
                          W::enumWeightUnit unit) override {
    // Units are recorded as their numbers: pounds gives 1, grams gives 3.
    Add("DoScaleUnitChanged " + Text(source) + " " + std::to_string(scale) + " " +
        std::to_string(static_cast<int>(unit)));
  }
  void DoScaleSecondaryUnitChanged(const OptionalString& source, std::int32_t scale,
                                   W::enumWeightUnit unit) override {
    Add("DoScaleSecondaryUnitChanged " + Text(source) + " " + std::to_string(scale) + " " +
        std::to_string(static_cast<int>(unit)));
  }
  void DoSetupUIStatusChanged(const OptionalString& source, bool status) override {
    Add("DoSetupUIStatusChanged " + Text(source) + " " + (status ? "true" : "false"));
  }
  void DoWeightWindowChanged(const OptionalString& source,
                             const std::shared_ptr<W::WeightWindow>& window) override {
    Add("DoWeightWindowChanged " + Text(source) + " " +
        (window ? std::to_string(window->Width()) + "x" + std::to_string(window->Height())
                : "<nil>"));
  }
  void DoNewIOStatusReached(const OptionalString& source,
                            const std::shared_ptr<W::IOStatusMap>& statuses) override {
    std::ostringstream s;
    s << "DoNewIOStatusReached " << Text(source);
    if (statuses) {
      for (const auto& [type, slots] : *statuses) {
        // One entry for each slot, as type:slot:number of input statuses; "0:1:8" is type 0, slot
        // 1, with eight inputs. The int{} makes the slot print as a number even if its type is a
        // character-sized integer, and missing statuses count as 0.
        for (const auto& [slot, status] : *slots)
          s << " " << static_cast<int>(type) << ":" << int{slot} << ":"
            << (status && status->InputStatuses() ? status->InputStatuses()->size() : 0);
      }
    }
    Add(s.str());
  }
  void DoAnalogOutputSettingChanged(const std::shared_ptr<W::AnalogOutputSetting>& s) override {
    std::ostringstream o;
    // A missing setting is recorded as -1 for both values, so it fails the comparison instead of
    // crashing the callback thread.
    o << "DoAnalogOutputSettingChanged " << (s ? s->ZeroValue() : -1) << " "
      << (s ? s->SpanValue() : -1);
    Add(o.str());
  }
  void DoPLCSettingChanged(const std::shared_ptr<W::PLCSetting>& s) override {
    std::ostringstream o;
    o << "DoPLCSettingChanged " << (s ? s->InputCyclicLength() : -1) << " "
      << (s ? s->OutputCyclicLength() : -1);
    Add(o.str());
  }

 private:
  void Add(std::string line) {
    {
      // The lock ends before the notification, so a woken waiter does not run straight into a
      // mutex that is still held.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  // Mutable because Lines is const and still has to lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// GoogleTest builds a new fixture object for each test, so call counts, weights and recorded lines
// start afresh and no test depends on another one's order.
class ChannelWeighing : public ::testing::Test {
 protected:
  ChannelWeighing() {
    Simulator::Options options;
    // These tests expect weight data only where they push it themselves, and one compares the
    // exact number of recorded lines. The flood test replaces this simulator with one that has an
    // interval of 1.
    options.weightIntervalMs = 0;
    sim_ = std::make_unique<Simulator>(options);
  }

  // Callbacks that had started when a test dropped its channel run to their end on the
  // library's threads; the next test (or the process's exit) waits for them.
  ~ChannelWeighing() override {
    // Waits at most 500 times 10 ms, so 5 s, and then goes on regardless. The members are
    // destroyed after this body, so the recorder and the simulator still exist while the last
    // callbacks run.
    for (int i = 0; i < 500 && transport::channel::Runtime::LiveThreads() > 0; ++i)
      std::this_thread::sleep_for(10ms);
  }

  // Each call makes a client of its own on the current simulator's port, and all of them share the
  // fixture's recorder. A test that replaces sim_ has to do so before calling this.
  std::shared_ptr<api::APIServiceClient> NewClient() {
    api::NetTcpBinding binding;
    // Ten seconds for each step: a peer that does not answer makes the test fail instead of
    // hanging it.
    binding.OpenTimeout = binding.SendTimeout = binding.CloseTimeout = 10s;
    return std::make_shared<api::APIServiceClient>(
        recorder_, binding,
        api::EndpointAddress("net.tcp://127.0.0.1:" + std::to_string(sim_->Port()) +
                             "/APIService"));
  }
  void Register(api::APIServiceClient& client) {
    // The credential is computed from the same ID, address and description that are sent beside
    // it. Change one of them in both places, or the two no longer belong together.
    client.RegisterClient(kClient, std::string("127.0.0.1"), std::string("channel interop"),
                          client::RegistrationCredential(kClient, std::string("127.0.0.1"),
                                                         std::string("channel interop")));
  }

  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// Credentials holding characters that XML text cannot carry (below U+0020, U+FFFE, U+FFFF):
// Microsoft's binary reader takes them as they are, while Mono's buffered copy re-encodes the
// body as text XML and refuses the message. New client IDs are drawn so that their credential
// has none of them (see NewClientIDFor).
TEST_F(ChannelWeighing, CredentialsOutsideXmlTextReachOnlyAMicrosoftPeer) {
  for (const std::string id : {"id491", "id4813"}) {
    const std::string credential =
        client::RegistrationCredential(id, std::string("127.0.0.1"), std::string());
    // Checks the premise first: if the way credentials are derived changed and these IDs gave
    // plain XML text, the acceptance below would prove nothing.
    ASSERT_FALSE(client::CredentialTravelsAsXml(credential)) << id;
    // A new client for each ID, so a channel that broke on the first refusal cannot decide the
    // second result.
    auto c = NewClient();
    bool accepted = true;
    try {
      // Any exception counts as a refusal; only whether the registration went through matters
      // here.
      c->RegisterClient(id, std::string("127.0.0.1"), std::string(), credential);
    } catch (...) {
      accepted = false;
    }
    EXPECT_EQ(accepted, Simulator::Runtime() == "dotnet") << id << " on " << Simulator::Runtime();
    // Abort instead of Close, because after a refusal the channel may no longer be fit for an
    // orderly close.
    c->Abort();
  }
}

// One session whose steps build on each other: the settings read back later are those that earlier
// calls and simulator commands made, so moving a step can change the expected answers below it.
TEST_F(ChannelWeighing, EveryOperationGetsTheSimulatorsAnswer) {
  auto c = NewClient();
  Register(*c);
  // "clients" answers with the number of registered clients and then their IDs. Further down,
  // "calls" gives how often an operation was called and "last" the arguments of its latest call.
  EXPECT_EQ(sim_->Command("clients"), "OK 1 " + kClient);

  c->ShutdownTerminal(kClient, false);
  EXPECT_EQ(sim_->Command("calls ShutdownTerminal"), "OK 1");
  c->SetNeedWeightData(kClient, false);
  EXPECT_EQ(sim_->Command("last SetNeedWeightData"), "OK " + kClient + " false");

  EXPECT_EQ(c->SwitchScale(kClient, 2), W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
  const auto setting = c->GetTerminalSetting(kClient);
  ASSERT_TRUE(setting);
  // Shows that the switch to scale 2 just above took effect on the server and was not merely
  // acknowledged.
  EXPECT_EQ(setting->CurrentScaleNo(), 2);
  EXPECT_EQ(Text(setting->ScaleNos()), "1-2-3");
  EXPECT_FALSE(setting->TerminalID3().has_value());

  c->ShowSetupUI(kClient);
  EXPECT_EQ(sim_->Command("calls ShowSetupUI"), "OK 1");

  // The four numbers differ from each other, so two fields swapped on the way out or back would
  // show.
  auto window = std::make_shared<W::WeightWindow>();
  window->SetDockStyle(W::enumUIDockStyle::Up);
  window->SetHeight(300);
  window->SetLeft(12);
  window->SetSize(W::enumWeighingWindowSize::BIG_SIZE);
  window->SetTop(34);
  window->SetWidth(1000);
  c->SetWeightWindowStatus(kClient, window);
  const auto back = c->GetWeightWindowStatus(kClient);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DockStyle(), W::enumUIDockStyle::Up);
  EXPECT_EQ(back->Height(), 300);
  EXPECT_EQ(back->Left(), 12);
  EXPECT_EQ(back->Size(), W::enumWeighingWindowSize::BIG_SIZE);
  EXPECT_EQ(back->Top(), 34);
  EXPECT_EQ(back->Width(), 1000);

  c->InsertNewAlibi(kClient, std::string("lot 42"));
  EXPECT_EQ(sim_->Command("last InsertNewAlibi"), "OK " + kClient + " lot 42");
  EXPECT_EQ(c->ReadAlibi(kClient, 4711)->ID(), 4711);

  // This operation takes the scale before the client ID, the reverse of the other scale calls.
  const auto scale = c->GetScaleSetting(1, kClient);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->ScaleNO(), 1);
  EXPECT_EQ(scale->PrimaryUnit(), W::enumWeightUnit::kilograms);
  EXPECT_DOUBLE_EQ(scale->MaxCapacity(), 60.0);
  ASSERT_TRUE(scale->Range3());
  EXPECT_DOUBLE_EQ(scale->Range3()->Resolution(), 0.02);
  ASSERT_TRUE(scale->SecondUnitList());
  EXPECT_EQ(scale->SecondUnitList()->size(), 3u);

  sim_->Command("set weight 1 12.5");
  const auto weight = c->GetScaleWeight(kClient, 1);
  ASSERT_TRUE(weight && weight->GrossWeight());
  EXPECT_DOUBLE_EQ(weight->GrossWeight()->WeightValue(), 12.5);
  EXPECT_EQ(weight->GrossWeight()->Unit(), W::enumWeightUnit::kilograms);

  // Taring moves scale 1 from gross to net mode and clearing moves it back. The keypad tare then
  // sets a given value, which is read back as 2.5 through the weight, not through the mode.
  EXPECT_EQ(c->ButtonTareScale(kClient, 1), W::enumTareResult::TARE_SUCCESS);
  EXPECT_EQ(c->GetScaleWeighingMode(kClient, 1), W::enumScaleWeighingMode::NET_MODE);
  EXPECT_EQ(c->ClearTare(kClient, 1), W::enumTareResult::TARE_SUCCESS);
  EXPECT_EQ(c->GetScaleWeighingMode(kClient, 1), W::enumScaleWeighingMode::GROSS_MODE);
  auto tare = std::make_shared<W::Weight>();
  tare->SetUnit(W::enumWeightUnit::kilograms);
  tare->SetWeightValue(2.5);
  EXPECT_EQ(c->KeyPadTareScale(kClient, 1, tare), W::enumTareResult::TARE_SUCCESS);
  EXPECT_DOUBLE_EQ(c->GetScaleWeight(kClient, 1)->TareWeight()->WeightValue(), 2.5);

  EXPECT_EQ(c->ZeroScale(kClient, 1), W::enumZeroResult::ZERO_SUCCESS);
  EXPECT_EQ(c->IsAtZero(kClient, 1), W::enumZeroStatus::ZERO_STATUS);
  // Scale 1 was just zeroed while scale 2 gets a load of 5, so the two different answers show that
  // the zero status is kept for each scale.
  sim_->Command("set weight 2 5");
  EXPECT_EQ(c->IsAtZero(kClient, 2), W::enumZeroStatus::NOT_ZERO_STATUS);

  EXPECT_EQ(c->SwitchUnit(kClient, 1, W::enumWeightUnit::pounds),
            W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  // The same request again: the scale is already in pounds, so the answer is NOTPERFORMED, which
  // is a result and not a fault.
  EXPECT_EQ(c->SwitchUnit(kClient, 1, W::enumWeightUnit::pounds),
            W::enumSwitchUnitResult::SWITCHUNIT_NOTPERFORMED);
  EXPECT_EQ(c->SwitchSecondaryUnit(kClient, 1, W::enumWeightUnit::grams),
            W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS);
  // Still pounds after the secondary unit went to grams: the two units are set independently.
  EXPECT_EQ(c->GetScaleSetting(1, kClient)->CurrentUnit(), W::enumWeightUnit::pounds);

  EXPECT_TRUE(c->UnRegisterClient(kClient));
  // Unregistering a client that is no longer registered answers false without a fault. The channel
  // is separate from the registration and stays open until Close.
  EXPECT_FALSE(c->UnRegisterClient(kClient));
  EXPECT_EQ(c->State(), api::CommunicationState::Opened);
  c->Close();
  EXPECT_EQ(c->State(), api::CommunicationState::Closed);
}

TEST_F(ChannelWeighing, EveryCallbackReachesTheCallbackObjectOfARegisteredChannel) {
  auto c = NewClient();
  Register(*c);
  const std::string s = kSimulatorID;
  struct Push {
    std::string command;
    std::string line;
  };
  // Each entry pairs a simulator command with the exact line the recorder must produce. Enum names
  // in the command come back as numbers, such as NET_MODE as 1 and grams as 3.
  const Push pushes[] = {
      {"push DoServerStopping", "DoServerStopping " + s},
      {"push DoOperatorCancelShutDown false", "DoOperatorCancelShutDown " + s + " false"},
      {"push DoCurrentScaleSwitched 1 3", "DoCurrentScaleSwitched " + s + " 1 3"},
      {"push DoScaleWeighingModeChanged 2 NET_MODE 1.5",
       "DoScaleWeighingModeChanged " + s + " 2 1 1.5"},
      {"push DoScaleZeroed 2", "DoScaleZeroed " + s + " 2"},
      {"push DoScaleUnitChanged 1 pounds", "DoScaleUnitChanged " + s + " 1 1"},
      {"push DoScaleSecondaryUnitChanged 1 grams", "DoScaleSecondaryUnitChanged " + s + " 1 3"},
      {"push DoSetupUIStatusChanged true", "DoSetupUIStatusChanged " + s + " true"},
      {"push DoWeightWindowChanged", "DoWeightWindowChanged " + s + " 1280x240"},
      {"push DoNewIOStatusReached", "DoNewIOStatusReached " + s + " 0:1:8 1:3:8"},
      {"push DoAnalogOutputSettingChanged", "DoAnalogOutputSettingChanged 4 20"},
      {"push DoPLCSettingChanged", "DoPLCSettingChanged 8 8"},
  };
  for (const auto& p : pushes) {
    // "OK 1" says that the push went to one client. Waiting for each line before the next push
    // ties a failure to its command.
    EXPECT_EQ(sim_->Command(p.command), "OK 1") << p.command;
    EXPECT_TRUE(recorder_->WaitFor(p.line)) << p.line;
  }
  // All three scales get a known weight first, since the weight push reports every one of them in
  // a single line.
  sim_->Command("set weight 1 7.25");
  sim_->Command("set weight 2 0");
  sim_->Command("set weight 3 1");
  EXPECT_EQ(sim_->Command("push DoWeighingDataReceived"), "OK 1");
  EXPECT_TRUE(recorder_->WaitFor("DoWeighingDataReceived 1=7.25 2=0 3=1"));
  // Nothing went back to the server for any of them, and the channel still serves calls.
  EXPECT_EQ(c->GetScaleWeighingMode(kClient, 1), W::enumScaleWeighingMode::GROSS_MODE);
  // Twelve pushes from the table and the weight push make 13 lines; a callback delivered twice, or
  // one nobody asked for, would raise the number.
  EXPECT_EQ(recorder_->Lines().size(), std::size(pushes) + 1);
}

TEST_F(ChannelWeighing, CallbacksRunAtTheSameTimeAndMayCallTheirChannel) {
  // Set up before the channel exists: what orders it with the callbacks is the simulator,
  // which the thread sanitizer does not see.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool together = false;
  // Weak because the client holds the recorder and the recorder holds this hook; a shared pointer
  // in the hook would close a circle and keep the client alive.
  std::weak_ptr<api::APIServiceClient> weak;
  recorder_->onZeroed = [&] {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, 5s, [&] { return inside >= 2; }))
      together = true;
    // Read under m, the mutex that also guards the assignment below. If the client is already
    // gone, the pointer is empty and the call is skipped.
    auto client = weak.lock();
    // Released before the call: holding m during a round trip to the server would keep the other
    // callback out for that long.
    lock.unlock();
    if (client)  // a subscriber calls the library on the same channel
      client->IsAtZero(kClient, 1);
  };
  auto c = NewClient();
  {
    std::lock_guard lock(m);
    weak = c;
  }
  Register(*c);
  EXPECT_EQ(sim_->Command("push DoScaleZeroed 1"), "OK 1");
  EXPECT_EQ(sim_->Command("push DoScaleZeroed 2"), "OK 1");
  // The two scales give two different lines, so both can be waited for. As a line is added after
  // its hook returns, both calls to IsAtZero are finished here, the count below is final, and the
  // locals that the hook refers to are no longer in use.
  EXPECT_TRUE(recorder_->WaitFor("DoScaleZeroed " + kSimulatorID + " 1"));
  EXPECT_TRUE(recorder_->WaitFor("DoScaleZeroed " + kSimulatorID + " 2"));
  std::lock_guard lock(m);
  EXPECT_TRUE(together);
  EXPECT_EQ(sim_->Command("calls IsAtZero"), "OK 2");
}

TEST_F(ChannelWeighing, CallsGetTheirRepliesWhileAFloodOfPushesKeepsSubscribersBusy) {
  Simulator::Options options;
  options.weightIntervalMs = 1;
  // The new simulator is started before the old one is destroyed, and before NewClient reads the
  // port.
  sim_ = std::make_unique<Simulator>(options);
  // Shared with the callbacks, which may still run when the test is over (an abort does not
  // wait for callbacks that have started).
  struct Counts {
    std::atomic<int> pushes{0};
    std::atomic<bool> slow{true};
    std::atomic<std::thread::id> caller{};
    std::atomic<int> onCaller{0};
  };
  auto counts = std::make_shared<Counts>();
  // Stored before the client exists, so no callback can compare against an unset thread ID.
  counts->caller = std::this_thread::get_id();
  recorder_->onWeights = [counts] {
    ++counts->pushes;
    // The calls read the pushes that come before their replies; they hand them on.
    if (std::this_thread::get_id() == counts->caller.load())
      ++counts->onCaller;
    if (counts->slow.load())
      std::this_thread::sleep_for(5ms);  // slower than the pushes come
  };
  auto c = NewClient();
  Register(*c);
  c->SetNeedWeightData(kClient, true);
  // A steady clock, so a change of the system time cannot shorten or stretch the three seconds.
  const auto until = std::chrono::steady_clock::now() + 3s;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(c->GetScaleWeighingMode(kClient, 1), W::enumScaleWeighingMode::GROSS_MODE);
    ++calls;
  }
  // More than 10 calls in 3 s means about 300 ms each at most, so replies do not wait for the
  // backlog of slow callbacks. At 5 ms a callback, even one thread could handle some 600 pushes in
  // that time, so 100 leaves ample room.
  EXPECT_GT(calls, 10);
  EXPECT_GT(counts->pushes.load(), 100);
  // A subscriber run on the calling thread would delay that call's own reply by its sleep.
  EXPECT_EQ(counts->onCaller.load(), 0);
  // Callbacks starting from now on return at once, so what is still queued drains quickly and does
  // not use up the destructor's 5 s.
  counts->slow = false;
  c->SetNeedWeightData(kClient, false);
  c->Abort();
}

// Calls made at once on one client from several threads each read their own reply, as a call
// alone reads it (the replies of a channel take turns with the forms of their records, and one
// that finds them taken reads the general way).
TEST_F(ChannelWeighing, CallsAtOnceOnOneClientEachReadTheirOwnReply) {
  auto c = NewClient();
  Register(*c);
  ASSERT_EQ(sim_->Command("set weight 2 5"), "OK");  // the scales' replies differ
  struct Alone {
    std::shared_ptr<W::ScaleSetting> setting;
    std::shared_ptr<W::ScaleWeightData> weight;
  };
  const std::vector<Alone> alone = {
      {c->GetScaleSetting(1, kClient), c->GetScaleWeight(kClient, 1)},
      {c->GetScaleSetting(2, kClient), c->GetScaleWeight(kClient, 2)}};
  for (const auto& a : alone)
    ASSERT_TRUE(a.setting && a.setting->Range3() && a.weight && a.weight->GrossWeight());
  ASSERT_NE(alone[0].weight->GrossWeight()->WeightValue(),
            alone[1].weight->GrossWeight()->WeightValue());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int no = 1 + (t + i) % 2;
        const Alone& a = alone[static_cast<std::size_t>(no - 1)];
        const auto setting = c->GetScaleSetting(no, kClient);
        if (!setting || setting->ScaleNO() != no ||
            setting->MaxCapacity() != a.setting->MaxCapacity() || !setting->Range3() ||
            setting->Range3()->Resolution() != a.setting->Range3()->Resolution()) {
          ++wrong;
        }
        const auto weight = c->GetScaleWeight(kClient, no);
        if (!weight || !weight->GrossWeight() ||
            weight->GrossWeight()->Unit() != a.weight->GrossWeight()->Unit() ||
            weight->GrossWeight()->WeightValue() != a.weight->GrossWeight()->WeightValue()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  c->Abort();
}

// A call that the simulator is told to answer with a fault, and what the client must throw.
struct FaultCase {
  std::string operation;
  std::string kind;
  std::function<void(api::APIServiceClient&)> call;
  std::function<void()> expectTyped;  // rethrows and checks the typed fault
};

// The bare throw rethrows the exception being handled, so this may be called only from within a
// catch block; elsewhere it would end the process. The typed handler comes first, and any other
// standard exception is reported with its text.
template <class Detail>
void ExpectTyped(const std::function<void(const Detail&)>& check = {}) {
  try {
    throw;
  } catch (const api::FaultException<Detail>& e) {
    ASSERT_TRUE(e.Detail());
    EXPECT_EQ(e.Code(), "Sender");
    if (check)
      check(*e.Detail());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the typed fault: " << e.what();
  }
}

TEST_F(ChannelWeighing, EveryDeclaredFaultArrivesAsItsTypedFault) {
  // No registration here: the simulator answers these operations for an unregistered client as
  // well, as the successful ClearTare at the end shows.
  auto c = NewClient();
  const std::vector<FaultCase> cases = {
      {"GetTerminalSetting", "ConnectIsIllegal", [](auto& x) { x.GetTerminalSetting(kClient); },
       [] {
         ExpectTyped<W::ConnectIsIllegalExceptionFault>(
             [](const auto& d) { EXPECT_EQ(Text(d.ClientID()), kClient); });
       }},
      {"GetWeightWindowStatus", "APIServiceIsUnavailable",
       [](auto& x) { x.GetWeightWindowStatus(kClient); },
       [] { ExpectTyped<W::APIServiceIsUnavailableExceptionFault>(); }},
      {"ButtonTareScale", "SDServerNotConnected", [](auto& x) { x.ButtonTareScale(kClient, 1); },
       [] { ExpectTyped<W::SDServerNotConnectedExceptionFault>(); }},
      {"ZeroScale", "SDServerPerformFailed", [](auto& x) { x.ZeroScale(kClient, 1); },
       [] { ExpectTyped<W::SDServerPerformFailedExceptionFault>(); }},
      {"GetScaleSetting", "ScaleNotExist", [](auto& x) { x.GetScaleSetting(1, kClient); },
       [] { ExpectTyped<W::ScaleNotExistExceptionFault>(); }},
      {"SwitchSecondaryUnit", "UnitIsNotSupport",
       [](auto& x) { x.SwitchSecondaryUnit(kClient, 1, W::enumWeightUnit::grams); },
       [] { ExpectTyped<W::UnitIsNotSupportExceptionFault>(); }},
  };
  // All cases share one channel, so a fault that broke it would also make the following cases
  // fail.
  for (const auto& f : cases) {
    SCOPED_TRACE(f.operation + " " + f.kind);
    sim_->Command("fault " + f.operation + " " + f.kind);
    try {
      f.call(*c);
      ADD_FAILURE() << "no fault";
    } catch (...) {
      f.expectTyped();
    }
  }
  // The server's own checks: ScaleNotExist with the scale, the argument errors with their text.
  try {
    // The simulator has scales 1 to 3, so 9 does not exist, and the fault must name that number.
    c->GetScaleWeight(kClient, 9);
    ADD_FAILURE() << "no fault";
  } catch (...) {
    ExpectTyped<W::ScaleNotExistExceptionFault>([](const auto& d) { EXPECT_EQ(d.ScaleNo(), 9); });
  }
  try {
    // The address is left out, not empty, which is what the null-argument fault with the
    // parameter's name stands for.
    c->RegisterClient(kClient, std::nullopt, std::string("x"), std::string("y"));
    ADD_FAILURE() << "no fault";
  } catch (...) {
    ExpectTyped<api::ArgumentNullException>(
        [](const auto& d) { EXPECT_EQ(Text(d.ParamName()), "ipAddress"); });
  }
  try {
    // 70 characters against the limit of 64. The fault's actual value is the length, "70", not the
    // text that was sent.
    c->RegisterClient(kClient, std::string("127.0.0.1"), std::string(70, 'd'), std::string("y"));
    ADD_FAILURE() << "no fault";
  } catch (...) {
    ExpectTyped<api::ArgumentOutOfRangeException>([](const auto& d) {
      EXPECT_NE(Text(d.Message()).find("must not be longer than 64"), std::string::npos);
      EXPECT_EQ(Text(d.ActualValue()), "70");
    });
  }
  auto negative = std::make_shared<W::Weight>();
  negative->SetWeightValue(-1.0);
  try {
    c->KeyPadTareScale(kClient, 1, negative);
    ADD_FAILURE() << "no fault";
  } catch (...) {
    ExpectTyped<api::ArgumentException>([](const auto& d) {
      EXPECT_EQ(Text(d.Message()), "The tare weight must not be negative.");
    });
  }
  // Faults leave the channel open.
  EXPECT_EQ(c->State(), api::CommunicationState::Opened);
  EXPECT_EQ(c->ClearTare(kClient, 1), W::enumTareResult::TARE_SUCCESS);
}

TEST_F(ChannelWeighing, UndeclaredUntypedAndInternalFaultsAreUntypedFaults) {
  auto c = NewClient();
  struct Case {
    std::string command;
    std::function<void(api::APIServiceClient&)> call;
    std::string code;
    std::string reason;  // a part of it
  };
  // The internal fault has to stay last: it ends the session, and the cases before it need the
  // same channel open.
  const Case cases[] = {
      // UnRegisterClient declares no fault, so a typed one is not typed there.
      {"fault UnRegisterClient ConnectIsIllegal", [](auto& x) { x.UnRegisterClient(kClient); },
       "Sender", ""},
      // ArgumentException is declared by KeyPadTareScale only.
      {"fault ClearTare Argument", [](auto& x) { x.ClearTare(kClient, 1); }, "Sender", ""},
      {"fault SetNeedWeightData Untyped", [](auto& x) { x.SetNeedWeightData(kClient, true); },
       "Sender", "Simulated untyped fault."},
      {"fault SwitchScale Internal", [](auto& x) { x.SwitchScale(kClient, 1); }, "Receiver", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    sim_->Command(k.command);
    try {
      k.call(*c);
      ADD_FAILURE() << "no fault";
    } catch (const api::FaultException<W::ConnectIsIllegalExceptionFault>&) {
      ADD_FAILURE() << "typed, but the operation does not declare it";
    } catch (const api::FaultException<api::ArgumentException>&) {
      ADD_FAILURE() << "typed, but the operation does not declare it";
    } catch (const api::FaultException<>& e) {
      EXPECT_EQ(e.Code(), k.code);
      EXPECT_NE(std::string(e.Reason()).find(k.reason), std::string::npos) << e.Reason();
    }
  }
  // The untyped faults leave the session open; the internal one ends it, on the server's side
  // and so on ours, as Microsoft's client does, and a new client works.
  EXPECT_EQ(c->State(), api::CommunicationState::Faulted);
  // A faulted channel can no longer be closed in an orderly way, so it is aborted. The next line
  // uses a fresh client on the same simulator to show that only the session was lost, not the
  // server.
  c->Abort();
  EXPECT_EQ(NewClient()->SwitchScale(kClient, 1), W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
}

}  // namespace
}  // namespace tessel::test
