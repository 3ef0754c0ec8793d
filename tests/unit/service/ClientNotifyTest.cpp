// The callback dispatcher: one event per callback with the right argument
// object, nothing built without subscribers, subscription order, failing
// subscribers, and callbacks that run at the same time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessel/client/ClientNotify.hpp"

// Counts the allocations of the calling thread, to show that a callback
// without subscribers makes no argument object. ThreadSanitizer's runtime
// defines the allocation functions itself, so there the count is not kept.
#if defined(__SANITIZE_THREAD__)
#define TESSEL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The check is nested because a compiler without __has_feature could not parse its use in the same
// condition that asks whether it exists.
#define TESSEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef TESSEL_COUNTS_ALLOCATIONS
// At 0 the operators below are left out and the counter stays at zero, so the allocation test has
// to skip itself.
#define TESSEL_COUNTS_ALLOCATIONS 1
#endif

namespace {
// One counter per thread needs no locking and keeps other threads out of a measurement. The test
// framework allocates too, so only differences between two readings mean anything.
thread_local std::size_t tAllocations = 0;
}  // namespace

#if TESSEL_COUNTS_ALLOCATIONS
// Kept out of line, so that the compiler sees no free() of what new returned.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++tAllocations;
  // malloc may return null for zero bytes, which would look like exhausted memory here, so at
  // least one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  // The ordinary operator new must not return null; callers rely on the exception.
  throw std::bad_alloc();
}
// Memory now comes from malloc, so it must go back through free, which also accepts the null
// pointer that delete allows.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may pick this form when it knows the object's size, so it has to release memory in
// the same way.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace tessel::test {
namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace Events = api::Events;
namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;
using api::ClientNotify;

// The values the callbacks are made with, built before any measurement.
struct Inputs {
  // Left empty on purpose: the rows check that this very object arrives, and its size prints as 0.
  std::shared_ptr<W::WeightDataMap> weights = std::make_shared<W::WeightDataMap>();
  std::shared_ptr<W::Weight> tare = std::make_shared<W::Weight>();
  std::shared_ptr<W::WeightWindow> window = std::make_shared<W::WeightWindow>();
  std::shared_ptr<W::IOStatusMap> io = std::make_shared<W::IOStatusMap>();
  std::shared_ptr<W::AnalogOutputSetting> analog = std::make_shared<W::AnalogOutputSetting>();
  std::shared_ptr<W::PLCSetting> plc = std::make_shared<W::PLCSetting>();
  // Short enough for the small-string buffer of the common standard libraries, so a copy made on
  // the way to the callback does not disturb the allocation count.
  api::OptionalString source = std::string("other-client");
};

// One row per callback: how to call it, how to subscribe to its event, and
// what the subscriber must see ("" for the event's name alone).
struct CallbackRow {
  std::string event;
  std::function<void(ClientNotify&, const Inputs&)> call;
  // The handler writes what it saw into the string passed here, so that string has to outlive the
  // subscription.
  std::function<Events::Subscription(ClientNotify&, const Inputs&, std::string&)> subscribe;
  std::string expected;
};

// Callers name Args explicitly, since it cannot be deduced from a lambda that is still to be
// converted to std::function.
template <class Args>
Events::Subscription Watch(ClientNotify::NotifyEvent<Args>& event, ClientNotify& notify,
                           std::function<std::string(const Args&)> describe, std::string& out) {
  // The dispatcher and the output string are captured by reference and must outlive the returned
  // token; the describing function is copied.
  return event.Subscribe(
      [&notify, &out, describe](ClientNotify& sender, const std::shared_ptr<const Args>& e) {
        EXPECT_EQ(&sender, &notify);
        // A null argument object becomes a text that no row expects, so it fails the comparison
        // instead of crashing the test.
        out = e ? describe(*e) : "no argument";
      });
}

