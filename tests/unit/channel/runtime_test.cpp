// The worker pool: every task runs, those posted while every worker sleeps and those posted
// from several threads at once alike; a task that blocks holds back no other; and an idle pool
// hands a task to the worker that went to sleep last.
#include "transport/channel/Runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::transport::channel {
namespace {

using namespace std::chrono_literals;

// What the tasks did, for the test to wait for. Notifies under the lock: the test may go on
// and destroy it as soon as it sees the count.
class Tally {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return threads_.size() >= n; });
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> threads_;
};

TEST(Runtime, EveryTaskRunsWhetherTheWorkersSleepOrAreBusy) {
  const auto runtime = Runtime::Acquire();
  Tally tally;
  // One at a time, each posted when the workers have gone back to sleep.
  for (std::size_t i = 1; i <= 20; ++i) {
    runtime->Post([&] { tally.Add(); });
    ASSERT_TRUE(tally.WaitFor(i)) << "task " << i;
    std::this_thread::sleep_for(1ms);
  }
  // Many at once, from four threads, while the workers wake and sleep.
  constexpr std::size_t kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (std::size_t i = 0; i < kEach; ++i)
        runtime->Post([&] { tally.Add(); });
    });
  }
  for (auto& p : posters)
    p.join();
  EXPECT_TRUE(tally.WaitFor(20 + 4 * kEach));
}

TEST(Runtime, ATaskThatBlocksHoldsBackNoOther) {
  const auto runtime = Runtime::Acquire();
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  Tally blocked;
  for (std::size_t i = 0; i + 1 < kWorkerThreads; ++i) {
    runtime->Post([&] {
      blocked.Add();
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
    });
  }
  ASSERT_TRUE(blocked.WaitFor(kWorkerThreads - 1));
  Tally other;
  runtime->Post([&] { other.Add(); });
  EXPECT_TRUE(other.WaitFor(1)) << "the last free worker did not take the task";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // The blocked tasks end before the pool is released, and with it their state here.
  Tally after;
  for (std::size_t i = 0; i < kWorkerThreads; ++i)
    runtime->Post([&] { after.Add(); });
  EXPECT_TRUE(after.WaitFor(kWorkerThreads));
}

TEST(Runtime, AnIdlePoolWakesTheWorkerThatWentToSleepLast) {
  const auto runtime = Runtime::Acquire();
  Tally tally;
  constexpr std::size_t kTasks = 20;
  for (std::size_t i = 1; i <= kTasks; ++i) {
    runtime->Post([&] { tally.Add(); });
    ASSERT_TRUE(tally.WaitFor(i));
    std::this_thread::sleep_for(5ms);  // time for the worker to go back to sleep
  }
  const auto threads = tally.Threads();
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
