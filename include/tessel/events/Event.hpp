#pragma once
// The one event mechanism of the library.
//
// An Event<Sender, Args> holds an ordered list of handlers. Subscribe returns a
// Subscription token; dropping or resetting the token removes the handler.
// Raising takes one snapshot of the list and calls the handlers in the order
// of subscription, without holding any lock, so a handler may subscribe,
// unsubscribe or call back into the library. An exception thrown by a handler
// propagates out of Raise and the later handlers are not called.
//
// Thread safety: Subscribe, Reset and Raise may be called from any thread at
// the same time. A handler removed while an event is being raised may still
// receive that one event.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Korvax::Tessel::APIClient::Events {

// The plain, empty base of every event-argument class.
class EventArgs {
 public:
  EventArgs() = default;
  EventArgs(const EventArgs&) = default;
  EventArgs& operator=(const EventArgs&) = default;
  virtual ~EventArgs() = default;
};

namespace detail {
class EventStateBase {
 public:
  EventStateBase() = default;
  EventStateBase(const EventStateBase&) = delete;
  EventStateBase& operator=(const EventStateBase&) = delete;
  virtual ~EventStateBase() = default;
  virtual void Remove(std::uint64_t id) noexcept = 0;
};
}  // namespace detail

// A subscription to one event. Move-only; destroying or resetting it
// unsubscribes. A default-constructed token subscribes to nothing.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::EventStateBase> state, std::uint64_t id) noexcept
      : state_(std::move(state)), id_(id) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Subscription() { Reset(); }

  // Removes the handler; harmless when already removed or when the event is gone.
  void Reset() noexcept {
    if (id_ != 0) {
      if (auto state = state_.lock())
        state->Remove(id_);
    }
    state_.reset();
    id_ = 0;
  }
  // Keeps the handler subscribed for the life of the event, dropping the token.
  void Release() noexcept {
    state_.reset();
    id_ = 0;
  }
  [[nodiscard]] bool Active() const noexcept { return id_ != 0 && !state_.expired(); }

 private:
  std::weak_ptr<detail::EventStateBase> state_;
  std::uint64_t id_ = 0;
};

template <class Sender, class Args>
class Event {
 public:
  using ArgsPtr = std::shared_ptr<const Args>;
  // A handler receives the raising object and the argument object. The
  // argument object may be kept; the sender reference is valid for the call.
  using Handler = std::function<void(Sender& sender, const ArgsPtr& e)>;

  // Allocates nothing: the subscriber list is made by the first Subscribe, so
  // the many objects whose events nobody follows (every received record has
  // one) cost no more than a pointer.
  Event() noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() = default;

  // thread-safe. An empty handler subscribes nothing and returns an empty token.
  Subscription Subscribe(Handler handler) {
    if (!handler)
      return {};
    State& state = MadeState();
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(state.mutex);
    auto next = std::make_shared<List>();
    if (state.list) {
      next->reserve(state.list->size() + 1);
      next->assign(state.list->begin(), state.list->end());
    }
    const std::uint64_t id = ++state.lastId;
    next->push_back(Entry{id, std::move(shared)});
    state.list = std::move(next);
    return Subscription(state.weak_from_this(), id);
  }

  // thread-safe
  [[nodiscard]] bool HasSubscribers() const { return SubscriberCount() != 0; }
  // thread-safe
  [[nodiscard]] std::size_t SubscriberCount() const {
    const auto list = Snapshot();
    return list ? list->size() : 0;
  }

  // Removes every handler (their tokens become inactive). thread-safe
  void Clear() {
    if (State* state = state_.load(std::memory_order_acquire)) {
      std::shared_ptr<const List> dropped;  // released after the lock
      std::lock_guard lock(state->mutex);
      dropped = std::exchange(state->list, nullptr);
    }
  }

  // Calls every handler of one snapshot, in subscription order.
  void Raise(Sender& sender, const ArgsPtr& e) const {
    if (const auto list = Snapshot()) {
      for (const auto& entry : *list)
        (*entry.handler)(sender, e);
    }
  }

  // As Raise, but builds the argument object only when there is a handler.
  template <class MakeArgs>
  void RaiseWith(Sender& sender, MakeArgs&& makeArgs) const {
    const auto list = Snapshot();
    if (!list)
      return;
    const ArgsPtr e = std::forward<MakeArgs>(makeArgs)();
    for (const auto& entry : *list)
      (*entry.handler)(sender, e);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const Handler> handler;
  };
  using List = std::vector<Entry>;

  // The subscriber list, shared with the tokens (weakly), so that a token
  // outliving the event finds it gone. A list is never changed once
  // published: a change publishes a new one. No subscriber is a null list.
  struct State final : detail::EventStateBase, std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::shared_ptr<const List> list;
    std::uint64_t lastId = 0;

    void Remove(std::uint64_t id) noexcept override {
      std::shared_ptr<const List> dropped;  // released after the lock
      try {
        std::lock_guard lock(mutex);
        if (!list || std::none_of(list->begin(), list->end(),
                                  [id](const Entry& entry) { return entry.id == id; }))
          return;
        std::shared_ptr<List> next;
        if (list->size() > 1) {
          next = std::make_shared<List>();
          next->reserve(list->size() - 1);
          for (const auto& entry : *list)
            if (entry.id != id)
              next->push_back(entry);
        }
        dropped = std::exchange(list, std::move(next));
      } catch (...) {
        // Out of memory while copying the list: the handler stays; nothing else breaks.
      }
    }
  };

  // The state, made at the first call. Threads that race to make it agree
  // on the first one published; the others drop theirs.
  State& MadeState() {
    if (State* state = state_.load(std::memory_order_acquire))
      return *state;
    auto made = std::make_shared<State>();
    State* expected = nullptr;
    if (!state_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
      return *expected;
    // Only this thread writes owner_, once; only the destructor reads it again.
    owner_ = std::move(made);
    return *owner_;
  }

  std::shared_ptr<const List> Snapshot() const {
    State* state = state_.load(std::memory_order_acquire);
    if (!state)
      return nullptr;
    std::lock_guard lock(state->mutex);
    return state->list;
  }

  std::atomic<State*> state_{nullptr};
  std::shared_ptr<State> owner_;  // keeps *state_ alive for the life of the event
};

}  // namespace Korvax::Tessel::APIClient::Events
