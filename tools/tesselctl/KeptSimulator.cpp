/*
 * Starts, finds and stops a simulator that goes on running between commands. StartSim forks a
 * keeper, which owns the SimulatorProcess, writes the state file and then answers over a pipe; the
 * parent reads the file back only after that answer. Later commands go through FindKeptSimulator,
 * which accepts the record only while the recorded pid still has the recorded start time. StopSim
 * signals the keeper, not the simulator, and waits for it to go.
 */
#include "KeptSimulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Cli.hpp"
#include "Commands.hpp"
#include "Json.hpp"
#include "SimulatorProcess.hpp"

namespace tessel::ctl {
namespace {

constexpr const char* kStateFile = "simulator";
constexpr auto kStartTimeout = std::chrono::seconds(40);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// The keeper's start time from /proc/PID/stat (field 22); nothing when no
// such process runs.
std::optional<unsigned long long> StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat))
    return std::nullopt;
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos)
    return std::nullopt;
  // close + 2 skips the parenthesis and the space, so the first word read is field 3 and the
  // twentieth pass of the loop leaves field 22 in the string.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)  // the fields after the name are numbered from 3
    if (!(fields >> field))
      return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A pid that no longer runs gives nullopt, which never equals the recorded number, and a reused
// pid shows a different start time.
bool Alive(const KeptSimulator& kept) {
  return StartTime(kept.keeper) == kept.keeperStart;
}

std::string StateDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is passed over, since it would name a different directory from each working
  // directory. The fallback carries the uid so that users do not share one name under /tmp.
  if (runtime != nullptr && runtime[0] == '/')
    return std::string(runtime) + "/tesselctl";
  return "/tmp/tesselctl-" + std::to_string(::getuid());
}

// Empty when the directory is safe to use; else why not.
std::string UnsafeBecause(const std::string& dir) {
  struct stat st {};
  // lstat looks at the name itself; stat would follow a symbolic link and the next test could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::strerror(errno);
  if (S_ISLNK(st.st_mode))
    return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode))
    return "it is not a directory";
  if (st.st_uid != ::getuid())
    return "another user owns it";
  // 077 masks the group and other bits: 0700 & 077 is 0, while 0750 & 077 is 050 and is refused.
  if ((st.st_mode & 077) != 0)
    return "others may use it (its mode is not 0700)";
  return {};
}

// The state directory, made when missing. Throws OperationFailed when it
// cannot be made or is not safe.
std::string MakeStateDir() {
  const std::string dir = StateDirPath();
  // An existing directory is no error here, but it may be someone else's, so the check below runs
  // whether or not this call made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw OperationFailed("cannot make the state directory " + dir + ": " + std::strerror(errno));
  if (const std::string why = UnsafeBecause(dir); !why.empty())
    throw OperationFailed("refusing to use the state directory " + dir + ": " + why);
  return dir;
}

void RemoveState(const std::string& dir) {
  ::unlink((dir + "/" + kStateFile).c_str());
}

