// tessel-gateway: publishes what the object model follows on many terminals
// to an MQTT broker, and performs the commands that arrive there.
//
//   tessel-gateway --config FILE [--verbose] [--check]
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the gateway cannot run,
// 2 for a wrong command line or configuration file (with its line and cause).
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "Config.hpp"
#include "Gateway.hpp"
#include "Log.hpp"
#include "tessel/client/QorinLogger.hpp"

namespace tessel::gateway {
bool CaptureLibraryRecord(const ::Qorin::Common::Toolkit::Log::LogRecord& record);
}  // namespace tessel::gateway

namespace {

namespace gw = tessel::gateway;
namespace LogNs = ::Qorin::Common::Toolkit::Log;

constexpr const char* kUsage = "usage: tessel-gateway --config FILE [--verbose] [--check]\n";

int Usage(const std::string& message) {
  std::cerr << "tessel-gateway: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "--verbose") {
      gw::SetVerbose(true);
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (configPath.empty())
    return Usage("--config FILE is required");

  gw::GatewayConfig config;
  try {
    config = gw::LoadConfig(configPath);
  } catch (const gw::ConfigError& e) {
    std::cerr << "tessel-gateway: " << configPath;
    if (e.Line() > 0)
      std::cerr << ":" << e.Line();
    std::cerr << ": " << e.what() << "\n";
    return 2;
  }
  if (check) {
    std::cout << configPath << ": " << config.terminals.size() << " terminal(s), broker "
              << config.broker.host << ":" << config.broker.port << "\n";
    return 0;
  }

  // The signals are taken by this thread alone, with sigwait; every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A failure the library logs inside a command goes into that command's
  // answer; the others go to the gateway's log when it is verbose.
  LogNs::QorinLogger::SetSink([](const LogNs::LogRecord& record) {
    if (!gw::CaptureLibraryRecord(record) && gw::Verbose())
      gw::LogLine(LogNs::QorinLogger::FormatRecord(record));
  });

  try {
    gw::Gateway gateway(std::move(config));
    gateway.Start();
    gw::LogLine("started with " + configPath);
    int received = 0;
    sigwait(&signals, &received);
    gw::LogLine(std::string("stopping (") + strsignal(received) + ")");
    gateway.Stop();
  } catch (const std::exception& e) {
    gw::LogLine(std::string("cannot run: ") + e.what());
    return 1;
  }
  return 0;
}
