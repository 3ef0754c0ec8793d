#pragma once
// The gateway's own log: one line per record on standard error (journald
// takes it from there under systemd). Never given a password.
#include <string>

namespace tessel::gateway {

// thread-safe
void LogLine(const std::string& text);
// Whether informational lines are written (--verbose); errors always are.
void SetVerbose(bool verbose);
bool Verbose();
inline void LogInfo(const std::string& text) {
  if (Verbose())
    LogLine(text);
}

}  // namespace tessel::gateway
