#include "Cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace tessel::ctl {
namespace {

constexpr std::string_view kGlobalHelp = R"(Options (before or after the command):
  --server HOST     the terminal's API server (with the default port 19001)
  --port N          the server's port (with the default host 127.0.0.1)
  --simulator PATH  the simulator to start when neither --server nor --port
                    is given (default: the one built or installed with tesselctl)
  --verbose, -v     show the library's log records (on stderr)
  --help, -h        show help; after a command, that command's help

Without --server and --port, tesselctl starts the terminal simulator (mono
tessel-terminal-sim.exe --port 0), works with it, and stops it at the end.

Exit status: 0 success; 1 the server refused the operation or it failed;
2 wrong usage; 3 no server (it cannot be reached, or the simulator cannot
be started).
)";

bool IsGlobalFlag(std::string_view arg, bool& verbose, bool& help) {
  if (arg == "--verbose" || arg == "-v") {
    verbose = true;
    return true;
  }
  if (arg == "--help" || arg == "-h") {
    help = true;
    return true;
  }
  return false;
}

// "-5" and "-0.5" are arguments (values), not options.
bool LooksLikeOption(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' &&
         !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> Invocation::Option(std::string_view option) const {
  if (auto it = options.find(option); it != options.end())
    return it->second;
  return std::nullopt;
}

const std::string& Invocation::Arg(std::size_t index, std::string_view what) const {
  if (index >= args.size())
    throw UsageError(std::string(command->name) + ": missing " + std::string(what));
  return args[index];
}

void Invocation::ExpectAtMost(std::size_t count) const {
  if (args.size() > count)
    throw UsageError(std::string(command->name) + ": unexpected argument '" + args[count] + "'");
}

Invocation Parse(std::span<const std::string> argv, std::span<const CommandSpec> commands) {
  // Whether an option takes a value depends on its name only, so options may
  // come before the command that they belong to.
  auto findSpec = [&](std::string_view name) -> const OptionSpec* {
    for (const auto& c : commands)
      for (const auto& o : c.options)
        if (o.name == name)
          return &o;
    return nullptr;
  };
  Invocation inv;
  std::vector<std::string> commandOptions;  // checked once the command is known
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || !LooksLikeOption(arg)) {
      if (inv.command == nullptr) {
        auto it = std::find_if(commands.begin(), commands.end(),
                               [&](const CommandSpec& c) { return c.name == arg; });
        if (it == commands.end())
          throw UsageError("unknown command '" + std::string(arg) + "'");
        inv.command = &*it;
      } else {
        inv.args.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (IsGlobalFlag(arg, inv.global.verbose, inv.help))
      continue;
    // --name value or --name=value
    std::string name(arg.substr(arg.starts_with("--") ? 2 : 1));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto takeValue = [&]() -> std::string {
      if (value)
        return *value;
      if (i + 1 >= argv.size())
        throw UsageError("option --" + name + " needs a value");
      return argv[++i];
    };
    if (name == "server") {
      inv.global.server = takeValue();
      if (inv.global.server->empty())
        throw UsageError("--server needs a host name or address");
    } else if (name == "port") {
      inv.global.port = ParseInt(takeValue(), "--port", 1, 65535);
    } else if (name == "simulator") {
      inv.global.simulator = takeValue();
    } else if (const OptionSpec* spec = findSpec(name)) {
      if (!spec->takesValue && value)
        throw UsageError("option --" + name + " takes no value");
      inv.options[name] = spec->takesValue ? takeValue() : std::string();
      commandOptions.push_back(name);
    } else {
      throw UsageError("unknown option --" + name);
    }
  }
  if (inv.help)
    return inv;
  for (const auto& name : commandOptions) {
    const bool accepted = inv.command != nullptr &&
                          std::any_of(inv.command->options.begin(), inv.command->options.end(),
                                      [&](const OptionSpec& o) { return o.name == name; });
    if (!accepted) {
      throw UsageError(inv.command == nullptr
                           ? "option --" + name + " needs a command"
                           : std::string(inv.command->name) + ": unknown option --" + name);
    }
  }
  return inv;
}

std::string OverviewHelp(std::span<const CommandSpec> commands) {
  std::ostringstream out;
  out << "Usage: tesselctl [OPTIONS] COMMAND [ARGS]\n\n"
         "Works with a weighing terminal's API server through the tessel library.\n\n"
         "Commands:\n";
  std::size_t width = 0;
  for (const auto& c : commands)
    width = std::max(width, c.name.size());
  for (const auto& c : commands)
    out << "  " << c.name << std::string(width + 2 - c.name.size(), ' ') << c.summary << '\n';
  out << "\n" << kGlobalHelp << "\n'tesselctl COMMAND --help' shows the help of one command.\n";
  return out.str();
}

std::string CommandHelp(const CommandSpec& command) {
  std::ostringstream out;
  out << "Usage: tesselctl [OPTIONS] " << command.name;
  if (!command.synopsis.empty())
    out << ' ' << command.synopsis;
  out << "\n\n" << command.summary << "\n";
  if (!command.details.empty())
    out << '\n' << command.details;
  out << '\n' << kGlobalHelp;
  return out.str();
}

std::int32_t ParseInt(std::string_view text, std::string_view what, std::int64_t min,
                      std::int64_t max) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value < min || value > max) {
    throw UsageError(std::string(what) + ": expected a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + ", got '" + std::string(text) + "'");
  }
  return static_cast<std::int32_t>(value);
}

double ParseDouble(std::string_view text, std::string_view what) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || !std::isfinite(value))
    throw UsageError(std::string(what) + ": expected a number, got '" + std::string(text) + "'");
  return value;
}

bool ParseOnOff(std::string_view text, std::string_view what) {
  static constexpr std::string_view kChoices[] = {"off", "on", "false", "true", "0", "1"};
  return ParseChoice(text, what, kChoices) % 2 == 1;
}

bool SameWord(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

std::size_t ParseChoice(std::string_view text, std::string_view what,
                        std::span<const std::string_view> choices) {
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (SameWord(text, choices[i]))
      return i;
  std::string list;
  for (const auto& c : choices)
    list += (list.empty() ? "" : ", ") + std::string(c);
  throw UsageError(std::string(what) + ": expected one of " + list + ", got '" + std::string(text) +
                   "'");
}

}  // namespace tessel::ctl
