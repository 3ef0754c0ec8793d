// The worker pool: every task runs, those posted while every worker sleeps and those posted
// from several threads at once alike; a task that blocks holds back no other; and an idle pool
// hands a task to the worker that went to sleep last.
#include "transport/channel/Runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Arrivals.hpp"

namespace tessel::transport::channel {
namespace {

using namespace std::chrono_literals;

// The threads the tasks ran on, in the order they ran.
using Tally = test::Arrivals<std::thread::id>;
void Record(const Tally& tally) {
  tally.Add(std::this_thread::get_id());
}

TEST(Runtime, EveryTaskRunsWhetherTheWorkersSleepOrAreBusy) {
  const auto runtime = Runtime::Acquire();
  Tally tally;
  // One at a time, each posted when the workers have gone back to sleep.
  for (std::size_t i = 1; i <= 20; ++i) {
    runtime->Post([tally] { Record(tally); });
    ASSERT_TRUE(tally.WaitCount(i)) << "task " << i;
    std::this_thread::sleep_for(1ms);
  }
  // Many at once, from four threads, while the workers wake and sleep.
  constexpr std::size_t kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (std::size_t i = 0; i < kEach; ++i)
        runtime->Post([tally] { Record(tally); });
    });
  }
  for (auto& p : posters)
    p.join();
  EXPECT_TRUE(tally.WaitCount(20 + 4 * kEach));
}

TEST(Runtime, ATaskThatBlocksHoldsBackNoOther) {
  const auto runtime = Runtime::Acquire();
  // Held by the blocked tasks too, which may still be leaving it when the test is done; opened
  // however the test ends, so that no worker stays blocked.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->Open(); }
  } const opener{gate};
  Tally blocked;
  for (std::size_t i = 0; i + 1 < kWorkerThreads; ++i) {
    runtime->Post([gate, blocked] {
      Record(blocked);
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
    });
  }
  ASSERT_TRUE(blocked.WaitCount(kWorkerThreads - 1));
  Tally other;
  runtime->Post([other] { Record(other); });
  EXPECT_TRUE(other.WaitCount(1)) << "the last free worker did not take the task";
  gate->Open();
  // Let go, every worker serves again.
  Tally after;
  for (std::size_t i = 0; i < kWorkerThreads; ++i)
    runtime->Post([after] { Record(after); });
  EXPECT_TRUE(after.WaitCount(kWorkerThreads));
}

TEST(Runtime, AnIdlePoolWakesTheWorkerThatWentToSleepLast) {
  const auto runtime = Runtime::Acquire();
  Tally tally;
  constexpr std::size_t kTasks = 20;
  for (std::size_t i = 1; i <= kTasks; ++i) {
    runtime->Post([tally] { Record(tally); });
    ASSERT_TRUE(tally.WaitCount(i));
    std::this_thread::sleep_for(5ms);  // time for the worker to go back to sleep
  }
  const auto threads = tally.All();
  std::size_t same = 0;
  for (std::size_t i = 1; i < threads.size(); ++i) {
    if (threads[i] == threads[i - 1])
      ++same;
  }
  // Workers woken in turn would change thread at nearly every task.
  EXPECT_GE(same, (kTasks - 1) / 2) << "the idle workers took the tasks in turn";
}

}  // namespace
}  // namespace tessel::transport::channel
