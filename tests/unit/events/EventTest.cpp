// The event template: order, tokens, lazily built arguments, changes of the
// subscriber list during a raise, failing handlers, and concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessel/events/Event.hpp"

namespace tessel::test {
namespace {

namespace Events = ::Korvax::Tessel::APIClient::Events;

// Sender type of the test events. Handlers receive it by reference, so a test can compare
// addresses to see that the very object given to Raise arrives.
struct Source {
  int id = 0;
};

// The argument object reaches handlers as a pointer to const, so one handler cannot change what
// the next one sees.
struct Args : Events::EventArgs {
  explicit Args(int v) : value(v) {}
  int value;
};

using TestEvent = Events::Event<Source, Args>;
using ArgsPtr = TestEvent::ArgsPtr;

TEST(Event, CallsHandlersInSubscriptionOrderWithSenderAndOneArgumentObject) {
  TestEvent event;
  Source source{7};
  std::vector<int> calls;
  std::vector<const Args*> seen;
  std::vector<Events::Subscription> tokens;
  for (int i = 0; i < 5; ++i) {
    // The token has to be stored: a discarded one would unsubscribe at the end of the statement.
    // `i` is captured by value because the loop is over by the time the event is raised.
    tokens.push_back(event.Subscribe([&, i](Source& sender, const ArgsPtr& e) {
      EXPECT_EQ(&sender, &source);
      calls.push_back(i);
      seen.push_back(e.get());
    }));
  }
  const auto args = std::make_shared<const Args>(1);
  event.Raise(source, args);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
  // Five equal pointers mean that each handler got the caller's own object and not a copy.
  EXPECT_EQ(seen, std::vector<const Args*>(5, args.get()));
}

TEST(Event, TokenUnsubscribesWhenResetMovedOverOrDestroyed) {
  TestEvent event;
  Source source;
  int a = 0;
  int b = 0;
  int c = 0;
  auto tokenA = event.Subscribe([&](Source&, const ArgsPtr&) { ++a; });
  auto tokenB = event.Subscribe([&](Source&, const ArgsPtr&) { ++b; });
  {
    // The inner scope ends the token's life and with it the subscription, so the count falls from
    // three to two.
    auto tokenC = event.Subscribe([&](Source&, const ArgsPtr&) { ++c; });
    EXPECT_TRUE(tokenC.Active());
  }
  EXPECT_EQ(event.SubscriberCount(), 2u);

  tokenA.Reset();
  EXPECT_FALSE(tokenA.Active());
  tokenA.Reset();  // harmless twice
  // The move hands the subscription over without dropping or doubling it, which is why the raise
  // below calls this handler exactly once.
  Events::Subscription moved = std::move(tokenB);
  EXPECT_FALSE(tokenB.Active());  // NOLINT(bugprone-use-after-move): the moved-from token is empty
  EXPECT_TRUE(moved.Active());
  event.Raise(source, std::make_shared<const Args>(0));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);