std::optional<KeptSimulator> ReadState(const std::string& dir) {
  const int fd = ::open((dir + "/" + kStateFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  std::string text;
  // The checks use the open descriptor, not the path, so they apply to the very file that is then
  // read. When one fails, text stays empty and the parsing below ends in nullopt.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) == 0 && st.st_size < 65536) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  KeptSimulator kept;
  in >> kept.keeper >> kept.keeperStart >> kept.port;
  // Skips the newline after the port. The path has the second line to itself, so getline takes it
  // whole, spaces included.
  in.ignore(1);
  std::getline(in, kept.exe);
  if (!in || kept.keeper <= 0 || kept.port <= 0 || kept.port > 65535)
    return std::nullopt;
  return kept;
}

void WriteState(const std::string& dir, const KeptSimulator& kept) {
  // The pid in the name keeps two keepers from writing the same temporary file. The rename
  // replaces the state file in one step, so a reader sees the old record or the new one, not half
  // of one.
  const std::string temp = dir + "/" + kStateFile + "." + std::to_string(::getpid());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw OperationFailed("cannot write " + temp + ": " + std::strerror(errno));
  const std::string text = std::to_string(kept.keeper) + " " + std::to_string(kept.keeperStart) +
                           " " + std::to_string(kept.port) + "\n" + kept.exe + "\n";
  // A short write counts as a failure, so that a cut record is not renamed into place.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), (dir + "/" + kStateFile).c_str()) != 0) {
    ::unlink(temp.c_str());
    throw OperationFailed("cannot write the state file in " + dir);
  }
}

void WriteAll(int fd, const std::string& text) {
  // A write may take only part of the text, hence the offset. A failure ends the loop quietly:
  // Keep ignores SIGPIPE, so a parent that has gone shows up here as a negative result.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// The keeper (a child of `sim start`, in a session of its own): starts the
// simulator, records it, reports "OK" or "ERR message" on the pipe, and
// waits for SIGTERM (sim stop) or for the simulator to end.
[[noreturn]] void Keep(const std::string& exe, const std::string& dir, int report) {
  ::setsid();
  // Keeps no directory of the caller's busy (the paths it uses are absolute).
  if (::chdir("/") != 0) {
  }
  // The inherited streams are replaced so that someone reading the output of `sim start` through a
  // pipe gets end of file when the command ends, not when the keeper does.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2)
      ::close(null);
  }
  // Once blocked, these signals stay pending instead of ending the process, so sigtimedwait below
  // collects even one that arrives while the simulator is starting.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  ::sigaddset(&stop, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  try {
    // Leaving this block destroys the simulator object. That has to happen here, because the _Exit
    // below runs no destructors.
    SimulatorProcess simulator(exe, false);
    KeptSimulator kept;
    kept.keeper = ::getpid();
    kept.keeperStart = StartTime(kept.keeper).value_or(0);
    kept.port = simulator.Port();
    kept.exe = exe;
    // The record must be in place before "OK" goes out, since StartSim reads it as soon as it has
    // the answer.
    WriteState(dir, kept);
    WriteAll(report, "OK\n");
    ::close(report);
    // Tells the handler below that the report was already given, so it does not write to a closed
    // descriptor.
    report = -1;
    // sigtimedwait returns -1 after each second without a signal, which gives the loop its chance
    // to notice that the simulator ended by itself.
    const timespec tick{1, 0};
    while (::sigtimedwait(&stop, nullptr, &tick) < 0 && !simulator.Exited()) {
    }
    // Only this keeper's record is removed: a newer one may have replaced it.
    if (auto now = ReadState(dir); now && now->keeper == kept.keeper)
      RemoveState(dir);
  } catch (const std::exception& e) {
    if (report >= 0)
      WriteAll(report, std::string("ERR ") + e.what() + "\n");
    status = kExitNoServer;
  }
  // Skips the exit handlers and stream buffers that the fork copied from the parent.
  std::_Exit(status);
}

