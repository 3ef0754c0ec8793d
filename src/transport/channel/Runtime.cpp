#include "transport/channel/Runtime.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/channel/Asio.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tessel::transport::channel {
namespace {

std::atomic<std::size_t> liveThreads{0};

void NameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

struct Global {
  std::mutex mutex;
  std::weak_ptr<Runtime> runtime;
};

Global& TheGlobal() {
  static auto* global = new Global;  // never destroyed: channels may outlive static destruction
  return *global;
}

}  // namespace

// What the threads use. Each thread holds it, so it outlives a Runtime destroyed on one of them.
struct Runtime::Core {
  asio::io_context io{static_cast<int>(kIoThreads)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  Poller poller{io};  // destroyed before the io_context it waits on

  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  // The workers asleep, the one that went to sleep last on top: a task wakes that one, whose
  // core has most recently run the pool's code and data (the same channel's pushes, as a
  // rule), instead of the one that has slept longest. One sleeper each, made with the core,
  // so that a worker woken and gone does not leave a waker holding a destroyed one.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };
  std::array<Sleeper, kWorkerThreads> sleepers;
  std::vector<Sleeper*> asleep;

  void RunIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // Handlers do not throw; if one does, the thread serves on.
      }
    }
  }

  void RunWorker(Sleeper& me) {
    std::unique_lock lock(mutex);
    for (;;) {
      while (!stopping && tasks.empty()) {
        me.woken = false;
        asleep.push_back(&me);
        me.wake.wait(lock, [&] { return me.woken || stopping; });
        if (!me.woken)  // stopping: still on the stack
          std::erase(asleep, &me);
      }
      if (tasks.empty())
        return;  // stopping, and nothing left
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's owner reports its own failures.
      }
      task = nullptr;  // release what it holds before taking the lock again
      lock.lock();
    }
  }

  void WakeAll() {
    for (auto& sleeper : sleepers)
      sleeper.wake.notify_all();
  }
};

Runtime::Runtime() : core_(std::make_shared<Core>()) {
  threads_.reserve(kIoThreads + kWorkerThreads);
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    threads_.emplace_back([core = core_] {
      ++liveThreads;
      NameThisThread("tessel-io");
      core->RunIo();
      --liveThreads;
    });
  }
  for (std::size_t i = 0; i < kWorkerThreads; ++i) {
    threads_.emplace_back([core = core_, i] {
      ++liveThreads;
      NameThisThread("tessel-worker");
      core->RunWorker(core->sleepers[i]);
      --liveThreads;
    });
  }
}

Runtime::~Runtime() {
  core_->work.reset();
  core_->io.stop();
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->WakeAll();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

std::shared_ptr<Runtime> Runtime::Acquire() {
  auto& g = TheGlobal();
  std::lock_guard lock(g.mutex);
  if (auto existing = g.runtime.lock())
    return existing;
  std::shared_ptr<Runtime> created(new Runtime());
  g.runtime = created;
  return created;
}

std::size_t Runtime::LiveThreads() noexcept {
  return liveThreads.load();
}

asio::io_context& Runtime::Io() noexcept {
  return core_->io;
}

Poller& Runtime::Poll() noexcept {
  return core_->poller;
}

void Runtime::Post(std::function<void()> task, bool wake) {
  Core::Sleeper* woken = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    core_->tasks.push_back(std::move(task));
    if (wake && !core_->asleep.empty()) {
      woken = core_->asleep.back();
      core_->asleep.pop_back();
      woken->woken = true;
    }
  }
  if (woken)
    woken->wake.notify_one();
}

}  // namespace tessel::transport::channel