  // Assigning over a token drops its own subscription first.
  moved = event.Subscribe([&](Source&, const ArgsPtr&) { ++c; });
  // `b` stays at 1 because the assignment removed its handler. `c` goes from 0 to 1 through the
  // new one, as the handler of `tokenC` left with its scope.
  event.Raise(source, std::make_shared<const Args>(0));
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(event.SubscriberCount(), 1u);
}

TEST(Event, EmptyHandlersAndTokensOutlivingTheEventAreHarmless) {
  Events::Subscription token;
  EXPECT_FALSE(token.Active());
  {
    TestEvent event;
    // An empty handler is refused instead of stored: the token comes back inactive and the list
    // stays empty, so no raise can run into it.
    EXPECT_FALSE(event.Subscribe(TestEvent::Handler{}).Active());
    EXPECT_FALSE(event.HasSubscribers());
    token = event.Subscribe([](Source&, const ArgsPtr&) {});
    EXPECT_TRUE(token.Active());
  }
  // The event is destroyed by now. The token has to notice this by itself, and neither Active nor
  // Reset may reach into the dead event.
  EXPECT_FALSE(token.Active());
  token.Reset();
}

TEST(Event, ReleasedTokenKeepsTheHandlerUntilClear) {
  TestEvent event;
  Source source;
  int calls = 0;
  // Release cuts the tie between token and subscription, so the destruction of this temporary does
  // not unsubscribe. Nobody holds a token afterwards, and the test removes the handler with Clear.
  event.Subscribe([&](Source&, const ArgsPtr&) { ++calls; }).Release();
  event.Raise(source, std::make_shared<const Args>(0));
  EXPECT_EQ(calls, 1);
  event.Clear();
  event.Raise(source, std::make_shared<const Args>(0));
  EXPECT_EQ(calls, 1);
}

TEST(Event, RaiseWithBuildsTheArgumentOnlyForSubscribersAndOnlyOnce) {
  TestEvent event;
  Source source;
  int built = 0;
  // Counting the calls of the factory shows whether RaiseWith built an argument at all, and how
  // often.
  auto make = [&] {
    ++built;
    return std::make_shared<const Args>(42);
  };
  event.RaiseWith(source, make);
  EXPECT_EQ(built, 0);

  std::vector<int> values;
  auto t1 = event.Subscribe([&](Source&, const ArgsPtr& e) { values.push_back(e->value); });
  auto t2 = event.Subscribe([&](Source&, const ArgsPtr& e) { values.push_back(e->value); });
  event.RaiseWith(source, make);
  EXPECT_EQ(built, 1);
  // Two handlers, one build: both read 42 from the same argument.
  EXPECT_EQ(values, (std::vector<int>{42, 42}));

  t1.Reset();
  t2.Reset();
  event.RaiseWith(source, make);
  EXPECT_EQ(built, 1);
}

TEST(Event, ChangesDuringARaiseTakeEffectFromTheNextRaise) {
  TestEvent event;
  Source source;
  std::vector<std::string> calls;
  // The tokens are declared before any handler exists because the first handler captures them by
  // reference and resets them from inside the raise.
  Events::Subscription first;
  Events::Subscription second;
  Events::Subscription third;
  Events::Subscription added;
  first = event.Subscribe([&](Source&, const ArgsPtr&) {
    calls.push_back("first");
    // The handler drops its own subscription while it runs and goes on to use its captures. The
    // raise must therefore keep the callable alive until it returns.
    first.Reset();  // itself
    third.Reset();  // a later one: it still receives this raise
    if (!added.Active())
      added = event.Subscribe([&](Source&, const ArgsPtr&) { calls.push_back("added"); });
  });
  second = event.Subscribe([&](Source&, const ArgsPtr&) { calls.push_back("second"); });
  third = event.Subscribe([&](Source&, const ArgsPtr&) { calls.push_back("third"); });

  event.Raise(source, std::make_shared<const Args>(0));
  // A raise works on the list as it stood when it began: "third" is still called although its
  // token was reset, and "added" is not called yet.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
  calls.clear();
  event.Raise(source, std::make_shared<const Args>(0));
  // Now the changes show: "first" and "third" are gone, and "added" comes last because it
  // subscribed last.
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "added"}));
}

TEST(Event, HandlerMayRaiseTheSameEventAgain) {
  TestEvent event;
  Source source;
  int depth = 0;
  // Each call raises again with the value less one, so a start of 3 gives calls with 3, 2, 1 and
  // 0, four in all. Raise must not hold a non-recursive lock while it runs handlers, or the nested
  // raise would deadlock.
  auto token = event.Subscribe([&](Source& sender, const ArgsPtr& e) {
    ++depth;
    if (e->value > 0)
      event.Raise(sender, std::make_shared<const Args>(e->value - 1));
  });
  event.Raise(source, std::make_shared<const Args>(3));
  EXPECT_EQ(depth, 4);
}

