/*
 * Composes the messages of the discrete IO exceptions and stores the values that describe the
 * failure. The public constructors of the two derived classes lead to one constructor marked with
 * Composed, which receives the finished text and sets the fields. From there the base class puts
 * the common prefix in front, so text passed down the chain must not contain it already.
 */
#include "tessel/io/DiscreteIOExceptions.hpp"

#include <utility>

namespace Korvax::Tessel::APIClient::Exceptions {
namespace {

using APIServiceIOReference::enumIOBoardType;
using APIServiceIOReference::enumIODirection;

constexpr const char* kPrefix = "Discrete IO error: ";
// Repeats the prefix because the default constructor passes this text on as it is; a change to
// kPrefix has to be made here too.
constexpr const char* kGeneralMessage = "Discrete IO error: an IO board or port could not be used";
constexpr const char* kSeparator = "; ";

// Any type other than LocalIO reads as "remote".
const char* BoardWord(enumIOBoardType type) {
  return type == enumIOBoardType::LocalIO ? "local" : "remote";
}

const char* DirectionWord(enumIODirection direction) {
  return direction == enumIODirection::IO_Input ? "input" : "output";
}

// std::to_string takes the slot as an integer, so slot 3 prints as "3" and not as the character
// with that code. For a local board the result is "slot 3 holds no local IO board".
std::string DeviceDetail(enumIOBoardType boardType, std::uint8_t slotNo) {
  return "slot " + std::to_string(slotNo) + " holds no " + BoardWord(boardType) + " IO board";
}

// Only words the values and does not compare them. Port 9 of a local board with input ports 1 to 8
// gives "port 9 of the local IO board lies outside the input range, which starts at 1; the highest
// input port is 8".
std::string PortDetail(enumIOBoardType boardType, enumIODirection direction, std::uint8_t portNo,
                       std::uint8_t minPortNo, std::uint8_t maxPortNo) {
  return "port " + std::to_string(portNo) + " of the " + BoardWord(boardType) +
         " IO board lies outside the " + DirectionWord(direction) + " range, which starts at " +
         std::to_string(minPortNo) + "; the highest " + DirectionWord(direction) + " port is " +
         std::to_string(maxPortNo);
}

// The caller's words come first: "cannot read" for local slot 3 ends up, with the prefix, as
// "Discrete IO error: cannot read; slot 3 holds no local IO board".
std::string WithCallerMessage(const std::string& message, const std::string& detail) {
  return message + kSeparator + detail;
}

}  // namespace

DiscreteIOException::DiscreteIOException() : std::runtime_error(kGeneralMessage) {}

DiscreteIOException::DiscreteIOException(const std::string& message)
    : std::runtime_error(kPrefix + message) {}

// A null inner means that there is no underlying exception; the derived constructors without an
// inner argument pass null.
DiscreteIOException::DiscreteIOException(const std::string& message, std::exception_ptr inner)
    : std::runtime_error(kPrefix + message), inner_(std::move(inner)) {}

// The Composed argument selects the last constructor. Without it the call would match the public
// one with an inner exception, which would append the same detail a second time.
DiscreteIODeviceNotExistException::DiscreteIODeviceNotExistException(BoardTypeT boardType,
                                                                     std::uint8_t slotNo)
    : DiscreteIODeviceNotExistException(boardType, slotNo, DeviceDetail(boardType, slotNo), nullptr,
                                        Composed{}) {}

// Adds nothing to the message itself; the constructor it delegates to appends the slot detail.
DiscreteIODeviceNotExistException::DiscreteIODeviceNotExistException(BoardTypeT boardType,
                                                                     std::uint8_t slotNo,
                                                                     const std::string& message)
    : DiscreteIODeviceNotExistException(boardType, slotNo, message, nullptr) {}

DiscreteIODeviceNotExistException::DiscreteIODeviceNotExistException(BoardTypeT boardType,
                                                                     std::uint8_t slotNo,
                                                                     const std::string& message,
                                                                     std::exception_ptr inner)
    : DiscreteIODeviceNotExistException(boardType, slotNo,
                                        WithCallerMessage(message, DeviceDetail(boardType, slotNo)),
                                        std::move(inner), Composed{}) {}

// The text is taken as complete apart from the prefix, so a new constructor that delegates here
// has to add the slot detail itself.
DiscreteIODeviceNotExistException::DiscreteIODeviceNotExistException(BoardTypeT boardType,
                                                                     std::uint8_t slotNo,
                                                                     const std::string& text,
                                                                     std::exception_ptr inner,
                                                                     Composed)
    : DiscreteIOException(text, std::move(inner)), slotNo_(slotNo), boardType_(boardType) {}

// The three port numbers share one type, so the compiler does not notice if they are exchanged;
// the order is the port, then the lowest, then the highest.
DiscreteIOPortOutOfRangeException::DiscreteIOPortOutOfRangeException(BoardTypeT boardType,
                                                                     DirectionT direction,
                                                                     std::uint8_t portNo,
                                                                     std::uint8_t minPortNo,
                                                                     std::uint8_t maxPortNo)
    : DiscreteIOPortOutOfRangeException(
          boardType, direction, portNo, minPortNo, maxPortNo,
          PortDetail(boardType, direction, portNo, minPortNo, maxPortNo), nullptr, Composed{}) {}

DiscreteIOPortOutOfRangeException::DiscreteIOPortOutOfRangeException(
    BoardTypeT boardType, DirectionT direction, std::uint8_t portNo, std::uint8_t minPortNo,
    std::uint8_t maxPortNo, const std::string& message)
    : DiscreteIOPortOutOfRangeException(boardType, direction, portNo, minPortNo, maxPortNo, message,
                                        nullptr) {}

// The detail is built from the same values that are stored in the fields, so the message and the
// fields agree.
DiscreteIOPortOutOfRangeException::DiscreteIOPortOutOfRangeException(
    BoardTypeT boardType, DirectionT direction, std::uint8_t portNo, std::uint8_t minPortNo,
    std::uint8_t maxPortNo, const std::string& message, std::exception_ptr inner)
    : DiscreteIOPortOutOfRangeException(
          boardType, direction, portNo, minPortNo, maxPortNo,
          WithCallerMessage(message,
                            PortDetail(boardType, direction, portNo, minPortNo, maxPortNo)),
          std::move(inner), Composed{}) {}

// The bounds are stored as given, without a check that the port lies outside them; deciding that
// is up to the code that throws.
DiscreteIOPortOutOfRangeException::DiscreteIOPortOutOfRangeException(
    BoardTypeT boardType, DirectionT direction, std::uint8_t portNo, std::uint8_t minPortNo,
    std::uint8_t maxPortNo, const std::string& text, std::exception_ptr inner, Composed)
    : DiscreteIOException(text, std::move(inner)),
      portNo_(portNo),
      boardType_(boardType),
      direction_(direction),
      minPortNo_(minPortNo),
      maxPortNo_(maxPortNo) {}

}  // namespace Korvax::Tessel::APIClient::Exceptions
