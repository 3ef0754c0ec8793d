/*
 * Turns tesselctl's command line into an Invocation, builds the help texts and parses single
 * values. Parse walks the arguments once and sorts each into a global setting, an option of some
 * command, the command itself or its arguments. What depends on the whole line, such as two ports
 * that disagree or an option the command does not have, is checked after that walk. Wrong input
 * leaves as a UsageError with a message for the user. Nothing here prints or connects, and no
 * state is kept between calls.
 */
#include "Cli.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

namespace tessel::ctl {
namespace {

// Ends both the overview and each command's help. The options named here are matched by hand in
// IsGlobalFlag and Parse, so a new one has to be added in both places.
constexpr std::string_view kGlobalHelp = R"(Options (before or after the command):
  --server ADDRESS  the terminal's API server: HOST, HOST:PORT, [IPv6]:PORT
                    or a bare IPv6 address such as ::1 (default port 19001)
  --port N          the server's port (with the default host 127.0.0.1)
  --timeout SECONDS
                    the time limit for connecting and for each call
                    (default: the library's, 1 minute); fractions allowed
  --json            print the result as one JSON object on stdout
  --simulator PATH  the simulator to start when neither --server nor --port
                    is given (default: the one built or installed with tesselctl)
  --verbose, -v     show the library's log records (on stderr)
  --version, -V     show the versions of tesselctl, the library and the simulator
  --help, -h        show help; after a command, that command's help

Without --server and --port, tesselctl uses the simulator kept by
'tesselctl sim start' when one runs; otherwise it starts the terminal
simulator (mono tessel-terminal-sim.exe --port 0), works with it, and stops
it at the end.

Exit status: 0 success; 1 the server refused the operation or it failed;
2 wrong usage; 3 no server (it cannot be reached, does not answer in time,
or the simulator cannot be started).
)";

// Returns true when arg was a flag and has been recorded; otherwise inv is unchanged and Parse
// goes on with arg. Only the exact spelling matches, so "--json=1" is not taken here.
bool IsGlobalFlag(std::string_view arg, Invocation& inv) {
  if (arg == "--verbose" || arg == "-v") {
    inv.global.verbose = true;
  } else if (arg == "--help" || arg == "-h") {
    inv.help = true;
  } else if (arg == "--version" || arg == "-V") {
    inv.version = true;
  } else if (arg == "--json") {
    inv.global.json = true;
  } else {
    return false;
  }
  return true;
}

// False for an empty text and for a sign. The parameter is unsigned char because isdigit is
// undefined for negative char values.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
}

// A host name (letters, digits, '-', '_' and '.') or an IPv4 address.
void CheckHost(std::string_view host, std::string_view text) {
  // text is the whole option value and host only a part of it; messages quote the whole, as the
  // user typed it.
  const std::string quoted = "--server '" + std::string(text) + "': ";
  if (host.empty())
    throw UsageError(quoted + "the host is missing");
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // '_' is not for DNS names, but resolvers take it and some plants use it.
    if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_')) {
      throw UsageError(quoted + "a host name cannot hold '" + std::string(1, c) +
                       "' (only letters, digits, '-', '_' and '.')");
    }
  }
  const bool numeric = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isdigit(c) != 0 || c == '.';
  });
  in_addr v4{};
  if (numeric) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1)
      throw UsageError(quoted + "'" + std::string(host) + "' is not an IPv4 address");
    return;
  }
  // 253 for the whole name and 63 for each part are the limits of DNS.
  if (host.size() > 253)
    throw UsageError(quoted + "the host name is longer than 253 characters");
  std::size_t start = 0;
  // For "a.b" the parts are at 0 and 2, then start becomes 4 and the loop ends. The <= lets a name
  // with a dot at its end, such as "plant.", reach its empty last part, which is allowed; the
  // empty part in "a..b" ends before the end of the text and is refused.
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() && end != host.size())
      throw UsageError(quoted + "the host name has an empty part between dots");
    if (label.size() > 63)
      throw UsageError(quoted + "a part of the host name is longer than 63 characters");
    if (label.starts_with('-') || label.ends_with('-'))
      throw UsageError(quoted + "a part of the host name begins or ends with '-'");
    start = end + 1;
  }
}

void CheckIPv6(std::string_view address, std::string_view text) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &v6) != 1) {
    throw UsageError("--server '" + std::string(text) + "': '" + std::string(address) +
                     "' is not an IPv6 address");
  }
}

// Tells a missing port, a text that is no number and a number out of range apart. The digit check
// comes first, so "-5" is reported as no number rather than as out of range.
std::int32_t ServerPort(std::string_view port, std::string_view text) {
  if (port.empty())
    throw UsageError("--server '" + std::string(text) + "': the port after ':' is missing");
  if (!IsDigits(port)) {
    throw UsageError("--server '" + std::string(text) + "': the port '" + std::string(port) +
                     "' is not a number");
  }
  return ParseInt(port, "--server port", 1, 65535);
}