// Waits for the keeper's report; the text after "OK"/"ERR", or a failure.
std::string AwaitReport(int fd) {
  // Reads to end of file rather than to the first newline. That end comes only because the keeper
  // closes the pipe after reporting and StartSim has closed its own copy of the write end. A
  // timeout returns whatever has arrived, possibly nothing.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    // Worked out anew on each pass, so interrupted polls and partial reads do not extend the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// With nothing running the object is just {"running": false}. The pid is the keeper's, the process
// that `sim stop` signals.
Json StateJson(const std::optional<KeptSimulator>& kept) {
  Json out = {{"running", kept.has_value()}};
  if (kept) {
    out["port"] = kept->port;
    out["pid"] = kept->keeper;
    out["simulator"] = kept->exe;
  }
  return out;
}

void PrintState(const Invocation& inv, const std::optional<KeptSimulator>& kept,
                bool portOnly) {
  if (inv.global.json)
    PrintJson(StateJson(kept));
  else if (!kept)
    std::cout << "not running" << std::endl;
  else if (portOnly)
    std::cout << kept->port << std::endl;
  else
    std::cout << "running on port " << kept->port << " (pid " << kept->keeper << ", "
              << kept->exe << ")" << std::endl;
}

int StartSim(const Invocation& inv) {
  // A second start succeeds and prints the same port as the first. The remark goes to stderr, so
  // stdout holds only the port or the JSON.
  if (auto kept = FindKeptSimulator(true)) {
    std::cerr << "tesselctl: a kept simulator already runs on port " << kept->port << std::endl;
    PrintState(inv, kept, true);
    return kExitOk;
  }
  // Made absolute before the fork because the keeper changes its directory to "/", where a
  // relative path would lead elsewhere.
  const std::string exe =
      std::filesystem::absolute(SimulatorProcess::Locate(inv.global.simulator))
          .lexically_normal()
          .string();
  const std::string dir = MakeStateDir();
  int report[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe out of programs the keeper executes; a copy held there would delay
  // the end of file that AwaitReport needs.
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw OperationFailed(std::string("cannot start the keeper: pipe: ") + std::strerror(errno));
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw OperationFailed(std::string("cannot start the keeper: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(report[0]);
    Keep(exe, dir, report[1]);
  }
  ::close(report[1]);
  const std::string answer = AwaitReport(report[0]);
  if (answer.starts_with("ERR "))
    throw NoServerError(answer.substr(4));
  // Only "OK" makes the file worth reading, and the record must name the child just forked: with
  // two starts at once it could be the other keeper's.
  auto kept = answer == "OK" ? ReadState(dir) : std::nullopt;
  if (!kept || kept->keeper != pid) {
    ::kill(pid, SIGTERM);
    throw NoServerError("the kept simulator did not start within " +
                        std::to_string(kStartTimeout.count()) + " s");
  }
  PrintState(inv, kept, true);
  return kExitOk;
}

int StopSim(const Invocation& inv) {
  const auto kept = FindKeptSimulator(true);
  if (!kept) {
    PrintState(inv, kept, false);
    return kExitOk;
  }
  ::kill(kept->keeper, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  // The keeper is no child of this command, so waitpid cannot wait for it; its start time is
  // polled every 20 ms instead.
  while (Alive(*kept) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Alive(*kept)) {
    // The simulator ends with its keeper: its standard input closes.
    ::kill(kept->keeper, SIGKILL);
    // A keeper ended by SIGKILL cannot remove its own record.
    RemoveState(StateDirPath());
  }
  if (inv.global.json)
    PrintJson({{"running", false}, {"stopped", kept->port}});
  else
    std::cout << "stopped the simulator on port " << kept->port << std::endl;
  return kExitOk;
}

}  // namespace

std::optional<KeptSimulator> FindKeptSimulator(bool warn) {
  const std::string dir = StateDirPath();
  struct stat st {};
  // A missing directory is the ordinary case of nothing kept, so it gives no warning even when
  // warn is set.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::nullopt;
  if (const std::string why = UnsafeBecause(dir); !why.empty()) {
    if (warn)
      std::cerr << "tesselctl: ignoring the state directory " << dir << ": " << why << std::endl;
    return std::nullopt;
  }
  auto kept = ReadState(dir);
  if (kept && !Alive(*kept)) {
    RemoveState(dir);
    kept.reset();
  }
  return kept;
}

int RunSim(const Invocation& inv) {
  // The choice comes back as an index into this array, so its order must match the tests below: 0
  // starts, 1 stops, and 2 falls through to the status.
  static constexpr std::string_view kActions[] = {"start", "stop", "status"};
  const std::size_t action =
      ParseChoice(inv.Arg(0, "start, stop or status"), "sim action", kActions);
  inv.ExpectAtMost(1);
  if (!inv.global.UsesSimulator())
    throw UsageError("sim: --server and --port do not apply to the kept simulator");
  if (action == 0)
    return StartSim(inv);
  if (action == 1)
    return StopSim(inv);
  const auto kept = FindKeptSimulator(true);
  PrintState(inv, kept, false);
  // The exit status lets a script tell whether a simulator runs without reading the output.
  return kept ? kExitOk : kExitNoServer;
}

void PrintVersion(const GlobalOptions& options) {
  std::string exe;
  std::string note;
  // A simulator named in the options takes precedence over the kept one, as it does in Session.
  if (const auto kept = options.simulator ? std::nullopt : FindKeptSimulator(false)) {
    exe = kept->exe;
    note = ", kept on port " + std::to_string(kept->port);
  } else {
    // Finding no simulator is not an error for --version: exe stays empty and the output says so
    // or leaves the entry out.
    try {
      exe = SimulatorProcess::Locate(options.simulator);
    } catch (const NoServerError&) {
    }
  }
  std::string simulator;
  if (!exe.empty()) {
    simulator = SimulatorProcess::Version(exe);
    if (simulator.empty())
      simulator = "tessel-terminal-sim (version unknown)";
  }
  if (options.json) {
    Json out = {{"tesselctl", TESSELCTL_VERSION}, {"library", TESSELCTL_VERSION}};
    constexpr std::string_view kName = "tessel-terminal-sim ";
    if (!exe.empty()) {
      out["simulator"] = {
          {"version", simulator.starts_with(kName) ? simulator.substr(kName.size()) : nullptr},
          {"path", exe}};
    }
    PrintJson(out);
    return;
  }
  std::cout << VersionLine() << "\n";
  if (exe.empty())
    std::cout << "simulator: none found\n";
  else
    std::cout << "simulator: " << simulator << " (" << exe << note << ")\n";
  std::cout << std::flush;
}

}  // namespace tessel::ctl
