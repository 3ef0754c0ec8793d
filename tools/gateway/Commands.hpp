#pragma once
// Commands that arrive on PREFIX/TERMINAL/cmd/NAME: their parsing and checks
// (done on the broker session's thread, before anything reaches a terminal)
// and the answers.
//
// A payload is a JSON object (an empty payload counts as {}); "id", when
// given, is echoed in the answer. Where an answer goes: the MQTT 5 response
// topic of the request, else PREFIX/TERMINAL/reply/NAME.
#include <optional>
#include <string>

#include "Json.hpp"

namespace tessel::gateway {

enum class CommandKind {
  Tare,
  KeypadTare,
  ClearTare,
  Zero,
  SwitchUnit,
  SwitchScale,
  SetOutput,
  ResetEdge,
  PlcOutput,
  AnalogOutput,
};

struct Command {
  CommandKind kind{};
  std::string name;  // as in the topic
  Json args = Json::object();
  Json id;  // null when not given
  std::string replyTopic;
  std::string correlation;
};

// A command that cannot be performed, with the kind of the failure for the
// answer ("bad-request", "unknown-terminal", "not-connected", "busy",
// "not-found", "fault", "timeout", "communication", "failed").
struct CommandError {
  std::string kind;
  std::string text;
};

// The command for a name and payload, or the reason it is malformed. Checks
// the names, types and ranges of the arguments; whether the scale, board or
// port exists is for the terminal to say.
std::optional<Command> ParseCommand(const std::string& name, const std::string& payload,
                                    CommandError& error);

// The answer's payload: {"ts", "command", "id"?, "ok", "result"?, "error"?}.
std::string AnswerPayload(const std::string& name, const Json& id, bool ok, const Json& result,
                          const CommandError* error);

}  // namespace tessel::gateway
