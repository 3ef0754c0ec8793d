// The gateway benchmark's subscriber: counts the weights that reach the broker's subscribers
// and their latency from the gateway's receipt of the terminal's push (the payload's "ts") to
// delivery here, and samples the gateway's CPU time and memory from /proc.
//
//   tessel_gateway_bench --port BROKER_PORT --prefix P --pid GATEWAY_PID
//                        [--warmup SECONDS] [--seconds SECONDS]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "Json.hpp"

namespace {

using Clock = std::chrono::system_clock;

// "2026-12-24T16:30:00.123456Z" -> microseconds since the epoch; -1 when malformed.
long long ParseTimestamp(const std::string& text) {
  // Every call needs all seven numbers, so a text without a fraction of a second gives -1. The
  // fraction is read as a plain integer and counts as microseconds only when it has six digits, as
  // in ".123456".
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return -1;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
  // reads the fields as UTC, whatever time zone the host is set to.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(::timegm(&tm)) * 1000000 + micros;
}

// CPU time adds up from the start of the process, so a load needs the difference of two samples.
// The memory values stand on their own.
struct ProcSample {
  double cpuSeconds = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};

// When the process has no readable /proc entry, both streams fail to open and the result stays all
// zeros.
ProcSample Sample(int pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'. The first one after it, f[0], is field 3 of the line, which puts
  // fields 14 and 15 at f[11] and f[12].
  const auto close = content.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(content.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;)
      f.push_back(x);
    if (f.size() > 12) {
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB. atol skips the blanks after the colon and stops at the unit; both labels
    // are 6 characters long.
    if (line.rfind("VmRSS:", 0) == 0)
      s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0)
      s.peakKiB = std::atol(line.c_str() + 6);
  }
  return s;
}

// Filled by the message callback on mosquitto's thread while main switches measuring on and off,
// both under the mutex. messages also includes the malformed ones, so latenciesMs can be shorter
// than that count.
struct State {
  std::mutex mutex;
  bool measuring = false;
  std::vector<double> latenciesMs;
  long long messages = 0;
  long long malformed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 1883, pid = 0, warmup = 10, seconds = 30;
  std::string prefix = "bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    else if (a == "--pid") pid = std::stoi(v);
    else if (a == "--prefix") prefix = v;
    else if (a == "--warmup") warmup = std::stoi(v);
    else if (a == "--seconds") seconds = std::stoi(v);
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  State state;
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, &state);
  mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
    // Taken before parsing and before waiting for the lock, so that neither adds to the latency.
    // It has to be wall-clock time because "ts" is.
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    auto* s = static_cast<State*>(self);
    const auto j = tessel::gateway::Json::parse(
        std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)),
        nullptr, false);
    std::lock_guard lock(s->mutex);
    if (!s->measuring)
      return;
    ++s->messages;
    // A payload that is not an object, or has no "ts", gets -1 like an unreadable time: it counts
    // as received but adds no latency.
    const long long ts = j.is_object() && j.contains("ts") ? ParseTimestamp(j["ts"].get<std::string>()) : -1;
    if (ts < 0) {
      ++s->malformed;
      return;
    }
    s->latenciesMs.push_back(static_cast<double>(now - ts) / 1000.0);
  });
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    std::cerr << "cannot connect to the broker on port " << port << "\n";
    return 1;
  }
  // Each '+' matches exactly one topic level, here the terminal's name and the scale.
  const std::string filter = prefix + "/+/scale/+/weight";
  mosquitto_subscribe(m, nullptr, filter.c_str(), 0);
  mosquitto_loop_start(m);

  // Messages already arrive during the warm-up, but the callback drops them until measuring is
  // set.
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const ProcSample before = Sample(pid);
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state.mutex);
    state.measuring = true;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  {
    std::lock_guard lock(state.mutex);
    state.measuring = false;
  }
  // The sleep can last longer than asked, so the rates below divide by the time measured, not by
  // the seconds option.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ProcSample after = Sample(pid);
  // The disconnect has to come first: without force, mosquitto_loop_stop waits for the network
  // thread, which ends only after a disconnect. Once it has ended, state can be read without the
  // lock.
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);

  auto& l = state.latenciesMs;
  std::sort(l.begin(), l.end());
  // Needs the sorted list. With 5 latencies, 0.5 gives index 2 and 0.99 gives index 4; the min
  // keeps a q of 1 inside the list.
  auto quantile = [&](double q) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(q * static_cast<double>(l.size())))];
  };
  std::printf("weights received   %lld in %.1f s (%.0f/s), %lld without a time stamp\n",
              state.messages, elapsed, static_cast<double>(state.messages) / elapsed, state.malformed);
  std::printf("latency push->sub  median %.2f ms, p99 %.2f ms, max %.2f ms\n", quantile(0.5),
              quantile(0.99), l.empty() ? 0.0 : l.back());
  // 1.5 s of CPU time over 30 s is 5 %. Several busy threads can take it above 100 %.
  std::printf("gateway CPU        %.1f %% of one core\n",
              100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
  // The peak is the highest since the gateway started, so it can come from before the measurement.
  std::printf("gateway memory     RSS %.1f MiB, peak %.1f MiB\n",
              static_cast<double>(after.rssKiB) / 1024.0, static_cast<double>(after.peakKiB) / 1024.0);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}
