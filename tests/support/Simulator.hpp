// The terminal simulator (tools/terminal-sim) as a child process of a test: started with
// pipes on its stdin, stdout and stderr, driven by its line-based control protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessel::test {

class Simulator {
 public:
  struct Options {
    int port = 0;  // 0: the simulator picks a free port
    int weightIntervalMs = 200;
    int scales = 3;
    // Simulated terminals in the one process (--terminals): on consecutive ports from port,
    // or on free ones for port 0. Command() lines "@K ..." go to terminal K.
    int terminals = 1;
    std::vector<std::string> extraArgs;
  };

  /// Starts the simulator on its runtime (see Runtime()) and waits (30 s at most) for its READY line. Throws
  /// std::runtime_error, with what the simulator wrote on stderr, when it does not come up.
  /// (Two constructors rather than a default argument: g++ rejects `Options options = {}`
  /// for a nested struct with member initializers.)
  Simulator();
  explicit Simulator(Options options);
  /// Closes the simulator's stdin (it exits at end of input), waits briefly, then kills it.
  ~Simulator();

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// The port both services listen on (of the first terminal).
  int Port() const;
  /// Every terminal's port, in order.
  const std::vector<int>& Ports() const;

  /// Sends one control line and returns the answer line ("OK" or "OK <value>"). Throws
  /// std::runtime_error on an "ERR ..." answer, on a dead process and after 30 s of silence.
  std::string Command(const std::string& line);

  /// Stops the simulator and starts it again on the same port (several terminals: on
  /// consecutive ports from the first one).
  void Restart();

  /// Kills the simulator with SIGKILL, as a crash would; Command() throws afterwards.
  void Kill();

  /// Stops the simulator's process (SIGSTOP), as a server that hangs: its host still accepts
  /// connections and answers TCP, the server itself answers nothing. Thaw() (SIGCONT) lets it
  /// go on; the destructor thaws it before it stops it.
  void Freeze();
  void Thaw();

  /// What the simulator has written on stderr so far.
  std::string Stderr() const;

  /// The runtime the simulator runs on: "mono" (the default) or "dotnet" (Microsoft's WCF on
  /// .NET), chosen by the environment variable TESSEL_SIMULATOR_RUNTIME.
  static std::string Runtime();
  /// The simulator's build for that runtime, from the compile definition TESSEL_SIMULATOR_EXE
  /// (Mono) or TESSEL_SIMULATOR_DOTNET_DLL (.NET); empty when that build is not there.
  static std::string ExePath();

  /// The simulator's offline --decode of bytes captured in one direction of one connection:
  /// one line per framing record and each envelope as XML (decoded by the runtime's reader).
  static std::string Decode(std::string_view capture);
  /// The simulator's offline --compare of captured bytes with a listing file of envelopes:
  /// "OK <n> envelopes" or "DIFF ..." lines.
  static std::string Compare(std::string_view capture, const std::string& listingPath);

 private:
  void Start(int port);
  void Stop(std::chrono::milliseconds grace);
  std::string ReadLine(std::chrono::milliseconds timeout);  // throws on time-out or end
  [[noreturn]] void Fail(const std::string& what);
  void CloseFds();

  Options options_;
  int port_ = 0;
  std::vector<int> ports_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;  // bytes read from stdout past the last line
  std::mutex commandMutex_;
  mutable std::mutex stderrMutex_;
  std::string stderr_;
  std::thread stderrReader_;
};

/// A plain TCP connection to the simulator on loopback, for tests that send raw bytes
/// (framing records, captured vectors) and read what comes back.
class RawConnection {
 public:
  explicit RawConnection(int port);  // throws std::runtime_error when the connect fails
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(std::string_view bytes);
  /// Reads one framing record: a one-byte record, a sized envelope (0x06, size, payload) or a
  /// fault record (0x08, size, text); what arrived when the peer closes or the time-out passes.
  std::string ReadRecord(std::chrono::milliseconds timeout);
  /// Reads until exactly count bytes arrived, the peer closed, or the time-out passed.
  std::string Read(size_t count, std::chrono::milliseconds timeout);
  /// Reads until the peer closes the connection (or the time-out passes).
  std::string ReadToEnd(std::chrono::milliseconds timeout);
  /// Whether the peer has closed its side (a read sees end of file) within the time-out.
  bool PeerClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace tessel::test
