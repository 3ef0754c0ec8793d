/*
 * Runs a simulator as a child process of a test and offers a bare TCP client to talk to it. Start
 * spawns the child on three pipes and waits for its READY line; after that Command writes one line
 * to the child's stdin and ReadLine takes the answer from its stdout, while a separate thread
 * gathers stderr for the error messages. commandMutex_ keeps Command, Restart, Freeze, Thaw and
 * Kill apart, and stderrMutex_ guards the text shared with the thread. RawConnection shares no
 * state with Simulator and needs just a port number.
 */
#include "Simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#ifndef TESSEL_SIMULATOR_EXE
#define TESSEL_SIMULATOR_EXE ""
#endif
#ifndef TESSEL_SIMULATOR_DOTNET_DLL
#define TESSEL_SIMULATOR_DOTNET_DLL ""
#endif

extern char** environ;

namespace tessel::test {
namespace {

constexpr std::chrono::seconds kReadyTimeout{30};
constexpr std::chrono::seconds kCommandTimeout{30};
// How long the destructor and Restart let the child exit by itself before SIGKILL.
constexpr std::chrono::milliseconds kStopGrace{3000};

// A write to the pipe of a simulator that died must fail with EPIPE, not end the test.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Leaves -1 in the caller's variable, so a second call on it, as when Stop reaches CloseFds, does
// nothing.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string Simulator::Runtime() {
  const char* runtime = std::getenv("TESSEL_SIMULATOR_RUNTIME");
  // The value has to be exactly "dotnet"; unset or anything else means mono. The result doubles as
  // the program name that the shell and posix_spawnp look up in PATH.
  return runtime != nullptr && std::string_view(runtime) == "dotnet" ? "dotnet" : "mono";
}

std::string Simulator::ExePath() {
  return Runtime() == "dotnet" ? TESSEL_SIMULATOR_DOTNET_DLL : TESSEL_SIMULATOR_EXE;
}

namespace {

// Single quotes around a path for the shell.
std::string Quoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    // A quote cannot be escaped inside single quotes, so it closes the string, adds \' and opens
    // the string again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

namespace {

// Runs the simulator in one of its offline modes on captured bytes (held in a temporary file)
// and returns what it printed.
std::string RunOffline(const std::string& mode, std::string_view capture,
                       const std::string& extra) {
  // Together with the pid this keeps file names apart between threads and between test processes
  // running at once.
  static std::atomic<int> counter{0};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tessel-sim-capture-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(counter++) + ".bin");
  {
    // The inner scope closes the stream, and so flushes the bytes, before the child opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out.write(capture.data(), static_cast<std::streamsize>(capture.size()));
  }
  std::string command = Simulator::Runtime() + " " + Quoted(Simulator::ExePath()) + " " + mode +
                        " " + Quoted(file.string());
  if (!extra.empty()) {
    command += " " + Quoted(extra);
  }
  // popen passes on stdout alone; this merges in stderr, so the caller sees error messages in the
  // returned text.
  command += " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
      output.append(buffer.data(), n);
    }
    ::pclose(pipe);
  } else {
    output = "cannot run " + command;
  }
  // pclose has waited for the command to end, so nothing reads the file any more.
  std::filesystem::remove(file);
  return output;
}

}  // namespace

std::string Simulator::Decode(std::string_view capture) {
  return RunOffline("--decode", capture, "");
}

std::string Simulator::Compare(std::string_view capture, const std::string& listingPath) {
  return RunOffline("--compare", capture, listingPath);
}

Simulator::Simulator() : Simulator(Options{}) {}

Simulator::Simulator(Options options) : options_(std::move(options)) {
  IgnoreSigpipe();
  Start(options_.port);
}

Simulator::~Simulator() {
  Stop(kStopGrace);
}

int Simulator::Port() const {
  return port_;
}

const std::vector<int>& Simulator::Ports() const {
  return ports_;
}

std::string Simulator::Stderr() const {
  std::lock_guard lock(stderrMutex_);
  return stderr_;
}

