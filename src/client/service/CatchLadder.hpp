#pragma once
// The catch ladder of a remote operation: one form for every component and
// for the client connection.
//
// A ladder is an ordered list of rungs, derived from the operation's entry in
// the operation tables (contracts/Operations.hpp):
//
//   1. one rung for each fault that the operation declares      level 2
//   2. any other service fault: a fault the operation does not
//      declare, or a declared one that the ladder leaves out      level 1
//   3. communication failure                                      level 2
//   4. time-out                                                   level 2
//   5. any other error (every other std::exception)               level 2
//   6. anything else that was thrown, also as any other error     level 2
//
// A typed fault is a service fault and a service fault a communication
// failure, so the narrow kinds come first. Nothing gets past the last rung.
// The rung that catches a failure writes one record through the toolkit
// logger, "<operation>: <text of the failure's kind>" (FailureText), with the
// caught failure and the rung's level, and yields the rung's result: the
// ladder's failure value, or the value given for that fault with Yield. The
// text names the kind of the failure, not the rung: a communication failure
// reads the same wherever it is caught.
//
//   const Ladder<bool> ladder(ServiceKind::IO, "SetOutputStatus",
//                             "IOBoard.SetOutputStatusToServer", false);
//   return RunLadder(ladder, [&] { return service.SetOutputStatus(...); });
//
// The declared faults come from the same tables by which the wire layer
// decides whether a received fault is typed, so every typed fault that an
// operation can receive has its rung; a typed fault it does not declare
// (which the wire layer never makes) counts as any other service fault.
//
// The faults that name a board slot or a port say which, when the ladder is
// given them (Slot, Port). The three argument faults add the message of the
// server's argument error itself, when it has one:
// "<operation>: the server refused an argument: <server's message>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/Operations.hpp"
#include "tessel/client/Exceptions.hpp"
#include "tessel/client/QorinLogger.hpp"

namespace tessel::service {

using LogLevel = ::Qorin::Common::Toolkit::Log::LogLevel;
inline constexpr LogLevel Level1 = LogLevel::Error;    // a fault the operation does not declare
inline constexpr LogLevel Level2 = LogLevel::Warning;  // every other failure

using contracts::FaultId;
using contracts::ServiceKind;

// The kinds of failure a ladder tells apart.
enum class FailureKind { DeclaredFault, OtherFault, Communication, Timeout, OtherError };

// The text of a record for a failure of that kind ("communication with the
// server failed"). A declared fault has a text of its own (FaultText).
[[nodiscard]] std::string_view FailureText(FailureKind kind) noexcept;
// The text of a record for a declared fault; slot and port, when known, are
// named by the faults that concern them.
[[nodiscard]] std::string FaultText(FaultId fault, std::optional<std::uint8_t> slot = {},
                                    std::optional<std::uint8_t> port = {});

// The rung that took a failure.
struct TakenRung {
  FailureKind kind;
  std::optional<FaultId> fault;  // the declared fault, for FailureKind::DeclaredFault
};

// The rungs of one operation, without their results.
class LadderRungs {
 public:
  // service and operation name the operation's entry in the tables (its wire
  // name, "GetIOBoardIOStatus"); name is what the records call it
  // ("IOBoard.GetIOBoardIOStatusFromServer"). Both must outlive the ladder
  // (literals, as a rule). An operation the tables do not know declares no
  // fault.
  LadderRungs(ServiceKind service, std::string_view operation, std::string_view name) noexcept;

  // Leaves a declared fault to the rung for any other service fault.
  void LeaveOut(FaultId fault) noexcept;
  // What the records of the slot and port faults name.
  void NameSlot(std::uint8_t slot) noexcept { slot_ = slot; }
  void NamePort(std::uint8_t port) noexcept { port_ = port; }

  // In a catch handler: finds the rung of the failure being handled, writes
  // its one record and tells which rung it was.
  TakenRung LogCaught() const;

  [[nodiscard]] std::string_view Name() const noexcept { return name_; }

 private:
  [[nodiscard]] std::optional<FaultId> Declared(
      const ::Korvax::Tessel::APIClient::FaultException<>& fault) const;

  const contracts::OperationInfo* operation_;
  std::string_view name_;
  std::uint32_t leftOut_ = 0;
  std::optional<std::uint8_t> slot_;
  std::optional<std::uint8_t> port_;
};

// A ladder with its results: `failed` for every rung, unless Yield gives a
// declared fault another.
template <class R>
class Ladder : public LadderRungs {
 public:
  Ladder(ServiceKind service, std::string_view operation, std::string_view name, R failed)
      : LadderRungs(service, operation, name), failed_(std::move(failed)) {}

  Ladder& Yield(FaultId fault, R result) {
    results_.emplace_back(fault, std::move(result));
    return *this;
  }
  Ladder& Without(FaultId fault) noexcept {
    LeaveOut(fault);
    return *this;
  }
  Ladder& Slot(std::uint8_t slot) noexcept {
    NameSlot(slot);
    return *this;
  }
  Ladder& Port(std::uint8_t port) noexcept {
    NamePort(port);
    return *this;
  }

  // In a catch handler: logs the failure being handled and gives its result.
  R Catch() const {
    const TakenRung taken = LogCaught();
    if (taken.fault) {
      for (const auto& [fault, result] : results_)
        if (fault == *taken.fault)
          return result;
    }
    return failed_;
  }

 private:
  R failed_;
  std::vector<std::pair<FaultId, R>> results_;
};

// Runs body; on a failure the ladder logs it and gives the result.
template <class R, class Body>
R RunLadder(const Ladder<R>& ladder, Body&& body) {
  try {
    return static_cast<R>(body());
  } catch (...) {
    return ladder.Catch();
  }
}

}  // namespace tessel::service
