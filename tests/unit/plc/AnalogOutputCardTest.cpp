/*
 * Tests how the analog output card keeps its cached setting in step with the server while it sends
 * requests. The fixture builds the card on a strict mock service and a client dispatcher: a
 * request ends in a mock expectation, while a push runs through the dispatcher into the card,
 * which raises its own event for the fixture to record. Tests that need pushes call GetSetting
 * first, because a new card has no dispatcher subscription and gains one in that call. The
 * parameterized suite at the end throws a table of failures into three operations and checks the
 * result, the log record and the setting left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PlcTestSupport.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"

namespace tessel::test::plc {
namespace {

using ::testing::_;
using ::testing::Return;

// The same text as the id the card is built with, so an expectation that matches on it also checks
// that the request carries the card's client id.
const OptionalString kClient = std::string("client-7");

// Differs from the default in four of five members (enabled, Current, 4.0 and 20.0; the
// application mode is off in both), so a test can tell a fetched setting from the default one.
std::shared_ptr<IO::AnalogOutputSetting> CurrentSetting() {
  auto s = std::make_shared<IO::AnalogOutputSetting>();
  s->SetIsEnabled(true);
  s->SetOutputType(IO::enumAnalogOutputType::Current);
  s->SetIsAppModeEnabled(false);
  s->SetZeroValue(4.0);
  s->SetSpanValue(20.0);
  return s;
}

// Raises the dispatcher's notification on the calling thread, and the tests read the card right
// after it without waiting. Type and span are fixed at Voltage and 10.0, so a pushed setting
// differs from CurrentSetting whatever zero the caller picks.
void PushAnalogSetting(api::ClientNotify& notify, double zero) {
  auto setting = std::make_shared<W::AnalogOutputSetting>();
  setting->SetIsEnabled(true);
  setting->SetIsAppModeEnabled(true);
  setting->SetOutputType(W::enumAnalogOutputType::Voltage);
  setting->SetZeroValue(zero);
  setting->SetSpanValue(10.0);
  notify.DoAnalogOutputSettingChanged(setting);
}

// Each test gets a fresh card with a SettingChanged handler already in place. The strict mock
// fails a test on any request it has no expectation for, so a test also shows which requests are
// not sent.
class AnalogOutputCardTest : public ::testing::Test {
 protected:
  AnalogOutputCardTest() {
    card->SetUnitTestFlag(true);
    card->SetMockAPIService(mock);
    events = card->SettingChanged.Subscribe([this](api::AnalogOutputCard& sender, const auto& e) {
      EXPECT_EQ(&sender, card.get());
      // The handler can run on several threads at once, as in PushesAndApplicationCallsAtOnce, and
      // the vector has no locking of its own.
      std::lock_guard lock(receivedMutex);
      received.push_back(e);
    });
  }

  std::size_t ReceivedCount() {
    std::lock_guard lock(receivedMutex);
    return received.size();
  }

  // WillOnce also demands that exactly one fetch is made. Afterwards the card reads 4.0 to 20.0
  // and follows pushes.
  void Configure() {
    EXPECT_CALL(*mock, GetAnalogOutputSetting(kClient)).WillOnce(Return(CurrentSetting()));
    card->GetSetting();
  }

  void ExpectDefault() const {
    EXPECT_FALSE(card->IsEnabled());
    EXPECT_EQ(card->OutputType(), IO::enumAnalogOutputType::Voltage);
    EXPECT_FALSE(card->IsAppModeEnabled());
    EXPECT_EQ(card->ZeroValue(), 0.0);
    EXPECT_EQ(card->SpanValue(), 100.0);
  }

  std::shared_ptr<MockAPIServiceIO> mock =
      std::make_shared<::testing::StrictMock<MockAPIServiceIO>>();
  std::shared_ptr<api::ClientNotify> notify = std::make_shared<api::ClientNotify>();
  std::shared_ptr<api::AnalogOutputCard> card =
      std::make_shared<api::AnalogOutputCard>("10.0.0.5", 19001, "client-7", notify);
  std::mutex receivedMutex;
  std::vector<std::shared_ptr<const api::Events::AnalogOutputSettingEventArgs>> received;
  // Declared after the mutex and the vector, so it is destroyed before them and the handler's
  // targets outlive the token.
  api::Events::Subscription events;
  LogCapture log;
};

TEST_F(AnalogOutputCardTest, BeforeGetSettingTheCardReadsTheDefaultAndSubscribesNothing) {
  ExpectDefault();
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 0u);
}

TEST_F(AnalogOutputCardTest, GetSettingCachesTheServersSettingAndFollowsPushes) {
  Configure();
  EXPECT_TRUE(card->IsEnabled());
  EXPECT_EQ(card->OutputType(), IO::enumAnalogOutputType::Current);
  EXPECT_EQ(card->ZeroValue(), 4.0);
  EXPECT_EQ(card->SpanValue(), 20.0);
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 1u);

  PushAnalogSetting(*notify, 1.0);
  EXPECT_EQ(card->ZeroValue(), 1.0);
  EXPECT_EQ(card->SpanValue(), 10.0);
  EXPECT_EQ(card->OutputType(), IO::enumAnalogOutputType::Voltage);
  // An assertion rather than an expectation, since front() on an empty vector is undefined
  // behaviour.
  ASSERT_EQ(ReceivedCount(), 1u);
  const auto& setting = received.front()->Setting();
  ASSERT_TRUE(setting);
  setting->SetSpanValue(12.5);  // the very object the card reads
  EXPECT_EQ(card->SpanValue(), 12.5);
  EXPECT_EQ(log.Count(), 0u);
}

// A failed fetch leaves the default setting, and the next push brings the
// server's.
TEST_F(AnalogOutputCardTest, AFailedFetchLeavesTheDefaultAndFollowsPushes) {
  EXPECT_CALL(*mock, GetAnalogOutputSetting(_))
      .WillOnce([](const auto&) -> std::shared_ptr<IO::AnalogOutputSetting> {
        throw TypedFault<IO::APIServiceIsUnavailableExceptionFault>();
      });
  EXPECT_FALSE(card->GetSetting());
  ExpectOneRecord(log, Level::Warning, "service is not available");
  ExpectDefault();
  // The push can only take effect if the card subscribed even though the fetch failed.
  PushAnalogSetting(*notify, 1.0);
  EXPECT_EQ(card->ZeroValue(), 1.0);
  EXPECT_EQ(ReceivedCount(), 1u);
}

// The exchange succeeded: nothing to log, the default stays, pushes follow.
TEST_F(AnalogOutputCardTest, AnAnswerWithoutASettingKeepsTheDefaultAndFollowsPushes) {
  EXPECT_CALL(*mock, GetAnalogOutputSetting(_)).WillOnce(Return(nullptr));
  // A null answer counts as success, unlike a fault: the result is true and only the cached
  // setting stays as it was.
  EXPECT_TRUE(card->GetSetting());
  EXPECT_EQ(log.Count(), 0u);
  ExpectDefault();
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 1u);
  PushAnalogSetting(*notify, 1.0);
  EXPECT_EQ(card->ZeroValue(), 1.0);
}

// The fetched zero of 4.0 stays and no event is raised, so handlers of SettingChanged are not
// called for a push that carries nothing.
TEST_F(AnalogOutputCardTest, APushWithoutASettingChangesNothing) {
  Configure();
  notify->DoAnalogOutputSettingChanged(nullptr);
  EXPECT_EQ(card->ZeroValue(), 4.0);
  EXPECT_EQ(ReceivedCount(), 0u);
}

// The request carries the mode, zero and span, so those three change in the cache, while the
// enabled state and the output type keep their fetched values.
TEST_F(AnalogOutputCardTest, CalibrateSendsUncheckedAndUpdatesThreeMembers) {
  Configure();
  const auto pushed = CurrentSetting();
  EXPECT_CALL(*mock, CalibrateAnalogOutput(kClient, true, 4.0, 20.0));
  EXPECT_TRUE(card->CalibrateAnalogOutput(true, 4.0, 20.0));
  EXPECT_TRUE(card->IsAppModeEnabled());
  EXPECT_EQ(card->ZeroValue(), 4.0);
  EXPECT_EQ(card->SpanValue(), 20.0);
  EXPECT_TRUE(card->IsEnabled());
  EXPECT_EQ(card->OutputType(), IO::enumAnalogOutputType::Current);

  // Zero above span is the server's to judge.
  EXPECT_CALL(*mock, CalibrateAnalogOutput(kClient, false, 30.0, -2.0));
  EXPECT_TRUE(card->CalibrateAnalogOutput(false, 30.0, -2.0));
  EXPECT_EQ(card->ZeroValue(), 30.0);
  EXPECT_EQ(card->SpanValue(), -2.0);
  EXPECT_EQ(log.Count(), 0u);
}

// The event hands the application the very object the card reads, so a calibration has to replace
// that object instead of writing into it. Here the card moves to 2.0 while the held object stays
// at 1.0 and 10.0.
TEST_F(AnalogOutputCardTest, CalibrateLeavesAPushedObjectTheApplicationHoldsAlone) {
  Configure();
  PushAnalogSetting(*notify, 1.0);
  const auto held = received.front()->Setting();
  EXPECT_CALL(*mock, CalibrateAnalogOutput(_, _, _, _));
  EXPECT_TRUE(card->CalibrateAnalogOutput(true, 2.0, 8.0));
  EXPECT_EQ(card->ZeroValue(), 2.0);
  EXPECT_EQ(held->ZeroValue(), 1.0);
  EXPECT_EQ(held->SpanValue(), 10.0);
}

TEST_F(AnalogOutputCardTest, SetOutputValueSendsWhateverTheSettingSays) {
  // Disabled, outside the application mode and beyond the span: the server judges.
  EXPECT_CALL(*mock, SetAnalogOutputValue(kClient, 250.0));
  EXPECT_TRUE(card->SetOutputValue(250.0));
  // Sending an output value does not touch the cached setting.
  ExpectDefault();
  EXPECT_EQ(log.Count(), 0u);
}

// Dispose ends the card's subscription to the dispatcher, but the last setting stays readable, the
// application's handler stays on SettingChanged, and requests still reach the service.
TEST_F(AnalogOutputCardTest, AfterDisposePushesChangeNothingAndRequestsStillGo) {
  Configure();
  card->Dispose();
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 0u);
  PushAnalogSetting(*notify, 1.0);
  EXPECT_EQ(card->ZeroValue(), 4.0);
  EXPECT_EQ(ReceivedCount(), 0u);
  EXPECT_EQ(card->SettingChanged.SubscriberCount(), 1u);
  EXPECT_CALL(*mock, SetAnalogOutputValue(kClient, 5.0));
  EXPECT_TRUE(card->SetOutputValue(5.0));
  // Disposing a second time is allowed.
  card->Dispose();
}

TEST_F(AnalogOutputCardTest, DestroyingTheCardUnsubscribesFromTheDispatcher) {
  Configure();
  // Releases the fixture's own handler while the card that owns the event still exists.
  events.Reset();
  card.reset();
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 0u);
  // A subscription left behind could make this push call into the destroyed card.
  PushAnalogSetting(*notify, 1.0);
}

// Pushes on several threads while an application thread calibrates and reads;
// run under ThreadSanitizer this shows the setting swap is free of data races.
TEST_F(AnalogOutputCardTest, PushesAndApplicationCallsAtOnce) {
  Configure();
  // The number of calibrations depends on timing, and is zero if stop is set before the reader's
  // first check.
  EXPECT_CALL(*mock, CalibrateAnalogOutput(_, _, _, _)).Times(::testing::AnyNumber());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      EXPECT_TRUE(card->CalibrateAnalogOutput(true, 0.5, 9.5));
      // A calibration leaves a span of 9.5 and a push leaves 10.0, so whichever came last, the
      // reading is at least 9.5.
      EXPECT_GE(card->SpanValue(), 9.5);
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        PushAnalogSetting(*notify, static_cast<double>(i));
    });
  }
  for (auto& p : pushers)
    p.join();
  // Set after the pushers have finished, so that calibrations can overlap the pushes, and before
  // the join, which would otherwise never return.
  stop = true;
  reader.join();
  // Three threads with 200 pushes each: every push raises one event, even when a calibration swaps
  // the setting in between.
  EXPECT_EQ(ReceivedCount(), 600u);
}

// One rung of the card's ladder and which operations have it.
struct AnalogRung {
  Failure failure;
  bool get, calibrate, set;
  // GoogleTest finds this overload by argument-dependent lookup and uses it to print the
  // parameter.
  friend void PrintTo(const AnalogRung& row, std::ostream* os) { PrintTo(row.failure, os); }
};

class AnalogLadderTest : public AnalogOutputCardTest,
                         public ::testing::WithParamInterface<AnalogRung> {
 protected:
  // The record a failure leaves in an operation with or without the rung: a
  // fault that the operation does not declare falls to the untyped rung.
  void ExpectRecord(bool hasRung) {
    const Failure& f = GetParam().failure;
    const bool untyped = f.name == "Untyped";
    // The untyped rung is logged as an error even where the row marks it as present; the other
    // rungs are warnings.
    if (hasRung) {
      ExpectOneRecord(log, untyped ? Level::Error : Level::Warning, f.messagePart);
    } else {
      ExpectOneRecord(log, Level::Error, "answered with a fault");
    }
    // ExpectOneRecord looks for a single record, so the log has to be empty before the next
    // operation fails.
    log.Clear();
  }
};

// The first calibration succeeds and gives the card values that differ from the default. The
// second one fails, and the card must still read 3.0, 7.0 and application mode on, not the refused
// 1.0, 2.0 and off.
TEST_P(AnalogLadderTest, EachRungLogsOnceAndYieldsTheNeutralResult) {
  const AnalogRung& rung = GetParam();
  const auto raise = rung.failure.raise;
  EXPECT_CALL(*mock, CalibrateAnalogOutput(_, _, _, _))
      .WillOnce(Return())
      .WillOnce(::testing::InvokeWithoutArgs(raise));
  ASSERT_TRUE(card->CalibrateAnalogOutput(true, 3.0, 7.0));
  EXPECT_FALSE(card->CalibrateAnalogOutput(false, 1.0, 2.0));
  ExpectRecord(rung.calibrate);
  EXPECT_TRUE(card->IsAppModeEnabled());
  EXPECT_EQ(card->ZeroValue(), 3.0);
  EXPECT_EQ(card->SpanValue(), 7.0);

  EXPECT_CALL(*mock, SetAnalogOutputValue(_, _)).WillOnce(::testing::InvokeWithoutArgs(raise));
  EXPECT_FALSE(card->SetOutputValue(5.0));
  ExpectRecord(rung.set);
  EXPECT_EQ(card->ZeroValue(), 3.0);

  // The fetch comes last because its failure puts the card back on the default setting, which
  // would wipe the 3.0 and 7.0 that the steps above check.
  EXPECT_CALL(*mock, GetAnalogOutputSetting(_))
      .WillOnce([&](const auto&) -> std::shared_ptr<IO::AnalogOutputSetting> {
        raise();
        return CurrentSetting();
      });
  EXPECT_FALSE(card->GetSetting());
  ExpectRecord(rung.get);
  ExpectDefault();
  EXPECT_EQ(notify->AnalogOutputSettingChanged.SubscriberCount(), 1u);
}

// The flags stand for get, calibrate and set. The Argument row, for example, expects a warning
// with its own text from the calibration, but the untyped error record from the other two. The
// failure's name becomes the test's suffix, so names must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Rungs, AnalogLadderTest,
                         ::testing::Values(AnalogRung{ConnectIsIllegal(), true, true, true},
                                           AnalogRung{ServiceUnavailable(), true, true, true},
                                           AnalogRung{SDServerNotConnected(), false, true, true},
                                           AnalogRung{SDServerPerformFailed(), false, true, true},
                                           AnalogRung{Argument(), false, true, false},
                                           AnalogRung{ArgumentOutOfRange(), false, false, true},
                                           AnalogRung{BoardNotAvailable(), false, false, true},
                                           AnalogRung{BoardNotInAppMode(), false, false, true},
                                           AnalogRung{Untyped(), true, true, true},
                                           AnalogRung{Communication(), true, true, true},
                                           AnalogRung{Timeout(), true, true, true},
                                           AnalogRung{OtherError(), true, true, true}),
                         [](const auto& row) { return row.param.failure.name; });

}  // namespace
}  // namespace tessel::test::plc