// Needs a stopped object: assigning to stderrReader_ while it still holds a running thread would
// terminate the program. The constructor has a fresh object, and Restart calls Stop first.
void Simulator::Start(int port) {
  const std::string runtime = Runtime();
  const std::string exe = ExePath();
  if (exe.empty()) {
    throw std::runtime_error("the terminal simulator for " + runtime + " is not built (" + runtime +
                             " missing?)");
  }
  std::vector<std::string> args = {runtime,
                                   exe,
                                   "--port",
                                   std::to_string(port),
                                   "--weight-interval-ms",
                                   std::to_string(options_.weightIntervalMs),
                                   "--scales",
                                   std::to_string(options_.scales)};
  if (options_.terminals != 1) {
    args.push_back("--terminals");
    args.push_back(std::to_string(options_.terminals));
  }
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  // argv points into the strings of args, which therefore must not change or go away until the
  // spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  // Close-on-exec on every end, so that a simulator started later by another thread does not
  // inherit this one's stdin and keep it from seeing end of file.
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  // The first failing call ends the chain, and the ends not yet opened keep their -1, which the
  // cleanup loop skips.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    // Taken before the close calls, which may overwrite errno.
    const std::string error = std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    throw std::runtime_error("pipe: " + error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not inherit close-on-exec, so the child keeps its 0, 1 and 2
  // while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, runtime.c_str(), &actions, nullptr, argv.data(), environ);
  // Next the parent drops its copies of the child's ends. With out[1] or err[1] still open here,
  // reading the other end would not reach end of file when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + runtime + ": " + std::strerror(rc));
  }
  pid_ = pid;
  stdin_ = in[1];
  stdout_ = out[0];
  // On a restart, leftovers of the previous process would otherwise be taken for the READY line.
  pending_.clear();
  {
    std::lock_guard lock(stderrMutex_);
    stderr_.clear();
  }
  // Draining stderr all the time keeps the child from blocking on a full pipe. The thread owns its
  // descriptor and closes it at end of file.
  stderrReader_ = std::thread([this, fd = err[0]] {
    std::array<char, 4096> buffer{};
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      // Held for the append alone, not during the blocking read, so Stderr() does not wait for the
      // child to write.
      std::lock_guard lock(stderrMutex_);
      stderr_.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  });

  try {
    const std::string line = ReadLine(kReadyTimeout);
    constexpr std::string_view kReady = "READY ";
    if (line.rfind(kReady, 0) != 0) {
      Fail("expected READY, got \"" + line + "\"");
    }
    // "READY <port>", or one port per terminal.
    ports_.clear();
    // "READY 5001 5002" gives ports_ {5001, 5002} and port_ 5001; reading stops at the first thing
    // that is not a number.
    std::istringstream ports(line.substr(kReady.size()));
    for (int p = 0; ports >> p;)
      ports_.push_back(p);
    if (ports_.empty()) {
      Fail("expected READY <port>, got \"" + line + "\"");
    }
    port_ = ports_.front();
  } catch (...) {
    // When the constructor throws, the destructor does not run, so the child, the thread and the
    // pipes have to be cleaned up here. With no grace, a child still running gets SIGKILL after
    // one check.
    Stop(std::chrono::milliseconds(0));
    throw;
  }
}

// Returns one line without its newline and keeps what follows in pending_: from "OK\nOK 5\n" it
// returns "OK" and leaves "OK 5\n". A complete buffered line is returned even when the child is
// gone or the time is up.
std::string Simulator::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ < 0) {
      Fail("the simulator is not running");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps poll from getting a negative time, which would mean waiting forever.
    if (left.count() <= 0) {
      Fail("no answer from the simulator within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd p{stdout_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(stdout_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Fail("the simulator ended");
    }
    pending_.append(buffer.data(), static_cast<size_t>(n));
  }
}

void Simulator::Fail(const std::string& what) {
  // Give the stderr reader a moment to collect the last words of a dying process.
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 20 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Stderr() takes stderrMutex_, so a caller of Fail must not hold it.
  throw std::runtime_error("terminal simulator: " + what + "; stderr: " + Stderr());
}