TEST(Event, ThrowingHandlerStopsTheLaterOnesAndPropagates) {
  TestEvent event;
  Source source;
  std::vector<int> calls;
  auto t1 = event.Subscribe([&](Source&, const ArgsPtr&) { calls.push_back(1); });
  auto t2 = event.Subscribe([&](Source&, const ArgsPtr&) {
    calls.push_back(2);
    throw std::runtime_error("handler failed");
  });
  auto t3 = event.Subscribe([&](Source&, const ArgsPtr&) { calls.push_back(3); });
  // The exception leaves Raise unchanged. The handler before the failing one has run, the one
  // after it is not reached.
  EXPECT_THROW(event.Raise(source, std::make_shared<const Args>(0)), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // The list is intact: the next raise reaches the failing handler again.
  calls.clear();
  // RaiseWith treats a failing handler the same way as Raise.
  EXPECT_THROW(event.RaiseWith(source, [] { return std::make_shared<const Args>(0); }),
               std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Event, AnEventNobodyFollowedAndOneWhoseLastSubscriberLeftBehaveAlike) {
  TestEvent event;
  Source source;
  int built = 0;
  const auto make = [&] {
    ++built;
    return std::make_shared<const Args>(0);
  };
  // With no subscription ever made, Clear and both ways of raising do nothing, and the factory is
  // not called.
  event.Clear();
  event.Raise(source, std::make_shared<const Args>(0));
  event.RaiseWith(source, make);
  EXPECT_FALSE(event.HasSubscribers());
  EXPECT_EQ(event.SubscriberCount(), 0u);

  int calls = 0;
  auto token = event.Subscribe([&](Source&, const ArgsPtr&) { ++calls; });
  // The list is empty again, but this time after use. RaiseWith must still skip the factory, so
  // `built` stays 0.
  token.Reset();
  event.RaiseWith(source, make);
  EXPECT_FALSE(event.HasSubscribers());
  EXPECT_EQ(built, 0);

  // The event remains usable after its last subscriber left: one handler call and one build
  // follow.
  token = event.Subscribe([&](Source&, const ArgsPtr&) { ++calls; });
  event.RaiseWith(source, make);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(built, 1);
}

TEST(Event, FirstSubscribersRacingOnAFreshEventAllLandInOneList) {
  constexpr int kThreads = 8;
  // The race for the first subscription happens once per event, so each round starts with a new
  // one.
  for (int round = 0; round < 20; ++round) {
    TestEvent event;
    Source source;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    // The vector has its full size up front and each thread writes its own element, so no lock is
    // needed. Appending from the threads would be a data race.
    std::vector<Events::Subscription> tokens(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The threads wait for the flag so that their subscriptions overlap as closely as
        // possible, not one after another as the threads start.
        while (!go)
          std::this_thread::yield();
        tokens[static_cast<std::size_t>(t)] =
            event.Subscribe([&](Source&, const ArgsPtr&) { ++calls; });
      });
    }
    go = true;
    for (auto& thread : threads)
      thread.join();
    // Had two threads each set up a list of their own, the subscribers in one of them would be
    // lost and the count would be below 8.
    ASSERT_EQ(event.SubscriberCount(), static_cast<std::size_t>(kThreads));
    event.Raise(source, std::make_shared<const Args>(0));
    EXPECT_EQ(calls, kThreads);
    for (const auto& token : tokens)
      EXPECT_TRUE(token.Active());
  }
}

TEST(Event, SubscribeUnsubscribeAndRaiseFromManyThreads) {
  TestEvent event;
  Source source;
  std::atomic<int> permanentCalls{0};
  std::atomic<int> transientCalls{0};
  auto permanent = event.Subscribe([&](Source&, const ArgsPtr&) { ++permanentCalls; });

  constexpr int kRaisers = 2;
  constexpr int kRaises = 2000;
  constexpr int kSubscribers = 4;
  std::atomic<bool> raising{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubscribers; ++t) {
    threads.emplace_back([&] {
      while (raising) {
        // Each lap adds and removes a handler, so the list keeps changing under the raises. How
        // often these handlers run depends on timing, so that number is not checked.
        auto token = event.Subscribe([&](Source&, const ArgsPtr&) { ++transientCalls; });
        std::this_thread::yield();
        token.Reset();
      }
    });
  }
  std::vector<std::thread> raisers;
  for (int t = 0; t < kRaisers; ++t) {
    raisers.emplace_back([&] {
      for (int i = 0; i < kRaises; ++i)
        event.RaiseWith(source, [i] { return std::make_shared<const Args>(i); });
    });
  }
  // The raisers are joined before the flag is cleared, which keeps the subscribing threads busy
  // until the last raise is done.
  for (auto& r : raisers)
    r.join();
  raising = false;
  for (auto& t : threads)
    t.join();

  // The permanent handler is subscribed throughout, so it must see each raise exactly once: 2
  // threads times 2000 raises give 4000 calls.
  EXPECT_EQ(permanentCalls, kRaisers * kRaises);
  EXPECT_EQ(event.SubscriberCount(), 1u);
  permanent.Reset();
  EXPECT_FALSE(event.HasSubscribers());
}

}  // namespace
}  // namespace tessel::test
