#pragma once
// The catch ladder of a remote operation: an ordered list of rungs, each
// naming the failure kind it catches, the log message, the log level and the
// result the operation then returns. The first rung whose kind matches writes
// one record through the toolkit logger and yields its result; a failure that
// no rung names propagates. Rungs are tried in the order given, so the order
// of a ladder is kept by construction.
//
//   return RunLadder([&] { return service.ButtonTareScale(id, no); },
//                    Rung<TypedFault<ScaleNotExistExceptionFault>>("...", Level2, TARE_FAILED),
//                    Rung<AnyFault>("...", Level1, TARE_FAILED), ...);

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessel/client/Exceptions.hpp"
#include "tessel/client/QorinLogger.hpp"

namespace tessel::service {

namespace api = ::Korvax::Tessel::APIClient;
using LogLevel = ::Qorin::Common::Toolkit::Log::LogLevel;
inline constexpr LogLevel Level1 = LogLevel::Error;    // a fault the operation does not declare
inline constexpr LogLevel Level2 = LogLevel::Warning;  // every other failure

// Failure kinds a rung can catch.
template <class TDetail>
using TypedFault = api::FaultException<TDetail>;  // a fault the operation declares
using AnyFault = api::FaultException<>;           // any service fault
using Communication = api::CommunicationException;
using Timeout = api::TimeoutException;
using AnyError = std::exception;  // everything else

// A rung: catches Kind, logs Message (a text, or a callable returning one,
// built only when the rung is taken; the callable may take the caught
// failure) at Level, and yields Result.
template <class Kind, class Result = std::monostate, class Message = std::string_view>
struct Rung {
  using Exception = Kind;
  Message message;
  LogLevel level;
  Result result;

  Rung(Message m, LogLevel l, Result r = {})
      : message(std::move(m)), level(l), result(std::move(r)) {}

  [[nodiscard]] std::string Text() const {
    if constexpr (std::is_invocable_v<const Message&>) {
      return std::string(message());
    } else {
      return std::string(message);
    }
  }
  [[nodiscard]] std::string Text(const Kind& caught) const {
    if constexpr (std::is_invocable_v<const Message&, const Kind&>) {
      return std::string(message(caught));
    } else {
      return Text();
    }
  }
};

namespace detail {
template <class R, class Rung0, class... Rest>
R Handle(const std::exception_ptr& failure, const Rung0& rung, const Rest&... rest) {
  try {
    std::rethrow_exception(failure);
  } catch (const typename Rung0::Exception& e) {
    ::Qorin::Common::Toolkit::Log::QorinLogger::WriteLog(rung.Text(e), e, rung.level);
    if constexpr (!std::is_void_v<R>)
      return static_cast<R>(rung.result);
  } catch (...) {
    if constexpr (sizeof...(Rest) > 0) {
      return Handle<R>(failure, rest...);
    } else {
      throw;
    }
  }
}
}  // namespace detail

// Runs body; on a failure, the first matching rung logs it and gives the result.
template <class Body, class... Rungs>
auto RunLadder(Body&& body, const Rungs&... rungs) -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (...) {
    return detail::Handle<R>(std::current_exception(), rungs...);
  }
}

}  // namespace tessel::service