std::string Simulator::Command(const std::string& line) {
  // Held from the write to the answer, so that two threads cannot swap their answers.
  std::lock_guard lock(commandMutex_);
  if (stdin_ < 0) {
    throw std::runtime_error("terminal simulator: not running; command " + line);
  }
  std::string text = line + "\n";
  std::string_view rest = text;
  // A write may take just part of the line; the rest goes out in the next round.
  while (!rest.empty()) {
    const ssize_t n = ::write(stdin_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Fail("cannot send \"" + line + "\": " + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer = ReadLine(kCommandTimeout);
  // The child is alive and has answered, so this throws directly, without the wait in Fail. On
  // success the whole line is returned, "OK" included.
  if (answer.rfind("OK", 0) != 0) {
    throw std::runtime_error("terminal simulator: \"" + line + "\" answered \"" + answer + "\"");
  }
  return answer;
}

void Simulator::CloseFds() {
  CloseFd(stdin_);
  CloseFd(stdout_);
}

// Takes no lock: Restart and Kill already hold commandMutex_, which is not recursive.
void Simulator::Stop(std::chrono::milliseconds grace) {
  CloseFd(stdin_);  // end of input: the simulator exits by itself
  // kill with pid -1 would signal every process the user may signal, so the check matters.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);  // a frozen one too
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after the grace. The blocking wait afterwards reaps the child, so no zombie is
    // left.
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The thread ends at end of file on stderr, so the join has to come after the child is gone.
  if (stderrReader_.joinable()) {
    stderrReader_.join();
  }
  CloseFds();
}

void Simulator::Restart() {
  std::lock_guard lock(commandMutex_);
  const int port = port_;
  Stop(kStopGrace);
  // Uses the port the child reported, not options_.port, which may be 0 and would then give a
  // different port.
  Start(port);
}

void Simulator::Freeze() {
  std::lock_guard lock(commandMutex_);
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGSTOP);
  // The stop takes effect when every thread of the process has stopped, which is not at once on
  // a loaded machine: wait for it, so that nothing is answered after Freeze returns.
  int status = 0;
  pid_t got = -1;
  // WUNTRACED makes waitpid return on a stop as well as on an exit.
  while ((got = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (got == pid_ && !WIFSTOPPED(status)) {
    // It had ended already, and the wait reaped it: its pid is free for another process, so
    // no later signal may go to it. Say how it ended, for the test that then fails.
    std::fprintf(stderr, "terminal simulator (pid %d) ended before it was frozen: %s %d\n",
                 static_cast<int>(pid_), WIFSIGNALED(status) ? "signal" : "exit status",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    pid_ = -1;
  }
}

void Simulator::Thaw() {
  std::lock_guard lock(commandMutex_);
  if (pid_ > 0)
    ::kill(pid_, SIGCONT);
}

void Simulator::Kill() {
  std::lock_guard lock(commandMutex_);
  // The signal goes first, so that the child dies by it and not by the orderly exit that Stop's
  // closing of stdin would bring.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
  Stop(std::chrono::milliseconds(1000));
}

RawConnection::RawConnection(int port) {
  IgnoreSigpipe();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before the close can change errno; the close is needed because no destructor runs
    // after a throwing constructor.
    const std::string error = std::strerror(errno);
    CloseFd(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + error);
  }
  // Sends small writes at once instead of letting TCP hold them back to join them.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  CloseFd(fd_);
}

void RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawConnection::Read(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  while (data.size() < count && !eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      continue;
    }
    std::array<char, 65536> buffer{};
    // Asks for no more than is still missing, so later bytes stay in the socket for the next call.
    // ReadRecord relies on this.
    const ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), count - data.size()), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      eof_ = true;  // closed, or reset by the peer
      break;
    }
    data.append(buffer.data(), static_cast<size_t>(n));
  }
  return data;
}

std::string RawConnection::ReadRecord(std::chrono::milliseconds timeout) {
  std::string record = Read(1, timeout);
  if (record != "\x06" && record != "\x08") {
    return record;
  }
  size_t size = 0;
  // The size comes seven bits per byte, lowest first, with the top bit set while more follow, in
  // at most five bytes: AC 02 is 0x2C + (2 << 7) = 300.
  for (int shift = 0; shift < 35; shift += 7) {
    const std::string b = Read(1, timeout);
    if (b.empty()) {
      return record;
    }
    record += b;
    const auto byte = static_cast<unsigned char>(b[0]);
    size |= static_cast<size_t>(byte & 0x7Fu) << shift;
    if ((byte & 0x80u) == 0) {
      break;
    }
  }
  // Each Read gets the full timeout, so one record may take several times as long.
  return record + Read(size, timeout);
}

std::string RawConnection::ReadToEnd(std::chrono::milliseconds timeout) {
  // npos is a count that is not reached, so just end of file or the timeout ends the read.
  return Read(std::string::npos, timeout);
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  // What arrives meanwhile is thrown away, so read the data you need before asking.
  Read(std::string::npos, timeout);
  return eof_;
}

}  // namespace tessel::test