std::vector<CallbackRow> Rows() {
  using N = ClientNotify;
  // Compares addresses, not contents: "same" means that the callback's object was passed on,
  // "other" that the subscriber got a different one.
  auto same = [](const void* a, const void* b) { return std::string(a == b ? "same" : "other"); };
  return {
      {"ServerStopping", [](N& n, const Inputs& in) { n.DoServerStopping(in.source); },
       [](N& n, const Inputs&, std::string& out) {
         // The fallback text keeps an absent ID apart from one that is present but empty.
         return Watch<Events::ClientIDEventArgs>(
             n.ServerStopping, n,
             [](const auto& e) { return e.SoureClientID().value_or("<absent>"); }, out);
       },
       "other-client"},
      {"OperatorCancelShutDown",
       [](N& n, const Inputs& in) { n.DoOperatorCancelShutDown(in.source, true); },
       [](N& n, const Inputs&, std::string& out) {
         return Watch<Events::ShutdownResponseEventArgs>(
             n.OperatorCancelShutDown, n,
             [](const auto& e) {
               return e.SourceClientID().value_or("<absent>") + " " +
                      (e.CancelShutDown() ? "cancel" : "go");
             },
             out);
       },
       "other-client cancel"},
      {"WeighingDataReceived", [](N& n, const Inputs& in) { n.DoWeighingDataReceived(in.weights); },
       [same](N& n, const Inputs& in, std::string& out) {
         // The inputs are captured by reference because the comparison needs the original map's
         // address when the event is raised.
         return Watch<Events::TerminalWeightDataEventArgs>(
             n.WeighingDataReceived, n,
             [&in, same](const auto& e) {
               return same(e.WeightList().get(), in.weights.get()) + " " +
                      std::to_string(e.WeightList()->size());
             },
             out);
       },
       "same 0"},
      {"CurrentScaleSwitched",
       [](N& n, const Inputs& in) { n.DoCurrentScaleSwitched(in.source, 1, 2); },
       [](N& n, const Inputs&, std::string& out) {
         return Watch<Events::ScaleSwitchedEventArgs>(
             n.CurrentScaleSwitched, n,
             [](const auto& e) {
               // Different numbers make the order visible: swapped arguments would give "2->1".
               return std::to_string(e.OldScaleNo()) + "->" + std::to_string(e.NewScaleNo());
             },
             out);
       },
       "1->2"},
      {"ScaleWeighingModeChanged",
       [](N& n, const Inputs& in) {
         n.DoScaleWeighingModeChanged(in.source, 3, W::enumScaleWeighingMode::NET_MODE, in.tare);
       },
       [same](N& n, const Inputs& in, std::string& out) {
         return Watch<Events::ScaleWeighingModeEventArgs>(
             n.ScaleWeighingModeChanged, n,
             [&in, same](const auto& e) {
               // For scale 3 this gives "3 NET_MODE same", so one string covers the number, the
               // mode and the identity of the tare weight.
               return std::to_string(e.ScaleNo()) + " " + api::ToString(e.WeighingMode()) + " " +
                      same(e.TareWeight().get(), in.tare.get());
             },
             out);
       },
       "3 NET_MODE same"},
      {"ScaleZeroed", [](N& n, const Inputs& in) { n.DoScaleZeroed(in.source, 4); },
       [](N& n, const Inputs&, std::string& out) {
         return Watch<Events::ScaleNoEventArgs>(
             n.ScaleZeroed, n, [](const auto& e) { return std::to_string(e.ScaleNo()); }, out);
       },
       "4"},
      {"ScaleUnitChanged",
       [](N& n, const Inputs& in) { n.DoScaleUnitChanged(in.source, 5, W::enumWeightUnit::grams); },
       [](N& n, const Inputs&, std::string& out) {
         return Watch<Events::ScaleUnitChangedEventArgs>(
             n.ScaleUnitChanged, n,
             [](const auto& e) {
               return std::to_string(e.ScaleNo()) + " " + api::ToString(e.Unit());
             },
             out);
       },
       "5 grams"},
      {"ScaleSecondaryUnitChanged",
       [](N& n, const Inputs& in) {
         n.DoScaleSecondaryUnitChanged(in.source, 6, W::enumWeightUnit::pounds);
       },
       [](N& n, const Inputs&, std::string& out) {
         // Uses the same argument type as ScaleUnitChanged, so the compiler would not notice if
         // the two events were mixed up. Scale 6 with pounds, against 5 with grams, makes it
         // visible.
         return Watch<Events::ScaleUnitChangedEventArgs>(
             n.ScaleSecondaryUnitChanged, n,
             [](const auto& e) {
               return std::to_string(e.ScaleNo()) + " " + api::ToString(e.Unit());
             },
             out);
       },
       "6 pounds"},
      {"SetupUIStatusChanged",
       [](N& n, const Inputs& in) { n.DoSetupUIStatusChanged(in.source, true); },
       [](N& n, const Inputs&, std::string& out) {
         return Watch<Events::SetupUIStatusEventArgs>(
             n.SetupUIStatusChanged, n,
             [](const auto& e) { return std::string(e.Status() ? "shown" : "hidden"); }, out);
       },
       "shown"},
      {"WeightWindowChanged",
       [](N& n, const Inputs& in) { n.DoWeightWindowChanged(in.source, in.window); },
       [same](N& n, const Inputs& in, std::string& out) {
         return Watch<Events::WeightWindowStatusEventArgs>(
             n.WeightWindowChanged, n,
             [&in, same](const auto& e) {
               return same(e.WeightWindowStatus().get(), in.window.get());
             },
             out);
       },
       "same"},
      {"NewIOStatusReached",
       [](N& n, const Inputs& in) { n.DoNewIOStatusReached(in.source, in.io); },
       [same](N& n, const Inputs& in, std::string& out) {
         return Watch<Events::IOStatusEventArgs>(
             n.NewIOStatusReached, n,
             [&in, same](const auto& e) {
               // converted into a new map of the IO-service types
               return same(e.IOStatuses().get(), in.io.get()) + " " +
                      std::to_string(e.IOStatuses()->size());
             },
             out);
       },
       "other 0"},
      {"AnalogOutputSettingChanged",
       [](N& n, const Inputs& in) { n.DoAnalogOutputSettingChanged(in.analog); },
       [same](N& n, const Inputs& in, std::string& out) {
         // The subscriber has to receive an object other than the callback's, so the expected text
         // is "other".
         return Watch<Events::AnalogOutputSettingEventArgs>(
             n.AnalogOutputSettingChanged, n,
             [&in, same](const auto& e) { return same(e.Setting().get(), in.analog.get()); }, out);
       },
       "other"},
      {"PLCSettingChanged", [](N& n, const Inputs& in) { n.DoPLCSettingChanged(in.plc); },
       [same](N& n, const Inputs& in, std::string& out) {
         return Watch<Events::PLCSettingEventArgs>(
             n.PLCSettingChanged, n,
             [&in, same](const auto& e) { return same(e.Setting().get(), in.plc.get()); }, out);
       },
       "other"},
  };
}

