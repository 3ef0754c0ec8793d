// Pushes, application calls, rebuilds of the scale table and channel faults
// at once on one terminal. Run under ThreadSanitizer it shows that the shared
// state is free of data races; on its own it shows that nothing deadlocks or
// crashes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "WeighingTestSupport.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::test {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Worker bodies run on several threads at once, all released together by RunTogether, against a
// mock service that answers from fixed defaults. The first test drives a whole terminal through
// its notifier and its own methods, the second aims unit writes at one setting object, and the
// third faults the channels that a scale is calling through. Because the interleaving differs from
// run to run, exact end states are checked only after the threads have been joined.
constexpr int kRounds = 400;

// NiceMock keeps calls without an expectation quiet, so any number of them may come from any
// thread. The defaults are installed before the threads start, and the pointer results are made
// inside the lambdas on each call.
std::shared_ptr<NiceMock<MockAPIService>> ServingService() {
  auto service = std::make_shared<NiceMock<MockAPIService>>();
  ON_CALL(*service, GetTerminalSetting(_)).WillByDefault([](const auto&) {
    return MakeTerminalSetting("1-2-3", 1);
  });
  ON_CALL(*service, GetScaleSetting(_, _)).WillByDefault([](std::int32_t no, const auto&) {
    return MakeScaleSetting(no, enumWeightUnit::kilograms, enumWeightUnit::pounds,
                            enumWeightUnit::kilograms);
  });
  ON_CALL(*service, GetScaleWeight(_, _)).WillByDefault([](const auto&, std::int32_t) {
    return MakeWeightData(enumScaleWeighingMode::NET_MODE, 4.0, 3.0, 1.0);
  });
  ON_CALL(*service, GetWeightWindowStatus(_)).WillByDefault([](const auto&) {
    return std::make_shared<W::WeightWindow>();
  });
  ON_CALL(*service, SwitchUnit(_, _, _))
      .WillByDefault(Return(W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS));
  ON_CALL(*service, ButtonTareScale(_, _)).WillByDefault(Return(W::enumTareResult::TARE_SUCCESS));
  ON_CALL(*service, ZeroScale(_, _)).WillByDefault(Return(W::enumZeroResult::ZERO_SUCCESS));
  return service;
}

// Runs every body on its own thread, all starting together, and waits for them.
void RunTogether(const std::vector<std::function<void()>>& bodies) {
  // Holds back the threads already started until the last one exists; otherwise an early body
  // could finish before a later one begins, and the two would never overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The threads keep references to go and to the elements of bodies. That is valid only because
  // all of them are joined before this function returns.
  for (const auto& body : bodies)
    threads.emplace_back([&go, &body] {
      while (!go.load())
        std::this_thread::yield();
      body();
    });
  go = true;
  for (auto& thread : threads)
    thread.join();
}

