// The records of one read share one block of memory: each still lives exactly as long as its own
// holders, and a record kept after the rest of its message is gone stays valid and unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WireTestSupport.hpp"
#include "client/service/wire/OperationCodec.hpp"
#include "transport/serialization/RecordArena.hpp"

namespace tessel::service::wire {
namespace {

namespace ws = api::APIServiceReference;
using transport::serialization::RecordArena;
using test::wire::RoundTrip;
using test::wire::WriteXml;

// Counts its live objects; each carries a value to check after its neighbours are gone.
struct Counted {
  static inline std::atomic<int> alive{0};  // dropped on several threads at once
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    --alive;
    value = -1;
  }
  int value;
  std::shared_ptr<Counted> next;  // objects of one block may hold each other
};

TEST(RecordArena, EachObjectLivesAsLongAsItsHoldersAndNoLonger) {
  std::shared_ptr<Counted> kept;
  {
    RecordArena arena;
    auto a = arena.Make<Counted>(1);
    auto b = arena.Make<Counted>(2);
    a->next = b;  // a holds b: no cycle keeps the block, as each has its own count
    auto c = arena.Make<Counted>(3);
    EXPECT_EQ(Counted::alive.load(), 3);
    c.reset();
    EXPECT_EQ(Counted::alive.load(), 2) << "a dropped object is destroyed at once";
    kept = a->next;
    a.reset();
    b.reset();
    EXPECT_EQ(Counted::alive.load(), 1);
  }
  // The arena is gone and new blocks reuse the memory around; the kept object is untouched.
  for (int i = 0; i < 50; ++i) {
    RecordArena other;
    for (int j = 0; j < 20; ++j)
      (void)other.Make<Counted>(100 + j);
  }
  ASSERT_EQ(Counted::alive, 1);
  EXPECT_EQ(kept->value, 2);
  kept.reset();
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(RecordArena, ObjectsOfOneBlockMayBeDroppedOnOtherThreads) {
  std::vector<std::shared_ptr<Counted>> made;
  {
    RecordArena arena;
    for (int i = 0; i < 200; ++i)  // several blocks
      made.push_back(arena.Make<Counted>(i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::shared_ptr<Counted>> share;
    for (std::size_t i = static_cast<std::size_t>(t); i < made.size(); i += 4)
      share.push_back(made[i]);
    threads.emplace_back([share = std::move(share)]() mutable {
      for (auto& p : share)
        p.reset();
    });
  }
  made.clear();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(RecordArena, AWeightKeptFromAReadOutlivesItsRecordAndLaterReads) {
  const auto* op = contracts::FindOperation(contracts::ServiceKind::Weighing, "GetScaleWeight");
  ASSERT_NE(op, nullptr);
  const auto reply = [&](const std::string& gross) {
    soap::MessageHeaders h;
    h.action = op->ReplyAction();
    h.relatesTo = binxml::GuidBytes{1, 2, 3};
    const std::string body =
        "<GetScaleWeightResponse xmlns='http://tempuri.org/'><GetScaleWeightResult "
        "xmlns:m='" +
        std::string(api::kModelNamespace) +
        "'><m:GrossWeight><m:Digitals>2</m:Digitals><m:WeightValue>" + gross +
        "</m:WeightValue></m:GrossWeight><m:NetWeight><m:WeightValue>1.5</m:WeightValue>"
        "</m:NetWeight><m:WeightStable>true</m:WeightStable></GetScaleWeightResult>"
        "</GetScaleWeightResponse>";
    return RoundTrip(h, [body](binxml::Writer& w) { WriteXml(w, body); });
  };
  std::shared_ptr<ws::Weight> gross;
  {
    auto data = ReadReply<std::shared_ptr<ws::ScaleWeightData>>(*op, reply("12.25"));
    ASSERT_NE(data, nullptr);
    gross = data->GrossWeight();
  }
  std::vector<std::shared_ptr<ws::ScaleWeightData>> later;
  for (int i = 0; i < 20; ++i)
    later.push_back(ReadReply<std::shared_ptr<ws::ScaleWeightData>>(*op, reply("99.5")));
  later.clear();
  ASSERT_NE(gross, nullptr);
  EXPECT_EQ(gross->WeightValue(), 12.25);
  EXPECT_EQ(gross->Digitals(), 2);
  gross->SetWeightValue(3.0);  // still the application's own object
  EXPECT_EQ(gross->WeightValue(), 3.0);
}

}  // namespace
}  // namespace tessel::service::wire