TEST(ClientNotify, EachCallbackRaisesItsOwnEventWithItsValues) {
  const Inputs in;
  const auto rows = Rows();
  // A new callback needs a row in the table and a new count here; a row lost by accident stops the
  // test.
  ASSERT_EQ(rows.size(), 13u);
  for (const auto& row : rows) {
    // A new dispatcher for each row keeps the subscriptions of earlier rows out of this one.
    ClientNotify notify;
    // Every event records its name, so that a callback raising the wrong
    // event, or two, shows.
    std::vector<std::string> outs(rows.size());
    // Declared after the strings so that the subscriptions go first. The handlers hold references
    // to the elements, which is why the vector of strings gets its full size at once and must not
    // grow.
    std::vector<Events::Subscription> tokens;
    for (std::size_t i = 0; i < rows.size(); ++i)
      tokens.push_back(rows[i].subscribe(notify, in, outs[i]));
    // For the ScaleZeroed row, its own entry becomes "4" and the other twelve entries must stay
    // untouched.
    row.call(notify, in);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].event == row.event) {
        EXPECT_EQ(outs[i], row.expected) << row.event;
      } else {
        EXPECT_EQ(outs[i], "") << row.event << " raised " << rows[i].event;
      }
    }
  }
}

TEST(ClientNotify, CallbackWithoutSubscribersMakesNoArgumentObject) {
  // Without the counting operators the check for more than zero allocations further down could not
  // succeed.
  if (!TESSEL_COUNTS_ALLOCATIONS)
    GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  const Inputs in;
  // The table is built before the first reading, so its own strings and functions are not counted.
  for (const auto& row : Rows()) {
    ClientNotify notify;
    // Read right before the call, so that the difference covers the callback and nothing else.
    const std::size_t before = tAllocations;
    row.call(notify, in);
    EXPECT_EQ(tAllocations - before, 0u) << row.event;

    std::string out;
    auto token = row.subscribe(notify, in, out);
    // Read again after subscribing, which may allocate itself. The rise expected next proves that
    // the counter works; without it, the zero above could come from a counter that never moves.
    const std::size_t withSubscriber = tAllocations;
    row.call(notify, in);
    EXPECT_GT(tAllocations - withSubscriber, 0u) << row.event;
    EXPECT_EQ(out, row.expected) << row.event;
  }
}

