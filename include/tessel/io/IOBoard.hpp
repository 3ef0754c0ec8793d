#pragma once
// The client-side image of one discrete IO board of the terminal.
//
// A board keeps a status cache of its input and output ports: whether the
// server reports it available, one level per output port and one input status
// (level, rising and falling edge flags, validity) per input port. The cache
// starts at its default (not available, every level Invalid, no edge flags,
// every input not valid) and follows the server: pushes that the
// DiscreteIOManager routes to the board, and the answers of the board's own
// requests. Every port whose cached state changes raises one event:
// InputPortStatusChanged or OutputPortStatusChanged. The board never derives
// edges from level changes; it records the flags as the server sends them.
//
// Boards are made by the DiscreteIOManager, one per slot that the server
// reports: LocalIOBoard (inputs 1 to 4, outputs 1 to 4 at first) and
// RemoteIOBoard (inputs 1 to 4, outputs 1 to 6 at first). The server knows how
// many ports a board really has: when it reports the whole board
// (GetIOBoardIOStatusFromServer), the ranges become those of the ports it
// names. Each request opens a channel of its own
// and aborts it afterwards. A failed request is logged through the toolkit
// logger and yields a neutral result (Invalid, a default status, false); the
// server judges the port of a request, the board does not check it first.
//
// Thread safety: every member may be called from any thread, also while
// pushes are merged. The cache is guarded by the board's own mutex, which is
// never held during a request or while an event is raised. Events are raised
// synchronously on the thread that caused the change: the caller's thread for
// the board's requests, the thread of the server's callback for pushes. A
// handler may call back into the board. Two merges on two threads may raise
// their events interleaved.
//
// After an exception: a cache read of a port the board lacks throws
// DiscreteIOPortOutOfRangeException and changes nothing. A request whose
// channel cannot be obtained throws that failure to the caller; the cache is
// unchanged. An exception thrown by an event handler during a request is
// logged as the request's failure (the cache already holds the new state);
// during a merge of a whole status (a push, or the answer of
// GetIOBoardIOStatusFromServer) the events of the other changed ports are
// raised all the same, and then the first handler's exception propagates to
// the push's deliverer (or is logged as the request's failure). The board
// stays usable in every case.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/client/ClientNotify.hpp"
#include "tessel/client/ServiceOverride.hpp"
#include "tessel/contracts/IAPIServiceIO.hpp"
#include "tessel/contracts/IORecords.hpp"
#include "tessel/events/Event.hpp"
#include "tessel/io/PortStatusEventArgs.hpp"

namespace Korvax::Tessel::APIClient {

class IOBoard : public ServiceOverride<APIServiceIOReference::IAPIServiceIO> {
 public:
  using InputStatusPtr = std::shared_ptr<APIServiceIOReference::InputStatus>;
  using IOBoardIOStatusPtr = std::shared_ptr<APIServiceIOReference::IOBoardIOStatus>;
  using Level = APIServiceIOReference::enumElectricalLevel;
  using BoardTypeT = APIServiceIOReference::enumIOBoardType;

  IOBoard(const IOBoard&) = delete;
  IOBoard& operator=(const IOBoard&) = delete;
  virtual ~IOBoard() = default;

  // The board's slot and its inclusive port ranges. thread-safe
  [[nodiscard]] std::uint8_t SlotNo() const noexcept { return slotNo_; }
  [[nodiscard]] std::uint8_t MinInputPort() const;
  [[nodiscard]] std::uint8_t MaxInputPort() const;
  [[nodiscard]] std::uint8_t MinOutputPort() const;
  [[nodiscard]] std::uint8_t MaxOutputPort() const;

  // Cache reads; no request. thread-safe
  [[nodiscard]] bool IsAvailable();
  // The cached level; throws Exceptions::DiscreteIOPortOutOfRangeException
  // when the board has no such output port.
  [[nodiscard]] Level OutputStatus(std::uint8_t portNo);
  // A copy of the cached input status; throws
  // Exceptions::DiscreteIOPortOutOfRangeException when the board has no such
  // input port. Later merges do not show through the copy.
  [[nodiscard]] InputStatusPtr InputStatus(std::uint8_t portNo);

  // Requests to the IO service. thread-safe
  //
  // The whole board status. An answer whose IsAvailable is true is merged
  // into the cache, after the port ranges have become those of the ports it
  // names (in both directions; a port kept in the new ranges keeps its
  // state); an answer that reports the board unavailable leaves the cache
  // alone. Returns the answer itself, or a new default status when the server
  // sent none or the request failed.
  IOBoardIOStatusPtr GetIOBoardIOStatusFromServer();
  // The level of one output; merged unless Invalid. Invalid on failure.
  Level GetOutputIOStatusFromServer(std::uint8_t portNo);
  // The status of one input; merged when valid. Returns the answer itself,
  // or a new default input status when the server sent none or the request
  // failed.
  InputStatusPtr GetInputIOStatusFromServer(std::uint8_t portNo);
  // Resets the input's edge flag at the server; returns the server's answer,
  // false on failure. When the server confirms, the cached flag is cleared
  // without an event (a port the cache lacks has no flag to clear).
  bool ResetRisingEdgeEvent(std::uint8_t portNo);
  bool ResetFallingEdgeEvent(std::uint8_t portNo);
  // Sets an output; on success merges the level, which raises
  // OutputPortStatusChanged when it differs from the cached one. false on
  // failure.
  bool SetOutputStatusToServer(std::uint8_t portNo, Level value);