// "-5" and "-0.5" are arguments (values), not options.
bool LooksLikeOption(std::string_view arg) {
  // A lone "-" is an argument too, while "--" counts as an option so that Parse gets to see it.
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

// The order of the checks decides how a text is read: URLs and paths are refused first, then come
// "[IPv6]", two or more colons, and last HOST with or without a port. The port stays unset when
// the text has none, which lets Parse fall back on --port.
ServerAddress ParseServer(std::string_view text) {
  const std::string quoted = "--server '" + std::string(text) + "': ";
  if (text.empty())
    throw UsageError("--server needs a host name or address");
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    throw UsageError(quoted + "give HOST or HOST:PORT, not a URL (drop '" +
                     std::string(text.substr(0, scheme + 3)) + "')");
  }
  if (text.find('/') != std::string_view::npos)
    throw UsageError(quoted + "give HOST or HOST:PORT, without a path ('/')");
  ServerAddress address;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      throw UsageError(quoted + "the ']' after the IPv6 address is missing");
    // In "[::1]:19001" the ']' is at 4, so the host is the 3 characters "::1" and rest is
    // ":19001".
    address.host = std::string(text.substr(1, close - 1));
    CheckIPv6(address.host, text);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        throw UsageError(quoted + "expected ':PORT' after ']', got '" + std::string(rest) + "'");
      address.port = ServerPort(rest.substr(1), text);
    }
    return address;
  }
  // Counting colons settles the ambiguity: "::1:9000" is one address, not ::1 with port 9000,
  // which has to be written "[::1]:9000".
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) {  // a bare IPv6 address: it cannot carry a port
    address.host = std::string(text);
    CheckIPv6(address.host, text);
    return address;
  }
  const auto colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  address.host = std::string(text.substr(0, colon));
  CheckHost(address.host, text);
  if (colon != std::string_view::npos)
    address.port = ServerPort(text.substr(colon + 1), text);
  return address;
}

