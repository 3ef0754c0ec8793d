#include "transport/channel/Runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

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
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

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

  void RunWorker() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !tasks.empty(); });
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
    threads_.emplace_back([core = core_] {
      ++liveThreads;
      NameThisThread("tessel-worker");
      core->RunWorker();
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
  core_->wake.notify_all();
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
  {
    std::lock_guard lock(core_->mutex);
    core_->tasks.push_back(std::move(task));
  }
  if (wake)
    core_->wake.notify_one();
}

}  // namespace tessel::transport::channel