  // Drops the dispatcher and the cache. The board stays usable: the next
  // use builds a default cache. Subscribers stay subscribed. thread-safe
  virtual void Dispose();

  // Library-internal: merges a whole board status (the push routing of the
  // manager). Ports outside the board's ranges are skipped; ports the status
  // does not mention keep their state; input events come before output
  // events. Every changed port raises its event even when a handler throws;
  // the first exception is rethrown after the last event. A null status
  // changes nothing. thread-safe
  void SetIOStatus(const IOBoardIOStatusPtr& status);

  // UnitTestFlag, MockAPIService: the library-internal service override
  // (inherited). While the flag is set, every request goes to the given object
  // instead of a new channel. thread-safe

  // Sender: the board.
  Events::Event<IOBoard, Events::InputStatusEventArgs> InputPortStatusChanged;
  Events::Event<IOBoard, Events::OutputStatusEventArgs> OutputPortStatusChanged;

 protected:
  // Builds a default cache for inputs 1 to 4 and outputs 1 to 4.
  IOBoard(const std::string& apiServerIP, std::int32_t apiServerPort, const std::string& clientID,
          BoardTypeT boardType, std::uint8_t slotNo, std::shared_ptr<ClientNotify> clientNotify);

  // Sets the four ranges (inclusive, inputs first) and rebuilds the cache at
  // its default. Every range up to port 255 is supported. Throws
  // std::invalid_argument when a maximum lies below its minimum; the four
  // range values are then already stored, while the cache keeps the ports of
  // the previous ranges.
  void SetBoardIOPorts(std::uint8_t minInputPortNo, std::uint8_t maxInputPortNo,
                       std::uint8_t minOutputPortNo, std::uint8_t maxOutputPortNo);

  // Raise the port events (nothing is built without subscribers).
  void DoInputPortStatusChanged(std::uint8_t portNo, const InputStatusPtr& status);
  void DoOutputPortStatusChanged(std::uint8_t portNo, Level status);

 private:
  struct Ranges {
    std::uint8_t minInput = 1;
    std::uint8_t maxInput = 4;
    std::uint8_t minOutput = 1;
    std::uint8_t maxOutput = 4;
  };
  struct InputChange {
    std::uint8_t port;
    InputStatusPtr status;
  };
  struct OutputChange {
    std::uint8_t port;
    Level level;
  };

  // Everything below needs mutex_ held.
  IOBoardIOStatusPtr& EnsureCacheLocked();
  bool MergeInputLocked(std::uint8_t portNo, const APIServiceIOReference::InputStatus& status);
  bool MergeOutputLocked(std::uint8_t portNo, Level level);
  [[nodiscard]] IOBoardIOStatusPtr DefaultStatusLocked() const;
  // The cached entry; throws the port error when the board lacks the input.
  [[nodiscard]] const InputStatusPtr& CachedInputLocked(std::uint8_t portNo);

  // Merges of one port from an answer; raise the event outside the lock.
  void UpdateInputPortStatus(std::uint8_t portNo, const InputStatusPtr& status);
  void UpdateOutputPortStatus(std::uint8_t portNo, Level level);
  bool ResetEdgeEvent(bool rising, std::uint8_t portNo);

  template <class R, class Call>
  R Request(std::string_view operation, std::string_view name, std::optional<std::uint8_t> portNo,
            R neutral, Call&& call);
  void FollowReportedPortsLocked(const APIServiceIOReference::IOBoardIOStatus& status);

  // Fixed at construction.
  const std::string apiServerIP_;
  const std::int32_t apiServerPort_;
  const OptionalString clientID_;
  const BoardTypeT boardType_;
  const std::uint8_t slotNo_;

  mutable std::mutex mutex_;
  Ranges ranges_;
  IOBoardIOStatusPtr cache_;  // null only after Dispose, until the next use
  std::shared_ptr<ClientNotify> clientNotify_;
};

// A board in a local slot: inputs 1 to 4, outputs 1 to 4 until the server
// reports others.
class LocalIOBoard : public IOBoard {
 public:
  LocalIOBoard(const std::string& apiServerIP, std::int32_t apiServerPort,
               const std::string& clientID, std::uint8_t slotNo,
               std::shared_ptr<ClientNotify> clientNotify);
};

// A board in a remote slot: inputs 1 to 4, outputs 1 to 6 until the server
// reports others.
class RemoteIOBoard : public IOBoard {
 public:
  RemoteIOBoard(const std::string& apiServerIP, std::int32_t apiServerPort,
                const std::string& clientID, std::uint8_t slotNo,
                std::shared_ptr<ClientNotify> clientNotify);
};

}  // namespace Korvax::Tessel::APIClient
