#pragma once
// Command line of tesselctl: global options, the command with its own
// options and arguments, the help texts, and the three ways a run can fail,
// each with its exit status.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::ctl {

// Exit status of tesselctl.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,    // the server refused the operation, or it failed
  kExitUsage = 2,     // wrong command line
  kExitNoServer = 3,  // no server: it cannot be reached, or the simulator cannot start
};

// A wrong command line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No server to talk to.
class NoServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server refused an operation, or it failed.
class OperationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GlobalOptions {
  std::optional<std::string> server;     // the host of --server, without brackets
  std::optional<std::int32_t> port;      // --port N, or the port of --server HOST:PORT
  std::optional<std::string> simulator;  // --simulator PATH
  std::optional<std::chrono::milliseconds> timeout;  // --timeout SECONDS
  bool verbose = false;
  bool json = false;  // --json
  // Neither --server nor --port: the tool uses the kept simulator, or starts one.
  [[nodiscard]] bool UsesSimulator() const { return !server && !port; }
};

// The address of --server: HOST, HOST:PORT, [IPv6]:PORT, [IPv6] or a bare
// IPv6 address such as ::1.
struct ServerAddress {
  std::string host;  // an IPv6 address without its brackets
  std::optional<std::int32_t> port;
};
// Throws UsageError naming what is wrong with the text.
ServerAddress ParseServer(std::string_view text);
// "HOST:PORT", with an IPv6 address in brackets.
std::string HostPort(const std::string& host, std::int32_t port);

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue;
};

class Invocation;
using CommandRun = int (*)(const Invocation& invocation);

struct CommandSpec {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name
  std::string_view summary;   // one line for the overview
  std::string_view details;   // the rest of the command's help
  std::vector<OptionSpec> options;
  CommandRun run;
};

class Invocation {
 public:
  GlobalOptions global;
  const CommandSpec* command = nullptr;  // null: no command given
  std::vector<std::string> args;         // positional arguments after the command
  std::map<std::string, std::string, std::less<>> options;  // command options given
  bool help = false;
  bool version = false;  // --version, -V

  [[nodiscard]] bool Has(std::string_view option) const { return options.contains(option); }
  [[nodiscard]] std::optional<std::string> Option(std::string_view option) const;
  // The positional argument at index, or a usage error naming what is missing.
  [[nodiscard]] const std::string& Arg(std::size_t index, std::string_view what) const;
  // A usage error when more than count positional arguments were given.
  void ExpectAtMost(std::size_t count) const;
};

// Reads the command line (without the program name). Throws UsageError.
Invocation Parse(std::span<const std::string> argv, std::span<const CommandSpec> commands);

std::string OverviewHelp(std::span<const CommandSpec> commands);
std::string CommandHelp(const CommandSpec& command);
// The command of that name, or a usage error naming it.
const CommandSpec& FindCommand(std::span<const CommandSpec> commands, std::string_view name);
// "tesselctl 0.1.0 (tessel library 0.1.0)"
std::string VersionLine();

// Numbers and words of the command line; each throws UsageError naming what.
std::int32_t ParseInt(std::string_view text, std::string_view what, std::int64_t min,
                      std::int64_t max);
double ParseDouble(std::string_view text, std::string_view what);
bool ParseOnOff(std::string_view text, std::string_view what);
// Whether two words are equal but for case.
bool SameWord(std::string_view a, std::string_view b);
// Case-insensitive match of text against one of the choices; returns its index.
std::size_t ParseChoice(std::string_view text, std::string_view what,
                        std::span<const std::string_view> choices);

}  // namespace tessel::ctl
