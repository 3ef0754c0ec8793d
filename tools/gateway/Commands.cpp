/*
 * Turns a command's name and payload text into a checked Command, and builds the JSON text of the
 * answer. ParseCommand looks the name up in a fixed table, parses the payload, takes "id" out of
 * the arguments, refuses argument names that the table does not list, and then lets a Checker test
 * the values that the kind of command needs. The first failure ends the work: its text goes into
 * the caller's CommandError and no Command is returned. Apart from the read-only table, nothing is
 * kept between calls.
 */
#include "Commands.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <set>

namespace tessel::gateway {
namespace {

namespace W = api::APIServiceReference;

// Counted in bytes and inclusive: a payload of 65536 bytes is still parsed, one of 65537 is
// refused.
constexpr std::size_t kMaxPayload = 64 * 1024;
namespace IO = api::APIServiceIOReference;

// What a command name stands for. The set only decides which argument names may appear; whether
// one is required, and its type and range, is settled in the switch of ParseCommand. A new
// argument has to be entered in both places.
struct Rule {
  CommandKind kind;
  std::set<std::string> allowed;  // argument names besides "id"
};

// Built on the first call and shared afterwards. Returning the same map each time is also what
// makes comparing find() with end() across two calls valid.
const std::map<std::string, Rule>& Rules() {
  static const std::map<std::string, Rule> rules = {
      {"tare", {CommandKind::Tare, {"scale"}}},
      {"keypad-tare", {CommandKind::KeypadTare, {"scale", "weight", "unit", "digits"}}},
      {"clear-tare", {CommandKind::ClearTare, {"scale"}}},
      {"zero", {CommandKind::Zero, {"scale"}}},
      {"switch-unit", {CommandKind::SwitchUnit, {"scale", "unit"}}},
      {"switch-scale", {CommandKind::SwitchScale, {"scale"}}},
      {"set-output", {CommandKind::SetOutput, {"type", "slot", "port", "level"}}},
      {"reset-edge", {CommandKind::ResetEdge, {"type", "slot", "port", "edge"}}},
      {"plc-output", {CommandKind::PlcOutput, {"data"}}},
      {"analog-output", {CommandKind::AnalogOutput, {"value"}}},
  };
  return rules;
}

// Tests single arguments of one command. Each test returns true when the argument is acceptable
// and otherwise stores the reason and returns false, so tests can be joined with && and the first
// failure is the one reported. It holds references only: the arguments and the error must outlive
// it.
class Checker {
 public:
  Checker(const Json& args, CommandError& error) : args_(args), error_(error) {}

  bool Integer(const char* key, bool required, std::int64_t min, std::int64_t max) {
    // The test for presence comes first because operator[] on a const JSON object requires that
    // the key exists. An absent optional argument passes.
    if (!args_.contains(key))
      return !required || Fail(std::string("\"") + key + "\" is missing");
    const Json& v = args_[key];
    if (!v.is_number_integer())
      return Fail(std::string("\"") + key + "\" must be an integer");
    // An unsigned value above the signed 64-bit range turns negative here, and the range check
    // then refuses it, since the minimums in use are 0 or 1.
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max)
      return Fail(std::string("\"") + key + "\" must be from " + std::to_string(min) + " to " +
                  std::to_string(max));
    return true;
  }

  bool Number(const char* key, bool required) {
    if (!args_.contains(key))
      return !required || Fail(std::string("\"") + key + "\" is missing");
    const Json& v = args_[key];
    if (!v.is_number() || !std::isfinite(v.get<double>()))
      return Fail(std::string("\"") + key + "\" must be a number");
    return true;
  }

  template <class E>
  bool Enum(const char* key, bool required) {
    if (!args_.contains(key))
      return !required || Fail(std::string("\"") + key + "\" is missing");
    const Json& v = args_[key];
    if (!v.is_string() || !api::EnumFromName<E>(v.get<std::string>()))
      return Fail(std::string("\"") + key + "\" is not a known value");
    return true;
  }

  // Has no "required" flag: an absent key fails. The comparison is exact, so "high" does not match
  // "High", and a value that is not a string gets the same message with the list of choices.
  bool OneOf(const char* key, std::initializer_list<const char*> values) {
    if (!args_.contains(key))
      return Fail(std::string("\"") + key + "\" is missing");
    const Json& v = args_[key];
    if (v.is_string())
      for (const char* value : values)
        if (v.get<std::string>() == value)
          return true;
    std::string list;
    for (const char* value : values)
      list += (list.empty() ? "" : ", ") + std::string(value);
    return Fail(std::string("\"") + key + "\" must be one of " + list);
  }