TEST(WeighingStress, PushesCallsAndRebuildsAtOnce) {
  LogCapture log;
  const auto service = ServingService();
  const auto notify = std::make_shared<api::ClientNotify>();
  const auto terminal = std::make_shared<api::Terminal>(kServer, kPort, notify, kClientID);
  terminal->SetUnitTestFlag(true);
  terminal->SetMockAPIService(service);
  // Loads the settings before any thread starts, so the first pushes already meet a filled table.
  terminal->GetAllSettings();

  // Handlers that call back into the library while they run.
  std::atomic<int> switched{0};
  // The handler calls back into the terminal that raised the event. Were a non-recursive lock held
  // while handlers run, CurrentScale could hang here on its own thread.
  auto onSwitch = terminal->CurrentScaleSwitched.Subscribe([&](api::Terminal& t, const auto&) {
    if (auto current = t.CurrentScale())
      (void)current->DisplayWeight();
    ++switched;
  });
  auto onWindow = terminal->WeightWindowChanged.Subscribe(
      [](api::Terminal& t, const auto&) { (void)t.WeightWindow(); });

  auto weights = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // A new map each round, so no round changes data handed over in an earlier one. Round 5
      // sends gross mode with 5, 2.5 and 2.5, round 4 net mode with 4, 2 and 2.
      auto map = std::make_shared<W::WeightDataMap>();
      for (const std::int32_t no : {1, 2, 3})
        map->Set(no, MakeWeightData(i % 2 ? enumScaleWeighingMode::GROSS_MODE
                                          : enumScaleWeighingMode::NET_MODE,
                                    i, i / 2.0, i / 2.0));
      notify->DoWeighingDataReceived(map);
    }
  };
  auto scalePushes = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Scales repeat every three rounds and units every two, so each scale gets both units: scale
      // 1 is sent grams in round 0 and pounds in round 3.
      const std::int32_t no = 1 + i % 3;
      notify->DoScaleUnitChanged("other", no,
                                 i % 2 ? enumWeightUnit::pounds : enumWeightUnit::grams);
      notify->DoScaleSecondaryUnitChanged("other", no, enumWeightUnit::ounces);
      notify->DoScaleWeighingModeChanged("other", no, enumScaleWeighingMode::NET_MODE,
                                         MakeWeight(i));
      notify->DoScaleZeroed("other", no);
    }
  };
  auto terminalPushes = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // The pairs run 1 and 2, 2 and 3, 3 and 1, so the two numbers always differ and each round
      // picks up where the last one ended.
      notify->DoCurrentScaleSwitched("other", 1 + i % 3, 1 + (i + 1) % 3);
      notify->DoSetupUIStatusChanged("other", i % 2 == 0);
      auto window = std::make_shared<W::WeightWindow>();
      window->SetLeft(i);
      notify->DoWeightWindowChanged("other", window);
    }
  };
  auto scaleCalls = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // One table is fetched per round and walked to its end, even if a rebuild finishes
      // meanwhile, so the calls below can reach scales that have since been replaced.
      const auto table = terminal->Scales();
      if (!table)
        continue;
      for (const auto& [no, scale] : *table) {
        // Widens the window in which a unit write is under way.
        api::Events::Subscription slowWrites;
        // Without a setting the subscription stays empty and the calls still run. It is declared
        // outside the if so that it lasts through them.
        if (const auto setting = scale->Setting())
          slowWrites = setting->PropertyChanged.Subscribe(
              [](auto&, const auto&) { std::this_thread::yield(); });
        // Writes to the data the event carries and then reads the scale from within its own event,
        // while other threads push weights to the same scale.
        auto sub = scale->ScaleWeightReceived.Subscribe([](api::Scale& s, const auto& e) {
          e->Data()->SetWeightStable(false);
          (void)s.GrossWeight();
        });
        scale->SwitchUnit();
        // Grams is also one of the two units that scalePushes sends, so both paths compete to
        // write the unit of the same scale.
        scale->SwitchUnit(enumWeightUnit::grams);
        (void)scale->DisplayWeight();
        (void)scale->CurrentScaleWeight();
        (void)scale->TareWeight();
        scale->GetScaleWeight();
        scale->TareScale();
      }
    }
  };
  auto toggles = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (auto current = terminal->Scale(1 + i % 3))
        current->SwitchUnit();
    }
  };
  auto terminalCalls = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // The current scale can be null, as it is after Dispose, so it is tested on each round.
      if (auto current = terminal->CurrentScale())
        current->ZeroScale();
      (void)terminal->Scale(2);
      (void)terminal->TerminalSetting();
      (void)terminal->WeightWindow();
      (void)terminal->SetupUIIsOpen();
      terminal->GetWeightWindowStatus();
      // Runs in rounds 0, 50 and so on up to 350, eight times in all.
      if (i % 50 == 0)
        terminal->GetTerminalSetting();
    }
  };
  auto rebuilds = [&] {
    for (int i = 0; i < 20; ++i) {
      terminal->GetAllSettings();
      std::this_thread::yield();
    }
  };

  // Nine threads in total. scalePushes is listed twice so that two threads send the same sequence
  // to the same scales.
  RunTogether({weights, scalePushes, scalePushes, terminalPushes, scaleCalls, toggles,
               terminalCalls, rebuilds, [&] {
                 // Two rebuilds racing each other.
                 for (int i = 0; i < 20; ++i)
                   terminal->GetAllSettings();
               }});

  // A final rebuild decides the table; then Dispose while pushes still arrive.
  terminal->GetAllSettings();
  EXPECT_EQ(terminal->Scales()->size(), 3u);
  RunTogether({weights, terminalPushes, [&] {
                 std::this_thread::yield();
                 terminal->Dispose();
               }});
  // Checked after the join, since pushes may still arrive once Dispose has returned: they must not
  // bring back a scale or a current scale.
  EXPECT_TRUE(terminal->Scales()->empty());
  EXPECT_EQ(terminal->CurrentScale(), nullptr);
  EXPECT_EQ(log.Count(), 0u) << "nothing failed";
}

