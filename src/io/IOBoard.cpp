/*
 * Keeps the last known input and output states of one IO board and trades them with the server.
 * Requests pass through Request, and usable answers are merged into the cache by the same update
 * methods that are open to other callers. A merge compares and writes under mutex_, and the change
 * events are raised after the lock is released, so a handler can call back into the board. Methods
 * ending in Locked expect the caller to hold mutex_. The port ranges decide which ports the cache
 * has, so ranges and cache have to change together.
 */
#include "tessel/io/IOBoard.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/service/RequestFrame.hpp"
#include "tessel/contracts/CloneData.hpp"
#include "tessel/io/DiscreteIOExceptions.hpp"

namespace Korvax::Tessel::APIClient {
namespace {

namespace IO = APIServiceIOReference;
namespace svc = ::tessel::service;

// Level Invalid; a new record's flags are already false and it is not valid.
IOBoard::InputStatusPtr DefaultInputStatus() {
  auto status = std::make_shared<IO::InputStatus>();
  status->SetElectricalLevel(IO::enumElectricalLevel::Invalid);
  return status;
}

// Decides whether an input change is worth an event. It has to compare the same four fields that
// MergeInputLocked copies: a field copied but not compared would change in the cache without an
// event.
bool SameInput(const IO::InputStatus& a, const IO::InputStatus& b) {
  return a.ElectricalLevel() == b.ElectricalLevel() &&
         a.HaveRisingEdgeEvent() == b.HaveRisingEdgeEvent() &&
         a.HaveFallingEdgeEvent() == b.HaveFallingEdgeEvent() && a.IsValid() == b.IsValid();
}

}  // namespace

// The cache is built here without the lock, since no other thread can know the object yet. It
// follows the initial ranges_; the derived constructors replace both through SetBoardIOPorts.
IOBoard::IOBoard(const std::string& apiServerIP, std::int32_t apiServerPort,
                 const std::string& clientID, BoardTypeT boardType, std::uint8_t slotNo,
                 std::shared_ptr<ClientNotify> clientNotify)
    : apiServerIP_(apiServerIP),
      apiServerPort_(apiServerPort),
      clientID_(clientID),
      boardType_(boardType),
      slotNo_(slotNo),
      clientNotify_(std::move(clientNotify)) {
  cache_ = DefaultStatusLocked();
}

// The lock is needed because a server answer can replace ranges_ at run time. For the same reason,
// two bounds read by separate calls may belong to different ranges.
std::uint8_t IOBoard::MinInputPort() const {
  std::lock_guard lock(mutex_);
  return ranges_.minInput;
}

std::uint8_t IOBoard::MaxInputPort() const {
  std::lock_guard lock(mutex_);
  return ranges_.maxInput;
}

std::uint8_t IOBoard::MinOutputPort() const {
  std::lock_guard lock(mutex_);
  return ranges_.minOutput;
}

std::uint8_t IOBoard::MaxOutputPort() const {
  std::lock_guard lock(mutex_);
  return ranges_.maxOutput;
}

// Bounds are inclusive: 1, 4, 1, 6 gives four inputs and six outputs, and equal bounds give one
// port. On success the cached states of the old ports are dropped for defaults and no event is
// raised. A highest port below its lowest throws std::invalid_argument.
void IOBoard::SetBoardIOPorts(std::uint8_t minInputPortNo, std::uint8_t maxInputPortNo,
                              std::uint8_t minOutputPortNo, std::uint8_t maxOutputPortNo) {
  std::lock_guard lock(mutex_);
  ranges_ = {minInputPortNo, maxInputPortNo, minOutputPortNo, maxOutputPortNo};
  if (maxInputPortNo < minInputPortNo)
    throw std::invalid_argument("the highest input port " + std::to_string(maxInputPortNo) +
                                " lies below the lowest input port " +
                                std::to_string(minInputPortNo));
  if (maxOutputPortNo < minOutputPortNo)
    throw std::invalid_argument("the highest output port " + std::to_string(maxOutputPortNo) +
                                " lies below the lowest output port " +
                                std::to_string(minOutputPortNo));
  cache_ = DefaultStatusLocked();
}

// Ports are counted with a counter wider than the port numbers, so that a
// range ending at 255 ends. An inverted range (stored by a SetBoardIOPorts
// that then failed) has no ports.
IOBoard::IOBoardIOStatusPtr IOBoard::DefaultStatusLocked() const {
  auto status = std::make_shared<IO::IOBoardIOStatus>();
  status->SetIsAvailable(false);
  auto outputs = std::make_shared<Dictionary<std::uint8_t, Level>>();
  for (unsigned port = ranges_.minOutput; port <= ranges_.maxOutput; ++port)
    outputs->Add(static_cast<std::uint8_t>(port), Level::Invalid);
  auto inputs = std::make_shared<Dictionary<std::uint8_t, InputStatusPtr>>();
  // Each port needs a record of its own, because MergeInputLocked writes into the cached record;
  // with a shared one, a change to one port would show on the others.
  for (unsigned port = ranges_.minInput; port <= ranges_.maxInput; ++port)
    inputs->Add(static_cast<std::uint8_t>(port), DefaultInputStatus());
  status->SetOutputStatuses(std::move(outputs));
  status->SetInputStatuses(std::move(inputs));
  return status;
}

// The cache is null after Dispose. Rebuilding it here lets later calls see default states instead
// of a null pointer. The result is a reference to cache_ itself, so it may be used only while
// mutex_ is held.
IOBoard::IOBoardIOStatusPtr& IOBoard::EnsureCacheLocked() {
  if (!cache_)
    cache_ = DefaultStatusLocked();
  return cache_;
}

bool IOBoard::IsAvailable() {
  std::lock_guard lock(mutex_);
  return EnsureCacheLocked()->IsAvailable();
}

// A port the cache lacks throws, with the current range in the exception. It is thrown under the
// lock, so both bounds come from the same ranges_.
IOBoard::Level IOBoard::OutputStatus(std::uint8_t portNo) {
  std::lock_guard lock(mutex_);
  if (const Level* level = EnsureCacheLocked()->OutputStatuses()->Find(portNo))
    return *level;
  throw Exceptions::DiscreteIOPortOutOfRangeException(boardType_, IO::enumIODirection::IO_Output,
                                                      portNo, ranges_.minOutput, ranges_.maxOutput);
}

// The reference points into the cached dictionary and is good only while the caller holds mutex_;
// a rebuild of the cache would leave it dangling.
const IOBoard::InputStatusPtr& IOBoard::CachedInputLocked(std::uint8_t portNo) {
  if (const InputStatusPtr* entry = EnsureCacheLocked()->InputStatuses()->Find(portNo))
    return *entry;
  throw Exceptions::DiscreteIOPortOutOfRangeException(boardType_, IO::enumIODirection::IO_Input,
                                                      portNo, ranges_.minInput, ranges_.maxInput);
}

// Returns a copy made under the lock. Later merges and edge resets write into the cached record,
// so a caller holding that record itself would see it change while reading.
IOBoard::InputStatusPtr IOBoard::InputStatus(std::uint8_t portNo) {
  std::lock_guard lock(mutex_);
  return CloneData::CloneInputStatus(CachedInputLocked(portNo));
}

// Returns true only if the port is cached and one of its fields differed. An unknown port is
// ignored rather than added, which keeps the cache within ranges_.
bool IOBoard::MergeInputLocked(std::uint8_t portNo, const IO::InputStatus& status) {
  InputStatusPtr* entry = EnsureCacheLocked()->InputStatuses()->Find(portNo);
  if (!entry)
    return false;
  IO::InputStatus& cached = **entry;
  // The comparison must come before the setters; after them both records would be equal and no
  // change would be reported.
  const bool changed = !SameInput(cached, status);
  cached.SetIsValid(status.IsValid());
  cached.SetElectricalLevel(status.ElectricalLevel());
  cached.SetHaveRisingEdgeEvent(status.HaveRisingEdgeEvent());
  cached.SetHaveFallingEdgeEvent(status.HaveFallingEdgeEvent());
  return changed;
}

// False means either that the port is not cached or that it already has this level; in both cases
// the callers raise no event.
bool IOBoard::MergeOutputLocked(std::uint8_t portNo, Level level) {
  Level* cached = EnsureCacheLocked()->OutputStatuses()->Find(portNo);
  if (!cached || *cached == level)
    return false;
  *cached = level;
  return true;
}

// A null status changes nothing and raises no event. Handlers get the record passed in, not the
// cached one.
void IOBoard::UpdateInputPortStatus(std::uint8_t portNo, const InputStatusPtr& status) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    EnsureCacheLocked();
    if (status)
      changed = MergeInputLocked(portNo, *status);
  }
  if (changed)
    DoInputPortStatusChanged(portNo, status);
}

