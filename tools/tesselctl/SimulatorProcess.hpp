#pragma once
// The terminal simulator as tesselctl's default server: `mono <exe> --port 0`
// as a child process. The simulator prints "READY <port>" once it listens and
// exits when its standard input ends, so the tool keeps that pipe open while
// it works and closes it at the end. The child runs in a process group of its
// own, so that Ctrl-C stops the tool (which then disconnects and stops the
// simulator) rather than the simulator under it.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessel::ctl {

class SimulatorProcess {
 public:
  // Starts the simulator and waits for its READY line. Throws NoServerError
  // with a message that says what is missing or went wrong: Mono not
  // installed, the executable not found, or the simulator not coming up (with
  // what it wrote on stderr). verbose passes the simulator's stderr on.
  SimulatorProcess(const std::string& exe, bool verbose);
  // Closes the simulator's stdin and waits for it to exit (killing it after a
  // few seconds).
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  [[nodiscard]] std::int32_t Port() const noexcept { return port_; }
  // Whether the simulator has ended on its own (it is then reaped).
  [[nodiscard]] bool Exited() noexcept;

  // What `mono exe --version` prints, within a few seconds; empty when it
  // prints nothing (an older simulator) or cannot run.
  static std::string Version(const std::string& exe);

  // The simulator to start: the explicit path when given, else the one
  // installed beside this program, else the one of the build tree. Throws
  // NoServerError when none exists.
  static std::string Locate(const std::optional<std::string>& explicitPath);

 private:
  void Stop() noexcept;
  [[nodiscard]] std::string StderrText() const;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::int32_t port_ = 0;
  bool verbose_ = false;
  mutable std::mutex stderrMutex_;
  std::string stderr_;  // the first few kilobytes, for error messages
  std::thread stderrReader_;
};

}  // namespace tessel::ctl