TEST(WeighingStress, UnitWritesAndTogglesOnOneScale) {
  LogCapture log;
  const auto service = ServingService();
  // No notifier is passed, so the unit pushes are made by calling OnScaleUnitChanged directly.
  const auto scale = std::make_shared<api::Scale>(kServer, kPort, 1, kClientID, nullptr);
  scale->SetUnitTestFlag(true);
  scale->SetMockAPIService(service);
  scale->GetScaleSetting();
  // Fetched once, after the load, and used to the end: the last check holds only if unit writes
  // keep landing in this same object.
  const auto setting = scale->Setting();
  // A slow handler that reads the unit it was told about, on the writing thread.
  std::atomic<int> notices{0};
  auto sub = setting->PropertyChanged.Subscribe([&](api::DataContract& sender, const auto&) {
    (void)static_cast<W::ScaleSetting&>(sender).CurrentUnit();
    ++notices;
    std::this_thread::yield();
  });
  auto pushes = [&] {
    // 1600 writes on each of the two push threads, against 800 rounds of two switches on the
    // third.
    for (int i = 0; i < 4 * kRounds; ++i)
      scale->OnScaleUnitChanged(i % 2 ? enumWeightUnit::pounds : enumWeightUnit::grams);
  };
  auto switches = [&] {
    for (int i = 0; i < 2 * kRounds; ++i) {
      scale->SwitchUnit();
      scale->SwitchUnit(enumWeightUnit::ounces);
    }
  };
  RunTogether({pushes, pushes, switches});
  EXPECT_GT(notices.load(), 0);
  EXPECT_EQ(log.Count(), 0u);
  // Quiet again: every write has been made.
  scale->OnScaleUnitChanged(enumWeightUnit::tons);
  // No thread above writes tons, so this value can only come from the last push.
  EXPECT_EQ(setting->CurrentUnit(), enumWeightUnit::tons);
}

TEST(WeighingStress, ScaleChannelReplacedWhileCallsRun) {
  LogCapture log;
  const auto service = ServingService();
  FakeChannels channels(service);
  const auto scale = std::make_shared<api::Scale>(kServer, kPort, 1, kClientID,
                                                  std::make_shared<api::ClientNotify>());
  std::atomic<bool> done{false};
  auto calls = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each call must succeed even if the channel is faulted just before it or while it runs.
      EXPECT_EQ(scale->ZeroScale(), W::enumZeroResult::ZERO_SUCCESS);
      scale->TareScale();
    }
  };
  RunTogether({calls, calls,
               [&] {
                 // At least once, also when the calls end before this thread
                 // first finds a channel (they leave one behind).
                 bool faulted = false;
                 while (!done.load() || !faulted) {
                   // There is no channel to fault until a call has caused one to be made.
                   if (auto channel = channels.Last()) {
                     channel->EnterFaulted();
                     faulted = true;
                   }
                   std::this_thread::yield();
                 }
               },
               [&] {
                 // Only this caller sets done, so the other two may still be running after the
                 // faults stop.
                 calls();
                 done = true;
               }});
  EXPECT_GT(channels.Count(), 1u);
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
}  // namespace tessel::test