// Writes the form that ParseServer reads: an IPv6 host gets brackets, since its own colons would
// hide where the port begins, as in "[::1]:19001".
std::string HostPort(const std::string& host, std::int32_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The parts are joined at compile time, so TESSELCTL_VERSION must be defined as a string literal.
std::string VersionLine() {
  return "tesselctl " TESSELCTL_VERSION " (tessel library " TESSELCTL_VERSION ")";
}

// The result refers into the caller's table, and Parse stores its address in the Invocation, so
// the table must outlive both. Names match exactly, including case.
const CommandSpec& FindCommand(std::span<const CommandSpec> commands, std::string_view name) {
  auto it = std::find_if(commands.begin(), commands.end(),
                         [&](const CommandSpec& c) { return c.name == name; });
  if (it == commands.end())
    throw UsageError("unknown command '" + std::string(name) + "'");
  return *it;
}

// An option without a value is stored as an empty string, so test whether there is a result, not
// whether the text is empty.
std::optional<std::string> Invocation::Option(std::string_view option) const {
  if (auto it = options.find(option); it != options.end())
    return it->second;
  return std::nullopt;
}

// The message needs command, so call this only on an Invocation whose command is set. The
// reference lives as long as args is unchanged.
const std::string& Invocation::Arg(std::size_t index, std::string_view what) const {
  if (index >= args.size())
    throw UsageError(std::string(command->name) + ": missing " + std::string(what));
  return args[index];
}

// args[count] is the first argument too many, and the one the message names.
void Invocation::ExpectAtMost(std::size_t count) const {
  if (args.size() > count)
    throw UsageError(std::string(command->name) + ": unexpected argument '" + args[count] + "'");
}

// When an option is given twice, the last one wins. command stays null when the line names none,
// and the caller has to handle that.
Invocation Parse(std::span<const std::string> argv, std::span<const CommandSpec> commands) {
  // Whether an option takes a value depends on its name only, so options may
  // come before the command that they belong to.
  auto findSpec = [&](std::string_view name) -> const OptionSpec* {
    // The first option with this name is used, whichever command it belongs to, so commands that
    // share an option name must agree on whether it takes a value.
    for (const auto& c : commands)
      for (const auto& o : c.options)
        if (o.name == name)
          return &o;
    return nullptr;
  };
  Invocation inv;
  // Kept aside until the end, because --server and --port may come in either order and have to be
  // compared.
  std::optional<ServerAddress> server;
  std::optional<std::int32_t> port;
  std::vector<std::string> commandOptions;  // checked once the command is known
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // After "--" everything is a plain argument, even "--json" or a second "--". The first plain
    // argument names the command and the rest go to args.
    if (optionsEnded || !LooksLikeOption(arg)) {
      if (inv.command == nullptr) {
        inv.command = &FindCommand(commands, arg);
      } else {
        inv.args.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (IsGlobalFlag(arg, inv))
      continue;
    // --name value or --name=value; messages name the option as it was given
    const std::string dashes(arg.starts_with("--") ? "--" : "-");
    std::string name(arg.substr(dashes.size()));
    std::optional<std::string> value;
    // Splits at the first '=', so "--name=a=b" has the value "a=b". "--name=" has an empty value,
    // which still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Advances i when the value is the next argument, so call it at most once per option. That
    // argument is taken as it stands, even if it looks like an option.
    auto takeValue = [&]() -> std::string {
      if (value)
        return *value;
      if (i + 1 >= argv.size())
        throw UsageError("option --" + name + " needs a value");
      return argv[++i];
    };
    if (name == "server") {
      server = ParseServer(takeValue());
    } else if (name == "port") {
      port = ParseInt(takeValue(), "--port", 1, 65535);
    } else if (name == "timeout") {
      const std::string text = takeValue();
      const double seconds = ParseDouble(text, "--timeout");
      // The lower limit is one millisecond, the unit the limit is stored in, so rounding cannot
      // turn it into 0; the upper one is a day. 1.5 becomes 1500 ms.
      if (seconds < 0.001 || seconds > 86400) {
        throw UsageError("--timeout: expected seconds from 0.001 to 86400, got '" + text + "'");
      }
      inv.global.timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
    } else if (name == "simulator") {
      inv.global.simulator = takeValue();
    } else if (const OptionSpec* spec = findSpec(name)) {
      // Refuses "--flag=x". A flag followed by a separate word is fine: the word is then an
      // argument of its own.
      if (!spec->takesValue && value)
        throw UsageError("option --" + name + " takes no value");
      inv.options[name] = spec->takesValue ? takeValue() : std::string();
      commandOptions.push_back(name);
    } else {
      throw UsageError("unknown option " + dashes + name);
    }
  }
  // The same port given twice is accepted. A port in --server is used first, then --port, so
  // "--server scale1 --port 5000" gives scale1 and 5000.
  if (server) {
    if (server->port && port && *server->port != *port) {
      throw UsageError("--server gives port " + std::to_string(*server->port) + ", --port gives " +
                       std::to_string(*port) + ": give one");
    }
    inv.global.server = server->host;
    inv.global.port = server->port ? server->port : port;
  } else {
    inv.global.port = port;
  }
  // Must come before the check below, so that help and version work without a command. Errors
  // found up to here are still thrown.
  if (inv.help || inv.version)
    return inv;
  // findSpec accepted these because some command has them; now the command in use must have them
  // too.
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
  // Summaries line up two blanks after the longest name: with a longest name of 8, a name of 3 is
  // followed by 7 blanks.
  std::size_t width = 0;
  for (const auto& c : commands)
    width = std::max(width, c.name.size());
  for (const auto& c : commands)
    out << "  " << c.name << std::string(width + 2 - c.name.size(), ' ') << c.summary << '\n';
  out << "\n" << kGlobalHelp << "\n'tesselctl help COMMAND' (or 'tesselctl COMMAND --help') shows the help of one command.\n";
  return out.str();
}

// An empty synopsis or empty details are left out. Details should end with a line break, because
// only one more is written before the global options.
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

// min and max must fit in 32 bits, or the cast at the end would change the value.
std::int32_t ParseInt(std::string_view text, std::string_view what, std::int64_t min,
                      std::int64_t max) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading blank or '+', and stops at the first character that does not fit:
  // for "12x" ptr is not end. A number too large for 64 bits sets ec.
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
  // from_chars also reads "inf" and "nan", which isfinite refuses. The decimal sign is '.' in
  // every locale, and "1e3" is accepted.
  if (ec != std::errc{} || ptr != end || !std::isfinite(value))
    throw UsageError(std::string(what) + ": expected a number, got '" + std::string(text) + "'");
  return value;
}

bool ParseOnOff(std::string_view text, std::string_view what) {
  // The order carries the meaning: words for off have even indexes and words for on have odd ones.
  // "TRUE" is found at 3, which gives true; "0" at 4 gives false. Add words in pairs.
  static constexpr std::string_view kChoices[] = {"off", "on", "false", "true", "0", "1"};
  return ParseChoice(text, what, kChoices) % 2 == 1;
}

bool SameWord(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

// Returns the index of the first match, ignoring case, so callers depend on the order of choices.
// The message lists all of them, separated by commas.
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
