#pragma once
// Arguments of the two port events of an IO board: the board's slot, the
// port whose cached state changed, and the new state.

#include <cstdint>
#include <memory>
#include <utility>

#include "tessel/contracts/IORecords.hpp"
#include "tessel/events/Event.hpp"

namespace Korvax::Tessel::APIClient::Events {

// An input port changed. Status is the very status object that the board
// merged (from a push or from an answer of the server), not a copy of its
// cache entry.
class InputStatusEventArgs : public EventArgs {
 public:
  InputStatusEventArgs(std::uint8_t slotNo, std::uint8_t portNo,
                       std::shared_ptr<APIServiceIOReference::InputStatus> status)
      : slotNo_(slotNo), portNo_(portNo), status_(std::move(status)) {}

  [[nodiscard]] std::uint8_t SlotNo() const noexcept { return slotNo_; }
  [[nodiscard]] std::uint8_t PortNo() const noexcept { return portNo_; }
  [[nodiscard]] const std::shared_ptr<APIServiceIOReference::InputStatus>& Status() const noexcept {
    return status_;
  }

 private:
  std::uint8_t slotNo_;
  std::uint8_t portNo_;
  std::shared_ptr<APIServiceIOReference::InputStatus> status_;
};

// An output port changed to the level Status.
class OutputStatusEventArgs : public EventArgs {
 public:
  OutputStatusEventArgs(std::uint8_t slotNo, std::uint8_t portNo,
                        APIServiceIOReference::enumElectricalLevel status)
      : slotNo_(slotNo), portNo_(portNo), status_(status) {}

  [[nodiscard]] std::uint8_t SlotNo() const noexcept { return slotNo_; }
  [[nodiscard]] std::uint8_t PortNo() const noexcept { return portNo_; }
  [[nodiscard]] APIServiceIOReference::enumElectricalLevel Status() const noexcept {
    return status_;
  }

 private:
  std::uint8_t slotNo_;
  std::uint8_t portNo_;
  APIServiceIOReference::enumElectricalLevel status_;
};

}  // namespace Korvax::Tessel::APIClient::Events