TEST(ClientNotify, AbsentValuesArePassedOn) {
  ClientNotify notify;
  // This value and the two maps below start out present, so a handler that never ran would leave
  // them set and fail the test.
  api::OptionalString seen = "unset";
  std::shared_ptr<const W::WeightDataMap> weights = std::make_shared<W::WeightDataMap>();
  std::shared_ptr<const IO::IOStatusMap> io = std::make_shared<IO::IOStatusMap>();
  auto t1 = notify.ServerStopping.Subscribe(
      [&](ClientNotify&, const auto& e) { seen = e->SoureClientID(); });
  auto t2 = notify.WeighingDataReceived.Subscribe(
      [&](ClientNotify&, const auto& e) { weights = e->WeightList(); });
  auto t3 = notify.NewIOStatusReached.Subscribe(
      [&](ClientNotify&, const auto& e) { io = e->IOStatuses(); });
  notify.DoServerStopping(std::nullopt);
  notify.DoWeighingDataReceived(nullptr);
  // The map is converted for this event, and a null one has to arrive as null, not as an empty
  // map.
  notify.DoNewIOStatusReached(std::nullopt, nullptr);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(weights, nullptr);
  EXPECT_EQ(io, nullptr);
}

TEST(ClientNotify, SubscribersRunInOrderAndAFailingOneStopsTheLaterOnes) {
  ClientNotify notify;
  std::vector<int> calls;
  auto t1 = notify.ScaleZeroed.Subscribe([&](ClientNotify&, const auto&) { calls.push_back(1); });
  auto t2 = notify.ScaleZeroed.Subscribe([&](ClientNotify&, const auto&) { calls.push_back(2); });
  notify.DoScaleZeroed(std::nullopt, 1);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  calls.clear();
  // Joins the two handlers from above, which are still subscribed, so the expected order starts
  // with 1 and 2 again.
  auto t3 = notify.ScaleZeroed.Subscribe([&](ClientNotify&, const auto&) {
    calls.push_back(3);
    throw std::runtime_error("subscriber failed");
  });
  auto t4 = notify.ScaleZeroed.Subscribe([&](ClientNotify&, const auto&) { calls.push_back(4); });
  // The exception passes through the dispatcher to whoever made the callback. Handler 4 was added
  // after the failing one, so it is not reached.
  EXPECT_THROW(notify.DoScaleZeroed(std::nullopt, 1), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST(ClientNotify, TwoCallbacksAtOnceRunAtOnce) {
  ClientNotify notify;
  std::mutex mutex;
  std::condition_variable cv;
  // Both variables are changed only under the mutex and read after the threads have been joined.
  int inside = 0;
  bool bothInside = true;
  // Each subscriber waits until the other callback is inside too; a
  // dispatcher that serialized its callbacks would make the first wait out.
  auto token = notify.ScaleZeroed.Subscribe([&](ClientNotify&, const auto&) {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second handler in. If callbacks ran one after the
    // other, the first would wait ten seconds with the count at 1 and clear the flag; with both
    // inside, the wait ends at once.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; }))
      bothInside = false;
  });
  std::thread a([&] { notify.DoScaleZeroed(std::nullopt, 1); });
  std::thread b([&] { notify.DoScaleZeroed(std::nullopt, 2); });
  a.join();
  b.join();
  // The flag is the real proof. The count reaches 2 even when the callbacks run one after the
  // other, so it only shows that both handlers ran.
  EXPECT_TRUE(bothInside);
  EXPECT_EQ(inside, 2);
}

}  // namespace
}  // namespace tessel::test
