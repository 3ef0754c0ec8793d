/*
 * Lets a unit test replace both service interfaces with mocks whose answers and expectations it
 * sets, watch what gets logged, and build the failures a call can end in. The mocks keep no state
 * of their own: a test hands one to the code that calls the interface and sets its behaviour
 * first. The log capture works through the logger's static sink from construction to destruction,
 * so its scope decides which records a test sees. The exception builders return their objects by
 * value, ready for a throw statement or GoogleMock's Throw action.
 */
#pragma once
// GoogleMock stand-ins for the two services, for the unit-test override of the
// components, and a capture of the toolkit logger's records.

#include <gmock/gmock.h>

#include <mutex>
#include <vector>

#include "tessel/client/Exceptions.hpp"
#include "tessel/client/QorinLogger.hpp"
#include "tessel/contracts/IAPIService.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"

namespace tessel::test {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = ::Korvax::Tessel::APIClient::APIServiceReference;
namespace IO = ::Korvax::Tessel::APIClient::APIServiceIOReference;
using api::OptionalString;

// Each method is declared with override, so a signature changed in the interface stops compilation
// here instead of leaving a mock that is never called. A call with neither an expectation nor
// ON_CALL returns GoogleMock's default for its type.
class MockAPIService : public W::IAPIService {
 public:
  MOCK_METHOD(void, ShutdownTerminal, (const OptionalString&, bool), (override));
  MOCK_METHOD(void, RegisterClient,
              (const OptionalString&, const OptionalString&, const OptionalString&,
               const OptionalString&),
              (override));
  // The default answer is false, so a test that needs a successful result must set it.
  MOCK_METHOD(bool, UnRegisterClient, (const OptionalString&), (override));
  MOCK_METHOD(void, SetNeedWeightData, (const OptionalString&, bool), (override));
  MOCK_METHOD(W::enumSwitchScaleResult, SwitchScale, (const OptionalString&, std::int32_t),
              (override));
  MOCK_METHOD(void, ShowSetupUI, (const OptionalString&), (override));
  // By default this returns an empty shared_ptr, as do the other getters that return one; a test
  // that reads the result has to supply an object.
  MOCK_METHOD(std::shared_ptr<W::TerminalSetting>, GetTerminalSetting, (const OptionalString&),
              (override));
  MOCK_METHOD(void, SetWeightWindowStatus,
              (const OptionalString&, const std::shared_ptr<W::WeightWindow>&), (override));
  MOCK_METHOD(std::shared_ptr<W::WeightWindow>, GetWeightWindowStatus, (const OptionalString&),
              (override));
  MOCK_METHOD(void, InsertNewAlibi, (const OptionalString&, const OptionalString&), (override));
  MOCK_METHOD(std::shared_ptr<W::AlibiRecord>, ReadAlibi, (const OptionalString&, std::int32_t),
              (override));
  MOCK_METHOD(std::shared_ptr<W::ScaleSetting>, GetScaleSetting,
              (std::int32_t, const OptionalString&), (override));
  MOCK_METHOD(std::shared_ptr<W::ScaleWeightData>, GetScaleWeight,
              (const OptionalString&, std::int32_t), (override));
  MOCK_METHOD(W::enumTareResult, ButtonTareScale, (const OptionalString&, std::int32_t),
              (override));
  MOCK_METHOD(W::enumTareResult, KeyPadTareScale,
              (const OptionalString&, std::int32_t, const std::shared_ptr<W::Weight>&), (override));
  MOCK_METHOD(W::enumTareResult, ClearTare, (const OptionalString&, std::int32_t), (override));
  MOCK_METHOD(W::enumZeroResult, ZeroScale, (const OptionalString&, std::int32_t), (override));
  MOCK_METHOD(W::enumSwitchUnitResult, SwitchUnit,
              (const OptionalString&, std::int32_t, W::enumWeightUnit), (override));
  MOCK_METHOD(W::enumSwitchUnitResult, SwitchSecondaryUnit,
              (const OptionalString&, std::int32_t, W::enumWeightUnit), (override));
  MOCK_METHOD(W::enumScaleWeighingMode, GetScaleWeighingMode, (const OptionalString&, std::int32_t),
              (override));
  MOCK_METHOD(W::enumZeroStatus, IsAtZero, (const OptionalString&, std::int32_t), (override));
};

// Same scheme as MockAPIService. The board and channel numbers are std::uint8_t, so a matcher that
// prints or compares them deals with a character type.
class MockAPIServiceIO : public IO::IAPIServiceIO {
 public:
  MOCK_METHOD(std::shared_ptr<IO::IOBoardIOStatus>, GetIOBoardIOStatus,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t), (override));
  MOCK_METHOD(std::shared_ptr<IO::InputStatus>, GetInputStatus,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(IO::enumElectricalLevel, GetOutputStatus,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(bool, SetOutputStatus,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t, std::uint8_t,
               IO::enumElectricalLevel),
              (override));
  MOCK_METHOD(bool, SetNeedIOStatus, (const OptionalString&, bool), (override));
  MOCK_METHOD(bool, SetAutoResetEdgeEventBehavior, (const OptionalString&, bool, bool), (override));
  MOCK_METHOD(bool, ResetRisingEdgeEvent,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(bool, ResetFallingEdgeEvent,
              (const OptionalString&, IO::enumIOBoardType, std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(std::shared_ptr<IO::IOSetting>, GetIOSetting, (const OptionalString&), (override));
  MOCK_METHOD(std::shared_ptr<IO::PLCSetting>, GetPLCCardSettingFromServer, (const OptionalString&),
              (override));
  MOCK_METHOD(void, SetPlcAppIoSDKUsage, (const OptionalString&, bool, std::int32_t, std::int32_t),
              (override));
  // Returns by value; without a set action the result is a default-constructed ByteArray.
  MOCK_METHOD(IO::ByteArray, CyclicInputData, (const OptionalString&), (override));
  MOCK_METHOD(IO::enumPLCOperationResult, CyclicOutputData,
              (const OptionalString&, const IO::ByteArray&), (override));
  MOCK_METHOD(std::shared_ptr<IO::AnalogOutputSetting>, GetAnalogOutputSetting,
              (const OptionalString&), (override));
  MOCK_METHOD(void, CalibrateAnalogOutput, (const OptionalString&, bool, double, double),
              (override));
  MOCK_METHOD(void, SetAnalogOutputValue, (const OptionalString&, double), (override));
};

// Captures every record of the toolkit logger while it lives.
class LogCapture {
 public:
  using Record = ::Qorin::Common::Toolkit::Log::LogRecord;
  // The sink holds this object's address. Both members are already constructed when the body runs,
  // so a record may arrive as soon as SetSink is called.
  LogCapture() {
    ::Qorin::Common::Toolkit::Log::QorinLogger::SetSink([this](const Record& r) {
      // Lets records arrive on one thread while the test reads or clears them on another.
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // The sink is reset in the destructor body, before records_ and mutex_ are destroyed.
  ~LogCapture() { ::Qorin::Common::Toolkit::Log::QorinLogger::ResetSink(); }
  // A copy would not be the object the sink points to, and its destructor would still reset the
  // sink.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy, so the caller can walk it without the lock while more records arrive.
  std::vector<Record> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // The level of the only record; fails the test unless there is exactly one.
  int OnlyLevel() const {
    // One snapshot serves both the count check and the level, so they cannot disagree.
    auto all = Records();
    // EXPECT_EQ records the failure and carries on, so the next line must cope with none or
    // several: none gives 0, two give the level of the first.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? 0 : static_cast<int>(all.front().level);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Failures as the wire stack raises them, for the ladder tests.
template <class TDetail>
api::FaultException<TDetail> TypedFault() {
  // The detail is default-constructed and not null, so TDetail needs a default constructor. The
  // caller has to name it, as in TypedFault<X>(), since no argument lets it be deduced.
  return api::FaultException<TDetail>(std::make_shared<const TDetail>(), "typed fault", "Sender");
}
// The counterpart without a detail object; inline because the header may be included in several
// translation units.
inline api::FaultException<> UntypedFault() {
  return api::FaultException<>("untyped fault", "Sender");
}
inline api::CommunicationException CommunicationFailure() {
  return api::CommunicationException("connection refused");
}
inline api::TimeoutException TimeoutFailure() {
  return api::TimeoutException("timed out");
}

}  // namespace tessel::test
