#pragma once
// Builders of IO records and a recorder of board and manager events, shared
// by the IO unit tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/MockServices.hpp"
#include "tessel/contracts/Faults.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/io/IOBoard.hpp"

namespace tessel::test {

using Level = IO::enumElectricalLevel;
using BoardType = IO::enumIOBoardType;
using InputPtr = std::shared_ptr<IO::InputStatus>;
using StatusPtr = std::shared_ptr<IO::IOBoardIOStatus>;

inline InputPtr Input(Level level, bool rising = false, bool falling = false, bool valid = true) {
  auto s = std::make_shared<IO::InputStatus>();
  s->SetElectricalLevel(level);
  s->SetHaveRisingEdgeEvent(rising);
  s->SetHaveFallingEdgeEvent(falling);
  s->SetIsValid(valid);
  return s;
}

// A board status; ports are given in the order the map is to yield them.
inline StatusPtr Status(bool available, std::vector<std::pair<std::uint8_t, InputPtr>> inputs,
                        std::vector<std::pair<std::uint8_t, Level>> outputs) {
  auto s = std::make_shared<IO::IOBoardIOStatus>();
  s->SetIsAvailable(available);
  auto in = std::make_shared<api::Dictionary<std::uint8_t, InputPtr>>();
  for (auto& [port, input] : inputs)
    in->Set(port, input);
  auto out = std::make_shared<api::Dictionary<std::uint8_t, Level>>();
  for (auto& [port, level] : outputs)
    out->Set(port, level);
  s->SetInputStatuses(in);
  s->SetOutputStatuses(out);
  return s;
}

// The keys of a map, in the order it yields them.
template <class Map>
std::vector<int> Keys(const Map& map) {
  std::vector<int> keys;
  for (const auto& [key, value] : map)
    keys.push_back(key);
  return keys;
}

// One event as a board or the manager raised it.
struct RecordedEvent {
  std::string what;  // "input", "output" or "manager"
  const void* sender = nullptr;
  std::uint8_t slot = 0;
  std::uint8_t port = 0;
  InputPtr input;  // input events: the status object the event carried
  Level level = Level::Invalid;
  std::shared_ptr<const api::Events::IOStatusEventArgs> managerArgs;
};

// Records the events of any number of boards and managers, in one sequence.
class EventRecorder {
 public:
  void Watch(api::IOBoard& board) {
    tokens_.push_back(
        board.InputPortStatusChanged.Subscribe([this](api::IOBoard& sender, const auto& e) {
          Add({"input", &sender, e->SlotNo(), e->PortNo(), e->Status(), Level::Invalid, nullptr});
        }));
    tokens_.push_back(
        board.OutputPortStatusChanged.Subscribe([this](api::IOBoard& sender, const auto& e) {
          Add({"output", &sender, e->SlotNo(), e->PortNo(), nullptr, e->Status(), nullptr});
        }));
  }
  void Watch(api::DiscreteIOManager& manager) {
    tokens_.push_back(
        manager.NewIOStatusReached.Subscribe([this](api::DiscreteIOManager& sender, const auto& e) {
          Add({"manager", &sender, 0, 0, nullptr, Level::Invalid, e});
        }));
  }
  std::vector<RecordedEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void Add(RecordedEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<api::Events::Subscription> tokens_;
};

// A gmock action that throws the given failure from a call returning R.
template <class R>
auto Throw(std::exception_ptr failure) {
  return [failure](auto&&...) -> R { std::rethrow_exception(failure); };
}

// The failure kinds of a catch ladder, each with the fragment of the log
// text that shows which rung took it.
struct FailureCase {
  const char* name;
  std::exception_ptr (*make)();
  int level;
  const char* text;
};

template <class E>
std::exception_ptr Make(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The rungs that every IO ladder shares: the two connection faults first, the
// general failures last.
inline const FailureCase kConnectIsIllegal = {
    "ConnectIsIllegal", [] { return Make(TypedFault<IO::ConnectIsIllegalExceptionFault>()); }, 2,
    "not legal"};
inline const FailureCase kAPIServiceIsUnavailable = {
    "APIServiceIsUnavailable",
    [] { return Make(TypedFault<IO::APIServiceIsUnavailableExceptionFault>()); }, 2,
    "not available"};
inline const FailureCase kUntypedFault = {"UntypedFault", [] { return Make(UntypedFault()); }, 1,
                                          "answered with a fault"};
inline const FailureCase kCommunication = {
    "Communication", [] { return Make(CommunicationFailure()); }, 2, "communication"};
inline const FailureCase kTimeout = {"Timeout", [] { return Make(TimeoutFailure()); }, 2,
                                     "in time"};
inline const FailureCase kOtherError = {
    "OtherError", [] { return Make(std::runtime_error("boom")); }, 2, "request failed"};

// The one record that a rung of the operation wrote for the thrown failure:
// its level, the failure's what(), and a text that starts with the
// operation's name and says which rung took it.
inline void ExpectRungRecord(const LogCapture& log, const FailureCase& failure,
                             const std::exception_ptr& thrown, const std::string& operation) {
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(static_cast<int>(records[0].level), failure.level);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    EXPECT_EQ(records[0].failureText, e.what());
  }
  EXPECT_THAT(records[0].message, ::testing::HasSubstr(operation));
  EXPECT_THAT(records[0].message, ::testing::HasSubstr(failure.text));
}

}  // namespace tessel::test
