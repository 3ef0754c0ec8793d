/*
 * Runs the terminal simulator under Mono as a child process, with pipes on its standard input,
 * output and error. The constructor spawns it, starts a thread that drains its error output, and
 * reads the port from its first line; Stop closes its input, waits for it or kills it, and joins
 * the thread. pid_ is positive only while the child has not been reaped, so Stop can follow
 * Exited. The kept error text is shared with the thread under stderrMutex_.
 */
#include "SimulatorProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "Cli.hpp"

#ifndef TESSELCTL_SIMULATOR_EXE
#define TESSELCTL_SIMULATOR_EXE ""
#endif

extern char** environ;

namespace tessel::ctl {
namespace {

namespace fs = std::filesystem;

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kExitGrace = std::chrono::seconds(5);
constexpr std::size_t kStderrKept = 8192;
constexpr std::string_view kExeName = "tessel-terminal-sim.exe";

// Resets fd, so a second call does nothing and cannot close a number that has since been reused.
void CloseFd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads one line from fd within the deadline; nothing when the pipe ends or
// the time is up first.
std::optional<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    // The time left is worked out anew on each turn, so a child that sends single bytes slowly
    // cannot stretch the deadline. Less than a whole millisecond rounds down to 0 and ends the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    if (c == '\n')
      return line;
    if (c != '\r')
      line += c;
  }
}

}  // namespace

std::string SimulatorProcess::Locate(const std::optional<std::string>& explicitPath) {
  if (explicitPath) {
    if (!fs::is_regular_file(*explicitPath))
      throw NoServerError("the simulator '" + *explicitPath + "' (--simulator) does not exist");
    return *explicitPath;
  }
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(self.parent_path() / kExeName);
    candidates.push_back(self.parent_path() / ".." / "share" / "tessel" / kExeName);
  }
  const std::string built = TESSELCTL_SIMULATOR_EXE;
  if (!built.empty())
    candidates.emplace_back(built);
  // The first match wins, so an installed simulator goes before the one of the build tree. With
  // ec, a path that cannot be examined is skipped instead of throwing.
  for (const auto& c : candidates)
    if (fs::is_regular_file(c, ec))
      return c.lexically_normal().string();
  throw NoServerError(
      "the terminal simulator (" + std::string(kExeName) +
      ") is neither installed beside tesselctl nor built; build it with "
      "'cmake --build build --target tessel_terminal_sim' (it needs Mono: Debian's mono-devel), "
      "give its path with --simulator PATH, or give a real server with --server HOST");
}

SimulatorProcess::SimulatorProcess(const std::string& exe, bool verbose) : verbose_(verbose) {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  // O_CLOEXEC keeps these descriptors out of the child, apart from the copies that dup2 makes as
  // 0, 1 and 2. If the child inherited in[1], closing stdin_ would not end its input and Stop
  // would have to kill it.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    // Taken before the close calls, which may change errno.
    const std::string error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0)
        ::close(fd);
    throw NoServerError("cannot start the simulator: pipe: " + error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The simulator starts with no signal blocked and SIGPIPE at its default,
  // whatever the caller (the keeper of `sim start`) has set for itself.
  sigset_t none;
  ::sigemptyset(&none);
  sigset_t pipe;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP |
                                                     POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
  // Group 0 means a new group whose id is the child's own pid; Stop relies on that when it kills
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  std::vector<std::string> args = {"mono", exe, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "mono", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here by now, started or not; with them open, reading stdout or
  // stderr would not reach end of file. posix_spawnp returns its error in rc, not in errno.
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    if (rc == ENOENT) {
      throw NoServerError(
          "Mono is not installed, so the terminal simulator cannot run (Debian: apt-get install "
          "mono-devel); give a real server with --server HOST");
    }
    throw NoServerError(std::string("cannot start mono: ") + std::strerror(rc));
  }
  stdin_ = in[1];
  stdout_ = out[0];
  // The thread owns its end of the pipe and closes it. It keeps reading once the stored text is
  // full, because a child whose error pipe is not drained would block in write.
  stderrReader_ = std::thread([this, fd = err[0]] {
    std::array<char, 1024> buffer{};
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      if (verbose_)
        std::cerr << chunk << std::flush;
      std::lock_guard lock(stderrMutex_);
      // With 8000 bytes stored, a chunk of 500 adds its first 192, which makes 8192.
      if (stderr_.size() < kStderrKept)
        stderr_.append(chunk.substr(0, kStderrKept - stderr_.size()));
    }
    ::close(fd);
  });

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  const std::optional<std::string> line = ReadLine(stdout_, deadline);
  constexpr std::string_view kReady = "READY ";
  if (line && line->starts_with(kReady)) {
    try {
      port_ = std::stoi(line->substr(kReady.size()));
    } catch (const std::exception&) {
      port_ = 0;
    }
  }
  if (port_ <= 0 || port_ > 65535) {
    // A destructor does not run when its constructor throws, so the child and the thread are ended
    // here. Doing it before StderrText also means that the thread has stored all it will keep.
    Stop();
    std::string why = line ? "it printed '" + *line + "' instead of READY <port>"
                           : "it ended or printed nothing within 30 s";
    const std::string text = StderrText();
    throw NoServerError("the terminal simulator " + exe + " did not start: " + why +
                        (text.empty() ? std::string() : "; its error output:\n" + text));
  }
}

SimulatorProcess::~SimulatorProcess() {
  Stop();
}

bool SimulatorProcess::Exited() noexcept {
  if (pid_ <= 0)
    return true;
  int status = 0;
  // 0 means still running; an error counts as exited too. pid_ is then dropped, because a reaped
  // pid may be given to another process, which Stop must not signal.
  if (::waitpid(pid_, &status, WNOHANG) == 0)
    return false;
  pid_ = -1;
  return true;
}

std::string SimulatorProcess::Version(const std::string& exe) {
  std::array<int, 2> out{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"mono", exe, "--version"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "mono", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::optional<std::string> line;
  if (rc == 0)
    line = ReadLine(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ::close(out[0]);
  // The child is reaped only after the kill, so the pid still belongs to it when the signal is
  // sent, even if it has already exited.
  if (rc == 0) {
    ::kill(pid, SIGKILL);  // done or stuck: it has nothing more to say
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return line.value_or("");
}

void SimulatorProcess::Stop() noexcept {
  CloseFd(stdin_);  // end of input: the simulator exits
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    int status = 0;
    // Checks every 20 ms for up to 5 s; the kill then goes to the whole group, including what mono
    // may have started in it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(20'000);
    }
    pid_ = -1;
  }
  // Closed only once the child is gone, so its last output does not meet a closed pipe.
  CloseFd(stdout_);
  if (stderrReader_.joinable())
    stderrReader_.join();
}

std::string SimulatorProcess::StderrText() const {
  std::lock_guard lock(stderrMutex_);
  return stderr_;
}

}  // namespace tessel::ctl
