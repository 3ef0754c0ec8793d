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
//
// A message that needs formatting is given as a callable, so that the text is
// built only when its rung is taken:
//   Rung<Communication>([&] { return "... slot " + std::to_string(slot); }, Level2, false)
// The usual one, "<operation>: <what>", is OperationText; LevelOf<Kind> is the
// level that a rung for Kind logs at.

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

// A service fault that the operation does not declare is logged at level 1,
// every other failure at level 2.
template <class Kind>
inline constexpr LogLevel LevelOf = std::is_same_v<Kind, AnyFault> ? Level1 : Level2;

// The log message "<operation>: <what>", built only when its rung is taken.
// Both texts must outlive the ladder (literals, as a rule).
struct OperationText {
  std::string_view operation;
  std::string_view what;

  [[nodiscard]] std::string operator()() const {
    std::string text(operation);
    text.append(": ").append(what);
    return text;
  }
};

// One rung of a ladder, made by Rung<Kind>(...): catches Kind, logs the
// message (a text, or a callable returning one, called only when the rung is
// taken; the callable may take the caught failure) at the level, and yields
// the result.
template <class Kind, class Result, class Message>
struct LadderRung {
  using Exception = Kind;
  Message message;
  LogLevel level;
  Result result;

  [[nodiscard]] std::string Text() const {
    if constexpr (std::is_invocable_v<const Message&>) {
      return std::string(message());
    } else {
      return std::string(message);
    }
  }
  // A callable message may take the caught failure (to log a fault detail's text).
  [[nodiscard]] std::string Text(const Kind& caught) const {
    if constexpr (std::is_invocable_v<const Message&, const Kind&>) {
      return std::string(message(caught));
    } else {
      return Text();
    }
  }
};

namespace detail {
// Texts are kept as views (rungs are built on every call, taken rarely);
// an owning std::string and callables are kept as given.
template <class M>
using RungMessage = std::conditional_t<std::is_convertible_v<const M&, std::string_view> &&
                                           !std::is_same_v<M, std::string>,
                                       std::string_view, M>;
}  // namespace detail

// Rung<Kind>(message, level[, result]) or Rung<Kind, Result>(...): the result
// type is deduced unless given; without a result the rung yields Result{}.
template <class Kind, class Result = std::monostate, class Message>
[[nodiscard]] auto Rung(Message&& message, LogLevel level, Result result = {}) {
  using M = detail::RungMessage<std::decay_t<Message>>;
  return LadderRung<Kind, Result, M>{M(std::forward<Message>(message)), level, std::move(result)};
}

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
  static_assert(sizeof...(Rungs) > 0, "a ladder needs at least one rung");
  try {
    return body();
  } catch (...) {
    return detail::Handle<R>(std::current_exception(), rungs...);
  }
}

}  // namespace tessel::service
