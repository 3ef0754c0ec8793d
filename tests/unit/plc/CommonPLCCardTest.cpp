/*
 * Tests the PLC card's three requests, its cached setting and the result codes it makes of
 * failures. The card is built directly on a setting object that the fixture also holds, so the
 * tests can see when the two share it and when the card has moved to an object of its own.
 * Requests end in a strict mock service. The cyclic calls report through a result code and the
 * usage call through a bool, and the parameterized suite at the end drives all three through the
 * same table of failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PlcTestSupport.hpp"
#include "tessel/plc/CommonPLCCard.hpp"

namespace tessel::test::plc {
namespace {

using ::testing::_;
using ::testing::Return;
using Result = IO::enumPLCOperationResult;

// Equal to the id the card is built with, so matching on it checks which client a request is sent
// for.
const OptionalString kClient = std::string("client-7");

// The two lengths differ, 8 in and 4 out, so a mix-up of input and output shows up in the tests.
std::shared_ptr<IO::PLCSetting> ProfibusSetting() {
  auto s = std::make_shared<IO::PLCSetting>();
  s->SetPLCType(IO::enumPLCType::ProfiBusDP);
  s->SetIsEnabled(true);
  s->SetIsAppModeEnabled(false);
  s->SetInputCyclicLength(8);
  s->SetOutputCyclicLength(4);
  return s;
}

IO::ByteArray Bytes(std::size_t n) {
  return std::make_shared<std::vector<std::uint8_t>>(n, 7);
}

// Each test starts with a fresh card and a fresh setting, so changes to the shared object do not
// leak between tests.
class CommonPLCCardTest : public ::testing::Test {
 protected:
  CommonPLCCardTest() {
    card->SetUnitTestFlag(true);
    card->SetMockAPIService(mock);
  }

  // Repeats the values of ProfibusSetting by hand; a change there has to be made here as well.
  void ExpectSettingUnchanged() const {
    EXPECT_EQ(card->PLCType(), IO::enumPLCType::ProfiBusDP);
    EXPECT_TRUE(card->IsEnabled());
    EXPECT_FALSE(card->IsAppModeEnabled());
    EXPECT_EQ(card->InputCyclicLength(), 8);
    EXPECT_EQ(card->OutputCyclicLength(), 4);
  }

  std::shared_ptr<MockAPIServiceIO> mock =
      std::make_shared<::testing::StrictMock<MockAPIServiceIO>>();
  // Declared before the card, whose initializer reads it.
  std::shared_ptr<IO::PLCSetting> setting = ProfibusSetting();
  std::shared_ptr<api::CommonPLCCard> card =
      std::make_shared<api::CommonPLCCard>("10.0.0.5", 19001, "client-7", setting, nullptr);
  LogCapture log;
};

// The card keeps the object it is given and does not copy it: a length of 32 written through the
// fixture's pointer is read back through the card.
TEST_F(CommonPLCCardTest, ReadsTheSettingItWasBuiltOn) {
  ExpectSettingUnchanged();
  setting->SetOutputCyclicLength(32);
  EXPECT_EQ(card->OutputCyclicLength(), 32);
}

// A null setting is accepted, and the getters then yield unknown type, off and zero lengths.
TEST_F(CommonPLCCardTest, WithoutASettingReadsTheDefault) {
  const api::CommonPLCCard bare("10.0.0.5", 19001, "client-7", nullptr, nullptr);
  EXPECT_EQ(bare.PLCType(), IO::enumPLCType::UnknownType);
  EXPECT_FALSE(bare.IsEnabled());
  EXPECT_FALSE(bare.IsAppModeEnabled());
  EXPECT_EQ(bare.InputCyclicLength(), 0);
  EXPECT_EQ(bare.OutputCyclicLength(), 0);
}

TEST_F(CommonPLCCardTest, SetPlcAppIoSdkUsageSendsAndUpdatesThreeMembers) {
  EXPECT_CALL(*mock, SetPlcAppIoSDKUsage(kClient, true, 8, 16));
  EXPECT_TRUE(card->SetPlcAppIoSdkUsage(true, 8, 16));
  EXPECT_TRUE(card->IsAppModeEnabled());
  EXPECT_EQ(card->InputCyclicLength(), 8);
  EXPECT_EQ(card->OutputCyclicLength(), 16);
  EXPECT_EQ(card->PLCType(), IO::enumPLCType::ProfiBusDP);
  EXPECT_TRUE(card->IsEnabled());
  EXPECT_EQ(log.Count(), 0u);
}

// A successful call gives the card a new setting object. Writing into the old one would change
// what its holder sees and raise PropertyChanged, which the counter would show.
TEST_F(CommonPLCCardTest, SetPlcAppIoSdkUsageLeavesAnObjectTheApplicationHoldsAlone) {
  int notifications = 0;
  auto sub = setting->PropertyChanged.Subscribe([&](auto&, const auto&) { ++notifications; });
  EXPECT_CALL(*mock, SetPlcAppIoSDKUsage(_, _, _, _));
  EXPECT_TRUE(card->SetPlcAppIoSdkUsage(true, -1, 64));  // lengths are the server's to judge
  EXPECT_FALSE(setting->IsAppModeEnabled());
  EXPECT_EQ(setting->OutputCyclicLength(), 4);
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(card->InputCyclicLength(), -1);
  EXPECT_EQ(card->OutputCyclicLength(), 64);
}

// The configured input length is 8, yet answers of 10 and 0 bytes both come back whole. An empty
// array is a success with length 0, in contrast to a null answer.
TEST_F(CommonPLCCardTest, CyclicInputDataYieldsTheServersArrayWhateverTheConfiguredLength) {
  for (std::size_t n : {std::size_t{10}, std::size_t{0}}) {
    SCOPED_TRACE(n);
    const auto answer = Bytes(n);
    EXPECT_CALL(*mock, CyclicInputData(kClient)).WillOnce(Return(answer));
    IO::ByteArray data;
    // A value no array can have, so the check below proves that the call wrote the length.
    std::int32_t length = -5;
    EXPECT_EQ(card->CyclicInputData(data, length), Result::PLC_SUCCESSFULLY);
    EXPECT_EQ(data, answer);  // the array itself
    EXPECT_EQ(length, static_cast<std::int32_t>(n));
  }
  EXPECT_EQ(log.Count(), 0u);
}

// The caller gets a usable array even without an answer: one zero byte, with the length set to 0.
// The length, not the array's size, tells that there is no data.
TEST_F(CommonPLCCardTest, CyclicInputDataWithAnAbsentAnswerIsAnUnknownError) {
  EXPECT_CALL(*mock, CyclicInputData(_)).WillOnce(Return(nullptr));
  IO::ByteArray data;
  std::int32_t length = 3;
  EXPECT_EQ(card->CyclicInputData(data, length), Result::PLC_UNKNOWN_ERROR);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(length, 0);
  ExpectOneRecord(log, Level::Warning, "CyclicInputData");
}

TEST_F(CommonPLCCardTest, CyclicOutputDataRefusesAbsentOrEmptyDataLocally) {
  // The strict mock fails the test on any request.
  EXPECT_EQ(card->CyclicOutputData(nullptr), Result::PLC_INPUT_PARAM_ERROR);
  EXPECT_EQ(card->CyclicOutputData(Bytes(0)), Result::PLC_INPUT_PARAM_ERROR);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(CommonPLCCardTest, CyclicOutputDataSendsTheArrayAndReturnsTheServersResult) {
  const auto data = Bytes(3);  // shorter than OutputCyclicLength: sent as it is
  for (Result r : {Result::PLC_SUCCESSFULLY, Result::PLC_NOT_IN_APPMODE,
                   Result::PLC_NO_NEW_INPUT_DATA, Result::PLC_UNKNOWN_ERROR}) {
    // The matcher compares pointers, so the very array must be sent. Google Mock tries the newest
    // expectation first, so each pass gets its own result although the arguments are the same.
    EXPECT_CALL(*mock, CyclicOutputData(kClient, data)).WillOnce(Return(r));
    EXPECT_EQ(card->CyclicOutputData(data), r);
  }
  EXPECT_EQ(data->size(), 3u);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(CommonPLCCardTest, OverrideWithoutAnObjectFailsAsAnyOtherError) {
  // The unit test flag stays set, so the card has no service object to call; this takes the rung
  // for general errors and does not escape as an exception.
  card->SetMockAPIService(nullptr);
  EXPECT_FALSE(card->SetPlcAppIoSdkUsage(true, 1, 1));
  ExpectOneRecord(log, Level::Warning, "the request failed");
}

TEST_F(CommonPLCCardTest, ArgumentFaultWithoutAMessageLogsAFixedText) {
  EXPECT_CALL(*mock, CyclicOutputData(_, _)).WillOnce([](const auto&, const auto&) -> Result {
    // The detail object is default-constructed and brings no message of its own, so the log has to
    // fall back on the card's wording.
    throw api::FaultException<api::ArgumentException>(
        std::make_shared<const api::ArgumentException>(), "bad argument", "Sender");
  });
  EXPECT_EQ(card->CyclicOutputData(Bytes(2)), Result::PLC_INPUT_PARAM_ERROR);
  ExpectOneRecord(log, Level::Warning, "refused an argument");
}

// One rung of the card's ladder: the failure, its level and the two results.
struct CardRung {
  Failure failure;
  Level level;
  Result cyclic;  // SetPlcAppIoSdkUsage yields false on every rung
  friend void PrintTo(const CardRung& row, std::ostream* os) { PrintTo(row.failure, os); }
};

// Joins the fixture with the parameter, so each row runs on its own card and log.
class CardLadderTest : public CommonPLCCardTest, public ::testing::WithParamInterface<CardRung> {};

// Runs one failure through all three requests in turn. The log is cleared in between because each
// step expects exactly one record.
TEST_P(CardLadderTest, EachRungLogsOnceAndYieldsItsResult) {
  const CardRung& rung = GetParam();
  const auto raise = rung.failure.raise;

  EXPECT_CALL(*mock, SetPlcAppIoSDKUsage(_, _, _, _)).WillOnce(::testing::InvokeWithoutArgs(raise));
  EXPECT_FALSE(card->SetPlcAppIoSdkUsage(true, 16, 16));
  ExpectOneRecord(log, rung.level, rung.failure.messagePart);
  // The refused request asked for application mode and lengths of 16; the card must still read
  // off, 8 and 4.
  ExpectSettingUnchanged();
  log.Clear();

  EXPECT_CALL(*mock, CyclicInputData(_)).WillOnce([&](const auto&) -> IO::ByteArray {
    raise();
    return Bytes(4);
  });
  // Filled beforehand, so the checks below show that a failure overwrites both outputs and leaves
  // no stale data with the caller.
  IO::ByteArray data = Bytes(9);
  std::int32_t length = 9;
  EXPECT_EQ(card->CyclicInputData(data, length), rung.cyclic);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<std::uint8_t>{0});
  EXPECT_EQ(length, 0);
  ExpectOneRecord(log, rung.level, rung.failure.messagePart);
  log.Clear();

  EXPECT_CALL(*mock, CyclicOutputData(_, _)).WillOnce([&](const auto&, const auto&) -> Result {
    raise();
    return Result::PLC_SUCCESSFULLY;
  });
  EXPECT_EQ(card->CyclicOutputData(Bytes(2)), rung.cyclic);
  ExpectOneRecord(log, rung.level, rung.failure.messagePart);
}

// The two connection faults and SDServerNotConnected mean offline, an argument fault means a
// parameter error, and the remaining rows an unknown error. The Undeclared rows carry faults that
// these operations have no rung for, so they are logged as errors, as the untyped fault is.
INSTANTIATE_TEST_SUITE_P(
    Rungs, CardLadderTest,
    ::testing::Values(
        CardRung{ConnectIsIllegal(), Level::Warning, Result::PLC_OFFLINE},
        CardRung{ServiceUnavailable(), Level::Warning, Result::PLC_OFFLINE},
        CardRung{SDServerNotConnected(), Level::Warning, Result::PLC_OFFLINE},
        CardRung{SDServerPerformFailed(), Level::Warning, Result::PLC_UNKNOWN_ERROR},
        CardRung{Argument(), Level::Warning, Result::PLC_INPUT_PARAM_ERROR},
        CardRung{Untyped(), Level::Error, Result::PLC_UNKNOWN_ERROR},
        CardRung{Undeclared(BoardNotAvailable()), Level::Error, Result::PLC_UNKNOWN_ERROR},
        CardRung{Undeclared(ArgumentOutOfRange()), Level::Error, Result::PLC_UNKNOWN_ERROR},
        CardRung{Communication(), Level::Warning, Result::PLC_UNKNOWN_ERROR},
        CardRung{Timeout(), Level::Warning, Result::PLC_UNKNOWN_ERROR},
        CardRung{OtherError(), Level::Warning, Result::PLC_UNKNOWN_ERROR}),
    [](const auto& row) { return row.param.failure.name; });

}  // namespace
}  // namespace tessel::test::plc
