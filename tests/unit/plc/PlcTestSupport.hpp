#pragma once
// What the PLC and analog output tests share: the failures a request can end
// in, each with the fragment of the log message that tells which rung caught
// it, and pushes through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/MockServices.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "tessel/contracts/Faults.hpp"

namespace tessel::test::plc {

using Level = ::Qorin::Common::Toolkit::Log::LogLevel;

// A failure kind: how to raise it, and what the rung that must catch it logs.
struct Failure {
  std::string name;
  std::function<void()> raise;
  std::string messagePart;  // part of the expected log message
};

// Rows of the ladder tables print as the failure's name (each row type
// has a PrintTo of its own that calls this one).
inline void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}
template <class Row>
requires requires(const Row& r) {
  r.failure;
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.failure.name;
}

template <class TDetail>
Failure Typed(const std::string& name, const std::string& messagePart) {
  return {name, [] { throw TypedFault<TDetail>(); }, messagePart};
}

// An argument fault whose detail carries the server's own message.
template <class TDetail>
Failure ArgumentFault(const std::string& name, const std::string& serverMessage) {
  return {name,
          [serverMessage] {
            auto detail = std::make_shared<TDetail>();
            detail->SetMessage(serverMessage);
            throw api::FaultException<TDetail>(detail, "argument fault", "Sender");
          },
          serverMessage};
}

inline Failure ConnectIsIllegal() {
  return Typed<IO::ConnectIsIllegalExceptionFault>("ConnectIsIllegal", "not legal");
}
inline Failure ServiceUnavailable() {
  return Typed<IO::APIServiceIsUnavailableExceptionFault>("APIServiceIsUnavailable",
                                                          "service is not available");
}
inline Failure SDServerNotConnected() {
  return Typed<IO::SDServerNotConnectedExceptionFault>("SDServerNotConnected",
                                                       "not connected to its SD server");
}
inline Failure SDServerPerformFailed() {
  return Typed<IO::SDServerPerformFailedExceptionFault>("SDServerPerformFailed",
                                                        "failed to perform");
}
inline Failure BoardNotAvailable() {
  return Typed<IO::AnalogOutputBoardNotAvailableExceptionFault>("BoardNotAvailable",
                                                                "board is not available");
}
inline Failure BoardNotInAppMode() {
  return Typed<IO::AnalogOutputBoardNotInAppModeExceptionFault>("BoardNotInAppMode",
                                                                "not in the application mode");
}
inline Failure Argument() {
  return ArgumentFault<api::ArgumentException>("Argument", "Length must not be negative.");
}
inline Failure ArgumentOutOfRange() {
  return ArgumentFault<api::ArgumentOutOfRangeException>("ArgumentOutOfRange",
                                                         "Value is out of range.");
}
inline Failure Untyped() {
  return {"Untyped", [] { throw UntypedFault(); }, "answered with a fault"};
}
inline Failure Communication() {
  return {"Communication", [] { throw CommunicationFailure(); }, "communication"};
}
inline Failure Timeout() {
  return {"Timeout", [] { throw TimeoutFailure(); }, "did not answer in time"};
}
inline Failure OtherError() {
  return {"OtherError", [] { throw std::runtime_error("broken"); }, "the request failed"};
}

// A fault the operation does not declare: caught by the rung for any other fault.
inline Failure Undeclared(Failure f) {
  f.messagePart = "answered with a fault";
  return f;
}

// The one record a rung wrote: level and message.
inline void ExpectOneRecord(const LogCapture& log, Level level, const std::string& messagePart) {
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().level, level);
  EXPECT_THAT(records.front().message, ::testing::HasSubstr(messagePart));
}

// A push as the server's callback delivers it (weighing-service records).
inline void PushPLCSetting(api::ClientNotify& notify, bool enabled, bool appMode,
                           W::enumPLCType type, std::int32_t input, std::int32_t output) {
  auto setting = std::make_shared<W::PLCSetting>();
  setting->SetIsEnabled(enabled);
  setting->SetIsAppModeEnabled(appMode);
  setting->SetPLCType(type);
  setting->SetInputCyclicLength(input);
  setting->SetOutputCyclicLength(output);
  notify.DoPLCSettingChanged(setting);
}

}  // namespace tessel::test::plc
