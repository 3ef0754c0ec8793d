/*
 * Carries out the commands of the tool: Table binds a command's name, options and help text to a
 * run function, and AllCommands hands that table out. The functions here that talk to the terminal
 * share one pattern. They read and check the arguments first, so a wrong command line fails before
 * a connection is made, then open a Session and look up the scale, board or card. They take a mark
 * in the session's log before the request, so that a failure logged earlier is not blamed on it.
 * Operations that change something end in Expect or ExpectTrue, which check the outcome and pass
 * it to Report for text or JSON output; reads print their own result.
 */
#include "Commands.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "Format.hpp"
#include "Json.hpp"
#include "Session.hpp"

namespace tessel::ctl {
namespace {

namespace W = api::APIServiceReference;
namespace IO = api::APIServiceIOReference;

// ---------------------------------------------------------------- helpers

std::string ScaleList(const api::Terminal& terminal) {
  // Joins the keys of the scale map for error messages: scales 1 and 2 give "1, 2". A null map and
  // an empty one both give "none", so the message around it stays readable.
  std::string list;
  if (auto scales = terminal.Scales())
    for (const auto& [no, scale] : *scales)
      list += (list.empty() ? "" : ", ") + std::to_string(no);
  return list.empty() ? "none" : list;
}

// The number of --scale N; read before any connection opens.
std::optional<std::int32_t> ScaleOption(const Invocation& inv) {
  // The whole int32 range is accepted, because whether a scale of that number exists is known only
  // once PickScale has asked the terminal. An empty result means the option was absent, which
  // keeps it distinct from --scale 0.
  if (auto option = inv.Option("scale"))
    return ParseInt(*option, "--scale", INT32_MIN, INT32_MAX);
  return std::nullopt;
}

// The scale of --scale N, else the terminal's current scale.
std::shared_ptr<api::Scale> PickScale(const Session& session, std::optional<std::int32_t> option) {
  // Returns a scale or throws, so callers dereference the result without a test.
  const auto terminal = session.Terminal();
  // A number that was asked for does not fall back to another scale: taring or zeroing a different
  // scale than the one named would be worse than failing. The error lists the numbers that do
  // exist.
  if (option) {
    const std::int32_t no = *option;
    if (auto scale = terminal->Scale(no))
      return scale;
    throw OperationFailed("the terminal has no scale " + std::to_string(no) +
                          " (scales: " + ScaleList(*terminal) + ")");
  }
  // Without an option the current scale is used, and if the terminal has none, the first entry of
  // its scale map. The operation fails here only when that map is null or empty.
  if (auto scale = terminal->CurrentScale())
    return scale;
  if (auto scales = terminal->Scales(); scales && !scales->empty())
    return scales->begin()->second;
  throw OperationFailed("the terminal reports no scales");
}

// Turns a word into a unit by trying the enum's member names and the unit symbols, both without
// regard to case, so "KG" and "kg" are the same. It needs no session, which lets callers reject a
// bad unit before they connect.
W::enumWeightUnit ParseUnit(std::string_view text) {
  for (const auto& member : W::enumWeightUnit_Members) {
    const auto unit = static_cast<W::enumWeightUnit>(member.value);
    // None is skipped, so naming it on the command line ends in the usage error instead of sending
    // the terminal a request for no unit.
    if (unit != W::enumWeightUnit::None &&
        (SameWord(text, member.name) || SameWord(text, UnitSymbol(unit))))
      return unit;
  }
  std::string list;
  // The list in the message is built from the same member table as the match above, so a unit
  // added to the enum appears in both.
  for (const auto& member : W::enumWeightUnit_Members)
    if (member.value != 0)
      list += (list.empty() ? "" : ", ") + std::string(member.name);
  throw UsageError("unknown unit '" + std::string(text) + "' (units: " + list +
                   "; or kg, lb, g, oz, t)");
}

// An operation: its words for the text output, and its name and arguments
// for --json.
struct Op {
  std::string what;  // "tare scale 1"
  Json json;         // {"operation": "tare", "scale": 1}
};

// Puts the operation's name first and merges the arguments into the same flat object: "tare" with
// {"scale": 1} gives {"operation": "tare", "scale": 1}. An argument with the key "operation" would
// replace the name. The default is an empty object because a merge needs an object, not null.
Op MakeOp(std::string what, std::string_view operation, Json arguments = Json::object()) {
  Json json = {{"operation", operation}};
  json.update(arguments);
  return {std::move(what), std::move(json)};
}

// Prints the operation's result: "what: RESULT", or with --json the
// operation's object with "result" and "ok".
int Report(const Invocation& inv, Op op, const std::string& result) {
  // The success flag is written as true without a test, so this must be reached only after the
  // outcome was checked, as Expect and ExpectTrue do. The keys "result" and "ok" are set last and
  // would overwrite arguments of the same names.
  if (inv.global.json) {
    op.json["result"] = result;
    op.json["ok"] = true;
    PrintJson(op.json);
  } else {
    std::cout << op.what << ": " << result << std::endl;
  }
  return kExitOk;
}

// Fails unless the result is the success value; then reports it.
template <class E>
int Expect(const Invocation& inv, const Session& session, std::size_t mark, Op op, E result,
           E success) {
  // The result's name is taken once and serves both as the reason in a failure and as the result
  // in the report. The operation has already run by now, since its result came in as an argument.
  const std::string name = api::ToString(result);
  // The check has to come before the report: op is moved from in the next step, and its words are
  // still needed here for the error text.
  session.Check(mark, op.what, result == success, name);
  return Report(inv, std::move(op), name);
}

// The counterpart of Expect for calls that return a bare bool. There is no result value to name,
// so the fixed words "failed" and "done" stand in for it.
int ExpectTrue(const Invocation& inv, const Session& session, std::size_t mark, Op op, bool ok) {
  session.Check(mark, op.what, ok, "failed");
  return Report(inv, std::move(op), "done");
}

std::string ScaleName(const api::Scale& scale) {
  return "scale " + std::to_string(scale.ScaleNumber());
}

// ---------------------------------------------------------------- info

Json PLCJson(const api::CommonPLCCard& card) {
  // Used by both "info --json" and "plc --json", so a change of a key here changes the output of
  // both commands.
  return {{"PLCType", api::ToString(card.PLCType())},
          {"IsEnabled", JsonOf(card.IsEnabled())},
          {"IsAppModeEnabled", JsonOf(card.IsAppModeEnabled())},
          {"InputCyclicLength", card.InputCyclicLength()},
          {"OutputCyclicLength", card.OutputCyclicLength()}};
}

Json AnalogOutputJson(const api::AnalogOutputCard& card) {
  return {{"IsEnabled", JsonOf(card.IsEnabled())},
          {"IsAppModeEnabled", JsonOf(card.IsAppModeEnabled())},
          {"OutputType", api::ToString(card.OutputType())},
          {"ZeroValue", JsonOf(card.ZeroValue())},
          {"SpanValue", JsonOf(card.SpanValue())}};
}

// Shared by "info" and "plc show". The spaces after the labels line up the values, so a longer
// label means padding the others again.
void PrintPLC(const api::CommonPLCCard& card) {
  std::cout << "  PLCType             " << api::ToString(card.PLCType()) << "\n"
            << "  IsEnabled           " << ValueText(card.IsEnabled()) << "\n"
            << "  IsAppModeEnabled    " << ValueText(card.IsAppModeEnabled()) << "\n"
            << "  InputCyclicLength   " << card.InputCyclicLength() << "\n"
            << "  OutputCyclicLength  " << card.OutputCyclicLength() << "\n";
}

void PrintAnalogOutput(const api::AnalogOutputCard& card) {
  std::cout << "  IsEnabled         " << ValueText(card.IsEnabled()) << "\n"
            << "  IsAppModeEnabled  " << ValueText(card.IsAppModeEnabled()) << "\n"
            << "  OutputType        " << api::ToString(card.OutputType()) << "\n"
            << "  ZeroValue         " << Number(card.ZeroValue()) << "\n"
            << "  SpanValue         " << Number(card.SpanValue()) << "\n";
}

// Builds the level followed by the flags that apply. The two edge events are tested independently,
// so one input can show both " rising-edge" and " falling-edge" after its level.
std::string InputText(const std::shared_ptr<IO::InputStatus>& input) {
  if (!input)
    return "(absent)";
  std::string text = api::ToString(input->ElectricalLevel());
  if (input->HaveRisingEdgeEvent())
    text += " rising-edge";
  if (input->HaveFallingEdgeEvent())
    text += " falling-edge";
  if (!input->IsValid())
    text += " (not valid)";
  return text;
}

// An absent input keeps its port but gets a null level and no edge or validity keys, for example
// {"port": 3, "level": null}. A reader of the JSON has to test the level before using the other
// keys.
Json InputJson(std::uint8_t port, const std::shared_ptr<IO::InputStatus>& input) {
  Json out = {{"port", port}};
  if (!input) {
    out["level"] = nullptr;
    return out;
  }
  out["level"] = api::ToString(input->ElectricalLevel());
  out["risingEdge"] = input->HaveRisingEdgeEvent();
  out["fallingEdge"] = input->HaveFallingEdgeEvent();
  out["valid"] = input->IsValid();
  return out;
}

// Uses the same "port" and "level" keys as InputJson, so that RunIO can merge either object into
// its answer in the same way.
Json OutputJson(std::uint8_t port, IO::enumElectricalLevel level) {
  return {{"port", port}, {"level", api::ToString(level)}};
}

// A board as JSON: where it is, its port ranges (as the board object has
// them) and, when read, its status.
Json BoardJson(api::IOBoard& board, bool remote,
               const std::shared_ptr<IO::IOBoardIOStatus>& status, const std::string& failure) {
  // Type, slot and port ranges come from the board object, not from the status, so they are
  // present even when the status could not be read.
  Json out = {{"type", remote ? "RemoteIO" : "LocalIO"},
              {"slot", board.SlotNo()},
              {"inputPorts", {{"min", board.MinInputPort()}, {"max", board.MaxInputPort()}}},
              {"outputPorts", {{"min", board.MinOutputPort()}, {"max", board.MaxOutputPort()}}}};
  // A failure text takes precedence over a status that is present. A null status with no failure
  // logged is reported as "no status". In both cases the keys "available", "inputs" and "outputs"
  // are left out and "error" takes their place.
  if (!failure.empty() || !status) {
    out["error"] = failure.empty() ? "no status" : failure;
    return out;
  }
  out["available"] = status->IsAvailable();
  // Starting from an explicit array makes a board without inputs show [] where a default Json
  // would show null; the outputs below do the same.
  Json inputs = Json::array();
  if (auto map = status->InputStatuses())
    for (const auto& [port, input] : *map)
      inputs.push_back(InputJson(port, input));
  Json outputs = Json::array();
  if (auto map = status->OutputStatuses())
    for (const auto& [port, level] : *map)
      outputs.push_back(OutputJson(port, level));
  out["inputs"] = std::move(inputs);
  out["outputs"] = std::move(outputs);
  return out;
}

void PrintBoardStatus(api::IOBoard& board, const std::string& name,
                      const std::shared_ptr<IO::IOBoardIOStatus>& status) {
  // The ports are 8-bit numbers, which a stream would print as characters: port 65 would come out
  // as "A". The int{...} conversions here and below make them print as numbers.
  std::cout << "  " << name << ": " << (status->IsAvailable() ? "available" : "not available")
            << ", inputs " << int{board.MinInputPort()} << "-" << int{board.MaxInputPort()}
            << ", outputs " << int{board.MinOutputPort()} << "-" << int{board.MaxOutputPort()}
            << "\n";
  if (auto inputs = status->InputStatuses())
    for (const auto& [port, input] : *inputs)
      std::cout << "    input " << int{port} << "   " << InputText(input) << "\n";
  if (auto outputs = status->OutputStatuses())
    for (const auto& [port, level] : *outputs)
      std::cout << "    output " << int{port} << "  " << api::ToString(level) << "\n";
}

template <class Map>
void PrintBoards(const Session& session, const Map& boards, bool remote, Json* json) {
  // Reads the status of the boards one by one from the server. With a json array the results are
  // appended to it and nothing is printed; with null they go to standard output as text. A board
  // that fails is noted in its place and the loop goes on with the next.
  for (const auto& [slot, board] : boards) {
    // The mark is taken anew for each board. One mark before the loop would make a failure of the
    // first board count against the boards after it.
    const std::size_t mark = session.Log().Mark();
    const auto status = board->GetIOBoardIOStatusFromServer();
    const std::string name = std::string(remote ? "RemoteIO" : "LocalIO") + " slot " +
                             std::to_string(slot);
    const std::string failure = session.Log().FailureSince(mark);
    if (json != nullptr)
      json->push_back(BoardJson(*board, remote, status, failure));
    else if (!failure.empty())
      std::cout << "  " << name << ": status not read (" << failure << ")\n";
    else
      PrintBoardStatus(*board, name, status);
  }
}

// Collects the complete answer in one object and prints it at the end, so the output is a single
// JSON document. A scale or board that could not be read carries an "error" of its own, and the
// exit status is still that of success.
int RunInfoJson(const Session& session) {
  const auto terminal = session.Terminal();
  Json out = {{"server", session.ServerJson()}};
  const auto setting = terminal->TerminalSetting();
  // A missing setting becomes an explicit null, so the key "terminal" is there either way. Both
  // branches must have the type Json for the conditional to compile.
  out["terminal"] = setting ? RecordJson(*setting) : Json(nullptr);
  Json scales = Json::array();
  const auto current = terminal->CurrentScale();
  if (auto all = terminal->Scales()) {
    for (const auto& [no, scale] : *all) {
      // Whether a scale is the current one is decided by comparing the pointers, not the numbers.
      // With no current scale, the existing scales get false.
      Json item = {{"number", no}, {"current", scale == current}};
      const std::size_t mark = session.Log().Mark();
      const auto data = scale->GetScaleWeight();
      // A failed weight read replaces "displayWeight" and "weight" with "error", so an old or
      // empty weight is not passed off as a reading. The setting is added below in either case.
      if (const std::string failure = session.Log().FailureSince(mark); !failure.empty()) {
        item["error"] = failure;
      } else {
        item["displayWeight"] = JsonOf(scale->DisplayWeight());
        item["weight"] = JsonOf(data);
      }
      item["setting"] = JsonOf(scale->Setting());
      scales.push_back(std::move(item));
    }
  }
  out["scales"] = std::move(scales);
  const auto io = session.IOManager();
  Json boards = Json::array();
  // Local and remote boards go into the same array, local ones first; the "type" of an entry tells
  // them apart.
  PrintBoards(session, *io->LocalIOBoards(), false, &boards);
  PrintBoards(session, *io->RemoteIOBoards(), true, &boards);
  out["io"] = {{"autoResetRisingEdgeEvents", io->AutoResetRisingEdgeEvents()},
               {"autoResetFallingEdgeEvents", io->AutoResetFallingEdgeEvents()},
               {"boards", std::move(boards)}};
  const auto card = session.PLCManager()->PLCCard();
  out["plc"] = card ? PLCJson(*card) : Json(nullptr);
  out["analogOutput"] = AnalogOutputJson(*session.AnalogOutputCard());
  PrintJson(out);
  return kExitOk;
}

// The two output forms follow the same sequence of terminal, scales, boards, PLC card and analog
// output. A value added to one of them has to be added to the other by hand.
int RunInfo(const Invocation& inv) {
  inv.ExpectAtMost(0);
  Session session(inv.global);
  if (inv.global.json)
    return RunInfoJson(session);
  const auto terminal = session.Terminal();
  std::cout << "Server: " << session.ServerName() << "\n\nTerminal\n";
  if (auto setting = terminal->TerminalSetting())
    std::cout << RecordLines(*setting, "  ");
  else
    std::cout << "  (no setting: the server sent none)\n";
  // Kept outside the loop so that every scale is compared with the same current scale, even if the
  // terminal's current scale changes while the weights are being read.
  const auto current = terminal->CurrentScale();
  if (auto scales = terminal->Scales()) {
    for (const auto& [no, scale] : *scales) {
      std::cout << "\nScale " << no << (scale == current ? " (current)" : "") << "\n";
      // As in the JSON form, a weight that cannot be read costs only its own line: the scale's
      // setting is still printed and the next scale is tried.
      const std::size_t mark = session.Log().Mark();
      const auto data = scale->GetScaleWeight();
      if (const std::string failure = session.Log().FailureSince(mark); !failure.empty())
        std::cout << "  weight: not read (" << failure << ")\n";
      else
        std::cout << "  weight: " << WeightDataText(scale->DisplayWeight(), data) << "\n";
      if (auto setting = scale->Setting())
        std::cout << RecordLines(*setting, "  ");
      else
        std::cout << "  (no setting)\n";
    }
  }
  const auto io = session.IOManager();
  std::cout << "\nIO boards (automatic reset of edge events: rising "
            << ValueText(io->AutoResetRisingEdgeEvents()) << ", falling "
            << ValueText(io->AutoResetFallingEdgeEvents()) << ")\n";
  const auto local = io->LocalIOBoards();
  const auto remote = io->RemoteIOBoards();
  // The word "none" stands for both kinds together, so it is printed only if both maps are empty.
  // PrintBoards prints nothing for an empty map.
  if (local->empty() && remote->empty())
    std::cout << "  none\n";
  PrintBoards(session, *local, false, nullptr);
  PrintBoards(session, *remote, true, nullptr);
  std::cout << "\nPLC card\n";
  // Without a PLC card the heading is left with nothing under it, while the JSON form gives null
  // for "plc".
  if (auto card = session.PLCManager()->PLCCard())
    PrintPLC(*card);
  std::cout << "\nAnalog output card\n";
  PrintAnalogOutput(*session.AnalogOutputCard());
  std::cout << std::flush;
  return kExitOk;
}

// ---------------------------------------------------------------- weighing

// A scale operation without arguments: tare, clear tare, zero.
template <class Operation, class E>
int RunOnScale(const Invocation& inv, const std::string& what, Operation operation, E success) {
  // Arguments and --scale are read before the session opens. The mark then has to be a statement
  // of its own: the operation runs while the arguments of Expect are evaluated, in an order C++
  // leaves open, and a mark taken there could come after the operation's failure.
  inv.ExpectAtMost(0);
  const auto scaleNo = ScaleOption(inv);
  Session session(inv.global);
  const auto scale = PickScale(session, scaleNo);
  const std::size_t mark = session.Log().Mark();
  // The JSON operation name is the command's name from the table, such as "clear-tare", while the
  // text uses the words passed in, such as "clear tare". The command pointer must therefore be
  // set, and renaming a command also changes its JSON.
  return Expect(inv, session, mark,
                MakeOp(what + " " + ScaleName(*scale), inv.command->name,
                       {{"scale", scale->ScaleNumber()}}),
                operation(*scale), success);
}

int RunTare(const Invocation& inv) {
  // The lambda selects the call of TareScale without a weight; RunKeypadTare uses the one that
  // takes a weight.
  return RunOnScale(
      inv, "tare", [](api::Scale& s) { return s.TareScale(); }, W::enumTareResult::TARE_SUCCESS);
}

int RunKeypadTare(const Invocation& inv) {
  inv.ExpectAtMost(2);
  const std::string& text = inv.Arg(0, "the tare weight");
  const double value = ParseDouble(text, "tare weight");
  // The decimals are counted in the text because the parsed number no longer has them: "1.50"
  // parses to 1.5 but must keep 2 digits. Here the dot is at 1 and the size is 4, so 4 - 1 - 1 =
  // 2. Text without a dot, such as "5", has 0.
  const auto dot = text.find('.');
  const auto digits = dot == std::string::npos ? 0 : text.size() - dot - 1;
  std::optional<W::enumWeightUnit> unit;
  if (inv.args.size() > 1)
    unit = ParseUnit(inv.args[1]);
  const auto scaleNo = ScaleOption(inv);
  Session session(inv.global);
  const auto scale = PickScale(session, scaleNo);
  // A unit left out is resolved only now, because the default comes from the scale that was
  // picked. If that scale has no setting, the weight is taken as kilograms.
  if (!unit) {
    const auto setting = scale->Setting();
    unit = setting ? setting->CurrentUnit() : W::enumWeightUnit::kilograms;
  }
  auto weight = std::make_shared<W::Weight>();
  weight->SetWeightValue(value);
  weight->SetUnit(*unit);
  // The count is capped at 9 before it is narrowed to 8 bits. Without the cap a text with 300
  // decimals would wrap round to 44.
  weight->SetDigitals(static_cast<std::uint8_t>(std::min<std::size_t>(digits, 9)));
  weight->SetStatus(W::enumWeightStatus::VALID_WEIGHT);
  const std::size_t mark = session.Log().Mark();
  return Expect(inv, session, mark,
                MakeOp("keypad tare " + WeightText(weight) + " " + ScaleName(*scale),
                       "keypad-tare",
                       {{"scale", scale->ScaleNumber()},
                        {"weight", value},
                        {"unit", api::ToString(*unit)}}),
                scale->TareScale(weight), W::enumTareResult::TARE_SUCCESS);
}

int RunClearTare(const Invocation& inv) {
  // Clearing a tare reports through the same result enum as taring, so the success value is the
  // same for both.
  return RunOnScale(
      inv, "clear tare", [](api::Scale& s) { return s.ClearTare(); },
      W::enumTareResult::TARE_SUCCESS);
}

int RunZero(const Invocation& inv) {
  return RunOnScale(
      inv, "zero", [](api::Scale& s) { return s.ZeroScale(); }, W::enumZeroResult::ZERO_SUCCESS);
}

int RunUnit(const Invocation& inv) {
  inv.ExpectAtMost(1);
  // Three requests share this function: "--secondary UNIT" switches the secondary unit, "UNIT"
  // alone switches the unit, and no argument toggles it.
  const bool secondary = inv.Has("secondary");
  std::optional<W::enumWeightUnit> unit;
  if (!inv.args.empty())
    unit = ParseUnit(inv.args[0]);
  // There is no toggle for the secondary unit, so the option needs a unit. Testing this before the
  // session opens makes it a usage error and avoids a needless connection.
  if (secondary && !unit)
    throw UsageError("unit --secondary: missing the unit");
  const auto scaleNo = ScaleOption(inv);
  Session session(inv.global);
  const auto scale = PickScale(session, scaleNo);
  const std::size_t mark = session.Log().Mark();
  const auto success = W::enumSwitchUnitResult::SWITCHUNIT_SUCCESS;
  const Json where = {{"scale", scale->ScaleNumber()}};
  if (secondary) {
    Op op = MakeOp("secondary unit " + api::ToString(*unit) + " " + ScaleName(*scale),
                   "secondary-unit", where);
    op.json["unit"] = api::ToString(*unit);
    return Expect(inv, session, mark, std::move(op), scale->SwitchSecondaryUnit(*unit), success);
  }
  if (unit) {
    Op op = MakeOp("unit " + api::ToString(*unit) + " " + ScaleName(*scale), "unit", where);
    op.json["unit"] = api::ToString(*unit);
    return Expect(inv, session, mark, std::move(op), scale->SwitchUnit(*unit), success);
  }
  // The toggle runs before the setting is read, so the unit shown after "now" is the one the
  // setting holds after the request. Written as arguments of one call, the two could be evaluated
  // in either order.
  const auto result = scale->SwitchUnit();
  const auto setting = scale->Setting();
  const std::string now = setting ? " (now " + api::ToString(setting->CurrentUnit()) + ")" : "";
  Op op = MakeOp("unit toggle " + ScaleName(*scale) + now, "unit-toggle", where);
  // The toggle did not name a unit, so the JSON takes it from the setting as well, or gives null
  // when the scale has no setting.
  op.json["unit"] = setting ? Json(api::ToString(setting->CurrentUnit())) : Json(nullptr);
  return Expect(inv, session, mark, std::move(op), result, success);
}

int RunSwitchScale(const Invocation& inv) {
  inv.ExpectAtMost(1);
  // The number is not compared with the known scales here. The terminal is asked to switch, and
  // its result decides whether the command succeeds.
  const std::int32_t no = ParseInt(inv.Arg(0, "the scale number"), "scale", INT32_MIN, INT32_MAX);
  Session session(inv.global);
  const std::size_t mark = session.Log().Mark();
  return Expect(inv, session, mark,
                MakeOp("switch to scale " + std::to_string(no), "switch-scale", {{"scale", no}}),
                session.Terminal()->SwitchCurrentScale(no),
                W::enumSwitchScaleResult::SWITCHSCALE_SUCCESS);
}

// ---------------------------------------------------------------- io

struct BoardRef {
  // Not null in a reference returned by FindBoard, which throws when the board does not exist.
  std::shared_ptr<api::IOBoard> board;
  std::string name;  // "LocalIO slot 1"
};

// A board named on the command line: local or remote, and its slot.
struct BoardName {
  bool remote;
  std::uint8_t slot;
};

// Expects the type and slot as the second and third words, after "get" or "set". "local" is choice
// 0 and "remote" choice 1. The range 0 to 255 is checked before the cast, so slot 256 is a usage
// error and does not turn into slot 0.
BoardName ParseBoardName(const Invocation& inv) {
  static constexpr std::string_view kTypes[] = {"local", "remote"};
  const bool remote =
      ParseChoice(inv.Arg(1, "the board type (local or remote)"), "board type", kTypes) == 1;
  const auto slot = static_cast<std::uint8_t>(ParseInt(inv.Arg(2, "the slot"), "slot", 0, 255));
  return {remote, slot};
}

// Resolves the parsed name against the boards of an open session. It is separate from
// ParseBoardName so that the words can be checked before connecting.
BoardRef FindBoard(const Session& session, BoardName name) {
  const bool remote = name.remote;
  const std::uint8_t slot = name.slot;
  const auto io = session.IOManager();
  BoardRef ref;
  ref.name = std::string(remote ? "RemoteIO" : "LocalIO") + " slot " + std::to_string(slot);
  if (remote)
    ref.board = io->RemoteIOBoard(slot);
  else
    ref.board = io->LocalIOBoard(slot);
  // The message lists the boards of both kinds, for example "local 1, remote 3", so a slot given
  // with the wrong type is easy to spot. With no boards at all it says "none".
  if (!ref.board) {
    std::string list;
    for (const auto& [s, b] : *io->LocalIOBoards())
      list += (list.empty() ? "" : ", ") + std::string("local ") + std::to_string(s);
    for (const auto& [s, b] : *io->RemoteIOBoards())
      list += (list.empty() ? "" : ", ") + std::string("remote ") + std::to_string(s);
    throw OperationFailed("there is no " + ref.name +
                          " (boards: " + (list.empty() ? "none" : list) + ")");
  }
  return ref;
}

int RunIO(const Invocation& inv) {
  static constexpr std::string_view kActions[] = {"get", "set"};
  // The choice is an index into the list of actions, so the order of the words matters: "set" must
  // stay at 1. The level below depends on its list in the same way, with "high" at 1.
  const bool set = ParseChoice(inv.Arg(0, "get or set"), "io action", kActions) == 1;
  const BoardName board = ParseBoardName(inv);
  if (set) {
    inv.ExpectAtMost(5);
    const auto port = static_cast<std::uint8_t>(ParseInt(inv.Arg(3, "the port"), "port", 0, 255));
    static constexpr std::string_view kLevels[] = {"low", "high"};
    const auto level = ParseChoice(inv.Arg(4, "the level (high or low)"), "level", kLevels) == 1
                           ? IO::enumElectricalLevel::High
                           : IO::enumElectricalLevel::Low;
    // Port and level have been read by now, so a mistyped level cannot lead to a connection or a
    // changed output.
    Session session(inv.global);
    const BoardRef ref = FindBoard(session, board);
    const std::size_t mark = session.Log().Mark();
    return ExpectTrue(
        inv, session, mark,
        MakeOp("set " + ref.name + " output " + std::to_string(port) + " " + api::ToString(level),
               "io set",
               {{"type", board.remote ? "RemoteIO" : "LocalIO"},
                {"slot", board.slot},
                {"port", port},
                {"level", api::ToString(level)}}),
        ref.board->SetOutputStatusToServer(port, level));
  }
  inv.ExpectAtMost(5);
  // ParseBoardName has already required three words, which leaves 3, 4 or 5. Three mean the whole
  // board and five mean one port; four name a direction without its port and are refused.
  if (inv.args.size() == 4)
    throw UsageError("io get: missing the port after '" + inv.args[3] + "'");
  const bool whole = inv.args.size() == 3;
  bool output = false;
  std::uint8_t port = 0;
  if (!whole) {
    static constexpr std::string_view kDirections[] = {"input", "output", "in", "out"};
    // The short and long words alternate, so an odd index means output: "output" is 1 and "out" is
    // 3, while "input" is 0 and "in" is 2. A word added to the list must keep this pattern.
    output = ParseChoice(inv.args[3], "direction", kDirections) % 2 == 1;
    port = static_cast<std::uint8_t>(ParseInt(inv.args[4], "port", 0, 255));
  }
  Session session(inv.global);
  const BoardRef ref = FindBoard(session, board);
  const std::size_t mark = session.Log().Mark();
  if (whole) {
    const auto status = ref.board->GetIOBoardIOStatusFromServer();
    // The read returns a status, not a result code, so success is judged by whether the log has
    // gained a failure since the mark.
    session.Check(mark, "read " + ref.name, session.Log().FailureSince(mark).empty(), "failed");
    if (inv.global.json) {
      // The failure text is left empty because the check above has already dealt with a failed
      // read.
      PrintJson(BoardJson(*ref.board, board.remote, status, {}));
      return kExitOk;
    }
    PrintBoardStatus(*ref.board, ref.name, status);
    std::cout << std::flush;
    return kExitOk;
  }
  const std::string what = ref.name + (output ? " output " : " input ") + std::to_string(port);
  std::string text;
  Json json;
  if (output) {
    const auto level = ref.board->GetOutputIOStatusFromServer(port);
    text = api::ToString(level);
    json = OutputJson(port, level);
  } else {
    const auto input = ref.board->GetInputIOStatusFromServer(port);
    text = InputText(input);
    json = InputJson(port, input);
  }
  // Checked before anything is printed, so that a level obtained from a failed read does not reach
  // the output as if it were real.
  session.Check(mark, "read " + what, session.Log().FailureSince(mark).empty(), "failed");
  if (inv.global.json) {
    Json out = {{"type", board.remote ? "RemoteIO" : "LocalIO"},
                {"slot", board.slot},
                {"direction", output ? "output" : "input"}};
    // Adds the port and level to the board's place, giving for example type "LocalIO", slot 1,
    // direction "input", port 3 and the level in one flat object.
    out.update(json);
    PrintJson(out);
  } else {
    std::cout << what << ": " << text << std::endl;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- plc, ao

int RunPLC(const Invocation& inv) {
  static constexpr std::string_view kActions[] = {"show", "app-mode", "read", "write"};
  // The action is an index into the list above: 0 show, 1 app-mode, 2 read, 3 write. Both switches
  // below rely on that order. "plc" alone counts as "plc show".
  const std::size_t action =
      inv.args.empty() ? 0 : ParseChoice(inv.args[0], "plc action", kActions);
  std::vector<std::uint8_t> block;
  bool appMode = false;
  std::int32_t inLength = 0;
  std::int32_t outLength = 0;
  // The first switch only reads arguments and the second, after the session is open, acts on them;
  // the variables between them carry the values across. The limits include the action word, so
  // app-mode with its three values allows 4.
  switch (action) {
    case 1:
      inv.ExpectAtMost(4);
      appMode = ParseOnOff(inv.Arg(1, "on or off"), "application mode");
      inLength = ParseInt(inv.Arg(2, "the input length"), "input length", 0, INT32_MAX);
      outLength = ParseInt(inv.Arg(3, "the output length"), "output length", 0, INT32_MAX);
      break;
    case 3:
      inv.ExpectAtMost(2);
      block = ParseHexBytes(inv.Arg(1, "the bytes to write (hexadecimal)"));
      break;
    // Covers show and read, which take nothing after the action word.
    default:
      inv.ExpectAtMost(1);
  }
  Session session(inv.global);
  const auto card = session.PLCManager()->PLCCard();
  if (!card)
    throw OperationFailed("the client has no PLC card");
  const std::size_t mark = session.Log().Mark();
  switch (action) {
    case 1:
      return ExpectTrue(inv, session, mark,
                        MakeOp(std::string("PLC application mode ") + (appMode ? "on" : "off") +
                                   ", input length " + std::to_string(inLength) +
                                   ", output length " + std::to_string(outLength),
                               "plc app-mode",
                               {{"appMode", appMode},
                                {"inputLength", inLength},
                                {"outputLength", outLength}}),
                        card->SetPlcAppIoSdkUsage(appMode, inLength, outLength));
    // The braces keep the variables of this case local. Without them the jumps to the later cases
    // would cross their initialisation, which C++ does not allow.
    case 2: {
      IO::ByteArray data;
      std::int32_t length = 0;
      const auto result = card->CyclicInputData(data, length);
      // The call fills data and length through its parameters, so its result is checked before
      // either of them is used.
      session.Check(mark, "read cyclic input data",
                    result == IO::enumPLCOperationResult::PLC_SUCCESSFULLY, api::ToString(result));
      // Null data is treated as an empty block. The length printed is the one the card returned;
      // it is not recomputed from the bytes.
      const std::vector<std::uint8_t> bytes = data ? *data : std::vector<std::uint8_t>{};
      if (inv.global.json)
        PrintJson({{"operation", "plc read"}, {"length", length}, {"data", bytes}, {"ok", true}});
      else
        std::cout << "cyclic input data (" << length << " bytes): " << HexBytes(bytes) << std::endl;
      return kExitOk;
    }
    case 3:
      // The block is copied for the call, not moved: MakeOp reads it among the same arguments, and
      // their order of evaluation is unspecified, so a move could leave the report with no bytes.
      return Expect(inv, session, mark,
                    MakeOp("write cyclic output data " + HexBytes(block), "plc write",
                           {{"data", block}}),
                    card->CyclicOutputData(std::make_shared<std::vector<std::uint8_t>>(block)),
                    IO::enumPLCOperationResult::PLC_SUCCESSFULLY);
    default:
      if (inv.global.json) {
        PrintJson(PLCJson(*card));
        return kExitOk;
      }
      std::cout << "PLC card\n";
      PrintPLC(*card);
      std::cout << std::flush;
      return kExitOk;
  }
}

int RunAnalogOutput(const Invocation& inv) {
  static constexpr std::string_view kActions[] = {"show", "calibrate", "set"};
  // Works like RunPLC: 0 show, 1 calibrate, 2 set, with "ao" alone meaning show. The values are
  // parsed ahead of the session, so a malformed number does not reach the output.
  const std::size_t action = inv.args.empty() ? 0 : ParseChoice(inv.args[0], "ao action", kActions);
  bool appMode = false;
  double zero = 0;
  double span = 0;
  double value = 0;
  if (action == 1) {
    inv.ExpectAtMost(4);
    appMode = ParseOnOff(inv.Arg(1, "on or off"), "application mode");
    zero = ParseDouble(inv.Arg(2, "the zero value"), "zero value");
    span = ParseDouble(inv.Arg(3, "the span value"), "span value");
  } else if (action == 2) {
    inv.ExpectAtMost(2);
    value = ParseDouble(inv.Arg(1, "the output value"), "output value");
  } else {
    inv.ExpectAtMost(1);
  }
  Session session(inv.global);
  const auto card = session.AnalogOutputCard();
  const std::size_t mark = session.Log().Mark();
  if (action == 1) {
    return ExpectTrue(inv, session, mark,
                      MakeOp(std::string("calibrate analog output: application mode ") +
                                 (appMode ? "on" : "off") + ", zero " + Number(zero) + ", span " +
                                 Number(span),
                             "ao calibrate",
                             {{"appMode", appMode}, {"zero", zero}, {"span", span}}),
                      card->CalibrateAnalogOutput(appMode, zero, span));
  }
  // Show is what remains once calibrate and set have returned, so a new action needs its own
  // branch here and in the parsing above.
  if (action == 2)
    return ExpectTrue(inv, session, mark,
                      MakeOp("set analog output " + Number(value), "ao set", {{"value", value}}),
                      card->SetOutputValue(value));
  if (inv.global.json) {
    PrintJson(AnalogOutputJson(*card));
    return kExitOk;
  }
  std::cout << "Analog output card\n";
  PrintAnalogOutput(*card);
  std::cout << std::flush;
  return kExitOk;
}

// ---------------------------------------------------------------- help

int RunHelp(const Invocation& inv) {
  // Opens no session, so help works without a server. An unknown command name ends in the usage
  // error of FindCommand.
  inv.ExpectAtMost(1);
  if (inv.args.empty())
    std::cout << OverviewHelp(AllCommands());
  else
    std::cout << CommandHelp(FindCommand(AllCommands(), inv.args[0]));
  return kExitOk;
}

// ---------------------------------------------------------------- table

constexpr std::string_view kScaleDetails =
    "  --scale N   the scale to use (default: the terminal's current scale)\n";

// A new command needs an entry here. The flag after an option's name says whether it takes a
// value, and the name must be the one the run function asks for: RunOnScale reads "scale", so
// tare, clear-tare and zero each list it. The help texts are written by hand and have to be kept
// in step with what the functions accept.
const std::vector<CommandSpec>& Table() {
  // Built on the first call and not changed afterwards, so pointers to its entries, such as the
  // command of an Invocation, stay valid while commands run. The texts are views of string
  // literals, which last as long as the program.
  static const std::vector<CommandSpec> table = {
      {"info",
       "",
       "show the terminal, its scales, IO boards, PLC and analog output settings",
       "Prints the terminal setting, each scale's setting and current weight, the status\n"
       "of every IO board, and the settings of the PLC card and the analog output card.\n",
       {},
       RunInfo},
      {"watch",
       "[--seconds N] [--format text|csv|jsonl]",
       "show live weights of every scale, and IO and setting changes as they arrive",
       "Asks the server for weight and IO status pushes and shows each scale's weight as\n"
       "it arrives, and the unit, mode, zero and scale switches, setting changes and the\n"
       "IO ports that changed (a port's first state is shown once, then only changes).\n"
       "Every line starts with the time it arrived (ISO 8601, UTC, milliseconds).\n\n"
       "  --seconds N      stop after N seconds (default: run until Ctrl-C)\n"
       "  --format FORMAT  text (default): on a terminal the weights are updated in\n"
       "                   place, otherwise one line per push;\n"
       "                   csv: a header line 'time,source,event,value', then one\n"
       "                   row per push;\n"
       "                   jsonl: one JSON object per line with \"time\", \"source\",\n"
       "                   \"event\", \"value\" and the event's own fields\n"
       "                   (--json is the same as --format jsonl)\n",
       {{"seconds", true}, {"format", true}},
       RunWatch},
      {"tare",
       "[--scale N]",
       "tare the scale as its tare key does",
       kScaleDetails,
       {{"scale", true}},
       RunTare},
      {"keypad-tare",
       "WEIGHT [UNIT] [--scale N]",
       "tare the scale with a given tare weight",
       "WEIGHT is a number such as 1.25; its decimals are the weight's digits. UNIT\n"
       "defaults to the scale's current unit (kg, lb, g, oz, t or the unit's name).\n\n"
       "  --scale N   the scale to use (default: the terminal's current scale)\n",
       {{"scale", true}},
       RunKeypadTare},
      {"clear-tare",
       "[--scale N]",
       "clear the scale's tare",
       kScaleDetails,
       {{"scale", true}},
       RunClearTare},
      {"zero", "[--scale N]", "zero the scale", kScaleDetails, {{"scale", true}}, RunZero},
      {"unit",
       "[UNIT] [--secondary] [--scale N]",
       "switch the scale's unit",
       "Without UNIT, toggles between the scale's primary and second unit. UNIT is a\n"
       "unit's name (kilograms, pounds, grams, ounces, ...) or symbol (kg, lb, g, oz).\n\n"
       "  --secondary  switch the secondary unit instead (UNIT needed)\n"
       "  --scale N    the scale to use (default: the terminal's current scale)\n",
       {{"secondary", false}, {"scale", true}},
       RunUnit},
      {"switch-scale", "N", "make scale N the terminal's current scale", "", {}, RunSwitchScale},
      {"io",
       "get|set local|remote SLOT ...",
       "read inputs and outputs of an IO board, set outputs",
       "  io get local|remote SLOT                    the whole board: inputs and outputs\n"
       "  io get local|remote SLOT input|output PORT  one port\n"
       "  io set local|remote SLOT PORT high|low      set an output\n",
       {},
       RunIO},
      {"plc",
       "[show | app-mode on|off IN OUT | read | write HEX]",
       "show the PLC card, switch its application mode, exchange cyclic data",
       "  plc                       the card's setting\n"
       "  plc app-mode on|off IN OUT  application mode with the cyclic block lengths\n"
       "  plc read                  the cyclic input block\n"
       "  plc write HEX             write a cyclic output block, e.g. '01 02 ff'\n",
       {},
       RunPLC},
      {"ao",
       "[show | calibrate on|off ZERO SPAN | set VALUE]",
       "show, calibrate and set the analog output",
       "  ao                             the card's setting\n"
       "  ao calibrate on|off ZERO SPAN  application mode, zero and span\n"
       "  ao set VALUE                   the output value\n",
       {},
       RunAnalogOutput},
      {"sim",
       "start|stop|status",
       "keep a simulator running for the commands that follow",
       "  sim start    start the terminal simulator in the background and print its port;\n"
       "               until 'sim stop', commands without --server and --port use it\n"
       "  sim status   'running on port N (pid P, SIMULATOR)'; exit status 3 when none runs\n"
       "  sim stop     stop it (exit status 0 also when none runs)\n\n"
       "Its pid and port are kept in $XDG_RUNTIME_DIR/tesselctl/simulator, or without\n"
       "XDG_RUNTIME_DIR in /tmp/tesselctl-UID/simulator (a directory of mode 0700).\n"
       "With --json each prints {\"running\": true|false, \"port\": N, \"pid\": P,\n"
       "\"simulator\": PATH}.\n",
       {},
       RunSim},
      {"help", "[COMMAND]", "show the help of tesselctl or of one command", "", {}, RunHelp},
  };
  return table;
}

}  // namespace

// Returns a view, not a copy; it stays valid after the call because the table behind it is static.
// RunHelp reads the commands through it too, so the help describes the same table.
std::span<const CommandSpec> AllCommands() {
  return Table();
}

}  // namespace tessel::ctl
