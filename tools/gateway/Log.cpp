/*
 * Writes whole lines to standard error under one mutex, so that lines of different threads do not
 * mix.
 */
#include "Log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Json.hpp"

namespace tessel::gateway {
namespace {
std::atomic<bool> verbose{false};
std::mutex mutex;
}  // namespace

void SetVerbose(bool value) {
  verbose = value;
}

bool Verbose() {
  return verbose;
}

void LogLine(const std::string& text) {
  // Stamped before the lock is taken, so lines of two threads can appear slightly out of time
  // order.
  const std::string line = Now() + " tessel-gateway: " + text + "\n";
  std::lock_guard lock(mutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace tessel::gateway