  bool Hex(const char* key) {
    if (!args_.contains(key) || !args_[key].is_string())
      return Fail(std::string("\"") + key + "\" must be a string of hexadecimal bytes");
    const auto text = args_[key].get<std::string>();
    std::size_t digits = 0;
    for (const char c : text) {
      if (std::isxdigit(static_cast<unsigned char>(c)))
        ++digits;
      else if (c != ' ')
        return Fail(std::string("\"") + key + "\" must be a string of hexadecimal bytes");
    }
    // Spaces are not counted: "0A FF" has 4 digits and passes as 2 bytes, "0AF" has 3 and fails.
    // The upper limit is 2048 digits.
    if (digits == 0 || digits % 2 != 0 || digits > 2 * 1024)
      return Fail(std::string("\"") + key + "\" must hold 1 to 1024 whole bytes");
    return true;
  }

 private:
  // Always returns false so that a caller can store the reason and leave in one statement.
  bool Fail(std::string text) {
    error_ = {"bad-request", std::move(text)};
    return false;
  }

  const Json& args_;
  CommandError& error_;
};

}  // namespace

std::optional<Command> ParseCommand(const std::string& name, const std::string& payload,
                                    CommandError& error) {
  const auto rule = Rules().find(name);
  if (rule == Rules().end()) {
    error = {"bad-request", "unknown command \"" + name + "\""};
    return std::nullopt;
  }
  Command command;
  command.kind = rule->second.kind;
  command.name = name;
  if (payload.size() > kMaxPayload) {
    error = {"bad-request", "the payload is larger than 64 KiB"};
    return std::nullopt;
  }
  // An empty payload skips parsing and leaves the arguments as the empty object that Command
  // starts with. Required arguments are then reported as missing further down.
  if (!payload.empty()) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    command.args = Json::parse(payload, nullptr, false);
    if (command.args.is_discarded()) {
      error = {"bad-request", "the payload is not JSON"};
      return std::nullopt;
    }
    if (!command.args.is_object()) {
      error = {"bad-request", "the payload must be a JSON object"};
      return std::nullopt;
    }
  }
  // Taken out before the names are checked, because "id" is in no rule's set and would be refused
  // as unknown. It is copied before the erase, which invalidates the iterator. Its JSON type is
  // not restricted.
  if (auto id = command.args.find("id"); id != command.args.end()) {
    command.id = *id;
    command.args.erase(id);
  }
  for (const auto& [key, value] : command.args.items()) {
    if (!rule->second.allowed.count(key)) {
      error = {"bad-request", "unknown argument \"" + key + "\""};
      return std::nullopt;
    }
  }
  Checker c(command.args, error);
  bool ok = true;
  // The order within a chain decides which fault is reported: for a keypad tare with scale 0 and
  // no weight, the message is about the scale.
  switch (command.kind) {
    case CommandKind::Tare:
    case CommandKind::ClearTare:
    case CommandKind::Zero:
      ok = c.Integer("scale", false, 1, 99);
      break;
    case CommandKind::KeypadTare:
      ok = c.Integer("scale", false, 1, 99) && c.Number("weight", true) &&
           c.Enum<W::enumWeightUnit>("unit", false) && c.Integer("digits", false, 0, 9);
      break;
    case CommandKind::SwitchUnit:
      ok = c.Integer("scale", false, 1, 99) && c.Enum<W::enumWeightUnit>("unit", false);
      break;
    case CommandKind::SwitchScale:
      ok = c.Integer("scale", true, 1, 99);
      break;
    case CommandKind::SetOutput:
      ok = c.Enum<IO::enumIOBoardType>("type", true) && c.Integer("slot", true, 0, 255) &&
           c.Integer("port", true, 0, 255) && c.OneOf("level", {"High", "Low"});
      break;
    case CommandKind::ResetEdge:
      ok = c.Enum<IO::enumIOBoardType>("type", true) && c.Integer("slot", true, 0, 255) &&
           c.Integer("port", true, 0, 255) && c.OneOf("edge", {"rising", "falling"});
      break;
    case CommandKind::PlcOutput:
      ok = c.Hex("data");
      break;
    case CommandKind::AnalogOutput:
      ok = c.Number("value", true);
      break;
  }
  if (!ok)
    return std::nullopt;
  return command;
}

std::string AnswerPayload(const std::string& name, const Json& id, bool ok, const Json& result,
                          const CommandError* error) {
  Json out = {{"ts", Now()}, {"command", name}};
  // A null "id", "result" or missing error leaves its member out instead of writing null.
  if (!id.is_null())
    out["id"] = id;
  out["ok"] = ok;
  if (!result.is_null())
    out["result"] = result;
  if (error)
    out["error"] = {{"kind", error->kind}, {"text", error->text}};
  return out.dump();
}

}  // namespace tessel::gateway