void IOBoard::UpdateOutputPortStatus(std::uint8_t portNo, Level level) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = MergeOutputLocked(portNo, level);
  }
  if (changed)
    DoOutputPortStatusChanged(portNo, level);
}

// Merges the whole status under one lock, so readers never see half of it, and then raises events
// for inputs before outputs. Ports the status does not name keep their state, and a change of
// availability alone raises no event. With inputs 1 to 4 cached, a status with a new level for 2,
// the old state for 3 and some state for 9 raises one input event, for port 2.
void IOBoard::SetIOStatus(const IOBoardIOStatusPtr& status) {
  if (!status)
    return;
  std::vector<InputChange> inputChanges;
  std::vector<OutputChange> outputChanges;
  {
    std::lock_guard lock(mutex_);
    EnsureCacheLocked()->SetIsAvailable(status->IsAvailable());
    // A missing dictionary, or a null input record within one, counts as no news.
    if (const auto inputs = status->InputStatuses()) {
      for (const auto& [port, input] : *inputs)
        if (input && MergeInputLocked(port, *input))
          inputChanges.push_back({port, input});
    }
    if (const auto outputs = status->OutputStatuses()) {
      for (const auto& [port, level] : *outputs)
        if (MergeOutputLocked(port, level))
          outputChanges.push_back({port, level});
    }
  }
  // Every changed port gets its event, also when a handler of an earlier one
  // throws: the cache already holds the new states, so an event not raised
  // now would be lost. The first handler's exception goes on to the caller
  // after the last event.
  std::exception_ptr failure;
  const auto raise = [&failure](auto&& event) {
    try {
      event();
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  };
  for (const auto& change : inputChanges)
    raise([&] { DoInputPortStatusChanged(change.port, change.status); });
  for (const auto& change : outputChanges)
    raise([&] { DoOutputPortStatusChanged(change.port, change.level); });
  if (failure)
    std::rethrow_exception(failure);
}

// Must be called without mutex_ held, as the handlers run from here and may call methods that lock
// it.
void IOBoard::DoInputPortStatusChanged(std::uint8_t portNo, const InputStatusPtr& status) {
  InputPortStatusChanged.RaiseWith(*this, [&] {
    return std::make_shared<const Events::InputStatusEventArgs>(slotNo_, portNo, status);
  });
}

void IOBoard::DoOutputPortStatusChanged(std::uint8_t portNo, Level status) {
  OutputPortStatusChanged.RaiseWith(*this, [&] {
    return std::make_shared<const Events::OutputStatusEventArgs>(slotNo_, portNo, status);
  });
}

// Drops the cached states but keeps ranges_, so a later read rebuilds defaults for the same ports,
// with the board not available.
void IOBoard::Dispose() {
  std::lock_guard lock(mutex_);
  cache_.reset();
  clientNotify_.reset();
}

// One request under the ladder of its operation (operation: its name in the
// IO service), whose records name the board's slot and the port.
template <class R, class Call>
R IOBoard::Request(std::string_view operation, std::string_view name,
                   std::optional<std::uint8_t> portNo, R neutral, Call&& call) {
  const svc::IOTarget target{CurrentOverride(), apiServerIP_, apiServerPort_};
  svc::Ladder<R> ladder(svc::ServiceKind::IO, operation, name, std::move(neutral));
  ladder.Slot(slotNo_);
  // A request for the whole board passes no port, so its records name just the slot.
  if (portNo)
    ladder.Port(*portNo);
  return svc::RunIORequest(target, ladder, std::forward<Call>(call));
}

// Under mutex_: the ranges become those of the ports that a whole status of
// the server names, when it names ports in both directions; ports in both the
// old and the new ranges keep their cached state, new ones start at their
// default. The server, not the board kind, knows how many ports a board has.
void IOBoard::FollowReportedPortsLocked(const IO::IOBoardIOStatus& status) {
  const auto inputs = status.InputStatuses();
  const auto outputs = status.OutputStatuses();
  if (!inputs || !outputs || inputs->empty() || outputs->empty())
    return;
  // Each minimum starts at the top and each maximum at 0, so the first port replaces both. Inputs
  // 1 to 8 end as 1 and 8. Both dictionaries were found non-empty above, so no inverted range can
  // come out. A gap in the reported ports still lies within the range and gets a default entry.
  Ranges reported{0xFF, 0, 0xFF, 0};
  for (const auto& [port, input] : *inputs) {
    reported.minInput = std::min(reported.minInput, port);
    reported.maxInput = std::max(reported.maxInput, port);
  }
  for (const auto& [port, level] : *outputs) {
    reported.minOutput = std::min(reported.minOutput, port);
    reported.maxOutput = std::max(reported.maxOutput, port);
  }
  if (reported.minInput == ranges_.minInput && reported.maxInput == ranges_.maxInput &&
      reported.minOutput == ranges_.minOutput && reported.maxOutput == ranges_.maxOutput)
    return;
  // Holds the old status while the new one is filled from it.
  const IOBoardIOStatusPtr previous = EnsureCacheLocked();
  // Must precede the rebuild, because DefaultStatusLocked reads ranges_. Going from inputs 1 to 4
  // to inputs 1 to 8, ports 1 to 4 take over their old records and 5 to 8 stay Invalid until the
  // answer is merged.
  ranges_ = reported;
  auto rebuilt = DefaultStatusLocked();
  rebuilt->SetIsAvailable(previous->IsAvailable());
  for (const auto& [port, input] : *previous->InputStatuses())
    if (InputStatusPtr* entry = rebuilt->InputStatuses()->Find(port))
      *entry = input;
  for (const auto& [port, level] : *previous->OutputStatuses())
    if (Level* entry = rebuilt->OutputStatuses()->Find(port))
      *entry = level;
  cache_ = std::move(rebuilt);
}

IOBoard::IOBoardIOStatusPtr IOBoard::GetIOBoardIOStatusFromServer() {
  // Built before the request, since the defaults depend on ranges_ and need the lock. It serves as
  // the ladder's neutral value and as the result for a null answer.
  IOBoardIOStatusPtr neutral;
  {
    std::lock_guard lock(mutex_);
    neutral = DefaultStatusLocked();
  }
  return Request("GetIOBoardIOStatus", "IOBoard.GetIOBoardIOStatusFromServer", std::nullopt,
                 neutral, [&](IO::IAPIServiceIO& service) -> IOBoardIOStatusPtr {
                   auto answer = service.GetIOBoardIOStatus(clientID_, boardType_, slotNo_);
                   if (!answer)
                     return neutral;
                   // An answer saying the board is not available is returned but not merged.
                   // Otherwise the ranges must follow first, because the merge ignores ports the
                   // cache lacks. The lock ends before SetIOStatus, which takes it again and
                   // raises events.
                   if (answer->IsAvailable()) {
                     {
                       std::lock_guard lock(mutex_);
                       FollowReportedPortsLocked(*answer);
                     }
                     SetIOStatus(answer);
                   }
                   return answer;
                 });
}

// Invalid is returned to the caller but not cached, so the last known level stays.
IOBoard::Level IOBoard::GetOutputIOStatusFromServer(std::uint8_t portNo) {
  return Request("GetOutputStatus", "IOBoard.GetOutputIOStatusFromServer", portNo, Level::Invalid,
                 [&](IO::IAPIServiceIO& service) {
                   const Level answer =
                       service.GetOutputStatus(clientID_, boardType_, slotNo_, portNo);
                   if (answer != Level::Invalid)
                     UpdateOutputPortStatus(portNo, answer);
                   return answer;
                 });
}

// A null answer yields the default record, and an answer that is not valid is returned without
// touching the cache.
IOBoard::InputStatusPtr IOBoard::GetInputIOStatusFromServer(std::uint8_t portNo) {
  const InputStatusPtr neutral = DefaultInputStatus();
  return Request("GetInputStatus", "IOBoard.GetInputIOStatusFromServer", portNo, neutral,
                 [&](IO::IAPIServiceIO& service) -> InputStatusPtr {
                   auto answer = service.GetInputStatus(clientID_, boardType_, slotNo_, portNo);
                   if (!answer)
                     return neutral;
                   if (answer->IsValid())
                     UpdateInputPortStatus(portNo, answer);
                   return answer;
                 });
}

// A reset that the server confirms clears the cached flag without an event,
// and returns true also when the board's cache has no such port (the server
// judges the port, and it performed the reset).
bool IOBoard::ResetEdgeEvent(bool rising, std::uint8_t portNo) {
  return Request(
      rising ? "ResetRisingEdgeEvent" : "ResetFallingEdgeEvent",
      rising ? "IOBoard.ResetRisingEdgeEvent" : "IOBoard.ResetFallingEdgeEvent", portNo, false,
      [&](IO::IAPIServiceIO& service) {
        const bool answer =
            rising ? service.ResetRisingEdgeEvent(clientID_, boardType_, slotNo_, portNo)
                   : service.ResetFallingEdgeEvent(clientID_, boardType_, slotNo_, portNo);
        // The lock is taken only after the server has answered, so the request does not hold up
        // readers of the cache. A refusal leaves the flag set.
        if (answer) {
          std::lock_guard lock(mutex_);
          if (InputStatusPtr* cached = EnsureCacheLocked()->InputStatuses()->Find(portNo)) {
            if (rising) {
              (*cached)->SetHaveRisingEdgeEvent(false);
            } else {
              (*cached)->SetHaveFallingEdgeEvent(false);
            }
          }
        }
        return answer;
      });
}

bool IOBoard::ResetRisingEdgeEvent(std::uint8_t portNo) {
  return ResetEdgeEvent(true, portNo);
}

bool IOBoard::ResetFallingEdgeEvent(std::uint8_t portNo) {
  return ResetEdgeEvent(false, portNo);
}

// The cache takes the new level only once the server confirms it. If the level differs from the
// cached one, the handlers run inside the request, before this method returns.
bool IOBoard::SetOutputStatusToServer(std::uint8_t portNo, Level value) {
  return Request("SetOutputStatus", "IOBoard.SetOutputStatusToServer", portNo, false,
                 [&](IO::IAPIServiceIO& service) {
                   const bool answer =
                       service.SetOutputStatus(clientID_, boardType_, slotNo_, portNo, value);
                   if (answer)
                     UpdateOutputPortStatus(portNo, value);
                   return answer;
                 });
}

LocalIOBoard::LocalIOBoard(const std::string& apiServerIP, std::int32_t apiServerPort,
                           const std::string& clientID, std::uint8_t slotNo,
                           std::shared_ptr<ClientNotify> clientNotify)
    : IOBoard(apiServerIP, apiServerPort, clientID, IO::enumIOBoardType::LocalIO, slotNo,
              std::move(clientNotify)) {
  // Starting ranges only: a whole status fetched from the server can replace them.
  SetBoardIOPorts(1, 4, 1, 4);
}

RemoteIOBoard::RemoteIOBoard(const std::string& apiServerIP, std::int32_t apiServerPort,
                             const std::string& clientID, std::uint8_t slotNo,
                             std::shared_ptr<ClientNotify> clientNotify)
    : IOBoard(apiServerIP, apiServerPort, clientID, IO::enumIOBoardType::RemoteIO, slotNo,
              std::move(clientNotify)) {
  // Inputs 1 to 4 and outputs 1 to 6, until the server reports other ports.
  SetBoardIOPorts(1, 4, 1, 6);
}

}  // namespace Korvax::Tessel::APIClient
