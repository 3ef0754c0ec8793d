// Runs a program of the build (a tool or an example) as a child process of a test, with its
// stdout and stderr captured, and waits for it to end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessel::test {

struct ProcessResult {
  int exitCode = -1;  // -1: killed after the time-out, or ended by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

/// Runs argv[0] (looked up on PATH when it has no slash) with the arguments that follow, stdin
/// reading from /dev/null, and returns its exit code and output. After the time-out the
/// process is killed with SIGKILL.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessel::test
