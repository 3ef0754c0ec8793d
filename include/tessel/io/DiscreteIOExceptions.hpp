#pragma once
// Errors of the discrete IO subsystem.
//
//   DiscreteIOException                    any discrete IO error
//     DiscreteIODeviceNotExistException    no board of a type in a slot
//     DiscreteIOPortOutOfRangeException    a port a board does not have
//
// Every message starts with the same prefix ("Discrete IO error: "). A
// caller's message, when given, comes before the detail text of the two
// specific errors. The inner error is kept as a std::exception_ptr, so it can
// be rethrown to test its kind.
//
// The library raises DiscreteIOPortOutOfRangeException from the cache reads
// of a board (IOBoard::OutputStatus, IOBoard::InputStatus). The other two are
// for callers; the manager's board lookups answer a missing board with null.
//
// These classes have no serialized form of their own: C++ has no platform
// serialization of exceptions. Copies keep every property and the inner error.
//
// Thread safety: the objects are immutable; copying never throws.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "tessel/contracts/Enumerations.hpp"

namespace Korvax::Tessel::APIClient::Exceptions {

class DiscreteIOException : public std::runtime_error {
 public:
  // The general message.
  DiscreteIOException();
  // The prefix followed by message.
  explicit DiscreteIOException(const std::string& message);
  // The prefix followed by message; inner becomes the inner error.
  DiscreteIOException(const std::string& message, std::exception_ptr inner);

  // The error that caused this one, or null.
  [[nodiscard]] const std::exception_ptr& InnerException() const noexcept { return inner_; }

 private:
  std::exception_ptr inner_;
};

class DiscreteIODeviceNotExistException : public DiscreteIOException {
 public:
  using BoardTypeT = APIServiceIOReference::enumIOBoardType;

  DiscreteIODeviceNotExistException(BoardTypeT boardType, std::uint8_t slotNo);
  DiscreteIODeviceNotExistException(BoardTypeT boardType, std::uint8_t slotNo,
                                    const std::string& message);
  DiscreteIODeviceNotExistException(BoardTypeT boardType, std::uint8_t slotNo,
                                    const std::string& message, std::exception_ptr inner);

  [[nodiscard]] std::uint8_t SlotNo() const noexcept { return slotNo_; }
  [[nodiscard]] BoardTypeT BoardType() const noexcept { return boardType_; }

 private:
  struct Composed {};
  // text is the whole message after the prefix.
  DiscreteIODeviceNotExistException(BoardTypeT boardType, std::uint8_t slotNo,
                                    const std::string& text, std::exception_ptr inner, Composed);

  std::uint8_t slotNo_;
  BoardTypeT boardType_;
};

class DiscreteIOPortOutOfRangeException : public DiscreteIOException {
 public:
  using BoardTypeT = APIServiceIOReference::enumIOBoardType;
  using DirectionT = APIServiceIOReference::enumIODirection;

  DiscreteIOPortOutOfRangeException(BoardTypeT boardType, DirectionT direction, std::uint8_t portNo,
                                    std::uint8_t minPortNo, std::uint8_t maxPortNo);
  DiscreteIOPortOutOfRangeException(BoardTypeT boardType, DirectionT direction, std::uint8_t portNo,
                                    std::uint8_t minPortNo, std::uint8_t maxPortNo,
                                    const std::string& message);
  DiscreteIOPortOutOfRangeException(BoardTypeT boardType, DirectionT direction, std::uint8_t portNo,
                                    std::uint8_t minPortNo, std::uint8_t maxPortNo,
                                    const std::string& message, std::exception_ptr inner);

  // The port that was asked for.
  [[nodiscard]] std::uint8_t PortNo() const noexcept { return portNo_; }
  [[nodiscard]] BoardTypeT BoardType() const noexcept { return boardType_; }
  [[nodiscard]] DirectionT Direction() const noexcept { return direction_; }
  // The board's inclusive port range in that direction.
  [[nodiscard]] std::uint8_t MinPortNo() const noexcept { return minPortNo_; }
  [[nodiscard]] std::uint8_t MaxPortNo() const noexcept { return maxPortNo_; }

 private:
  struct Composed {};
  // text is the whole message after the prefix.
  DiscreteIOPortOutOfRangeException(BoardTypeT boardType, DirectionT direction, std::uint8_t portNo,
                                    std::uint8_t minPortNo, std::uint8_t maxPortNo,
                                    const std::string& text, std::exception_ptr inner, Composed);

  std::uint8_t portNo_;
  BoardTypeT boardType_;
  DirectionT direction_;
  std::uint8_t minPortNo_;
  std::uint8_t maxPortNo_;
};

}  // namespace Korvax::Tessel::APIClient::Exceptions
