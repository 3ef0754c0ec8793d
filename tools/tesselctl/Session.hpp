#pragma once
// One use of the terminal by tesselctl: the server (a real one, or the
// simulator that the session starts), the connected APIClient, and the
// library's log records.
//
// The library reports a failed request by one log record and a neutral
// result. The session takes the records into its own sink: it shows them only
// with --verbose, and it uses the latest one to say why an operation failed
// and whether a failed connection was refused by the server or never reached
// it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cli.hpp"
#include "Json.hpp"
#include "SimulatorProcess.hpp"
#include "tessel/client/APIClient.hpp"
#include "tessel/client/QorinLogger.hpp"
#include "tessel/io/DiscreteIOManager.hpp"
#include "tessel/plc/AnalogOutputCard.hpp"
#include "tessel/plc/PLCManager.hpp"
#include "tessel/weighing/Terminal.hpp"

namespace tessel::ctl {

namespace api = ::Korvax::Tessel::APIClient;

// The log sink of one run: keeps the records, prints them with --verbose.
class LogCapture {
 public:
  explicit LogCapture(bool verbose);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of records so far; pass it to FailureSince. thread-safe
  [[nodiscard]] std::size_t Mark() const;
  // Why the latest record after mark was written, in words; empty when there
  // is none. thread-safe
  [[nodiscard]] std::string FailureSince(std::size_t mark) const;
  // Whether the latest record after mark carries a fault that the server
  // sent (rather than a failed or lost connection). thread-safe
  [[nodiscard]] bool ServerRefusedSince(std::size_t mark) const;
  // Why connecting failed, in plain words and without the address (the
  // caller names it once); empty when nothing was logged. thread-safe
  [[nodiscard]] std::string ConnectFailureSince(std::size_t mark,
                                                std::chrono::milliseconds openTimeout) const;

 private:
  using Record = ::Qorin::Common::Toolkit::Log::LogRecord;
  [[nodiscard]] const Record* LatestSince(std::size_t mark) const;  // under mutex_

  const bool verbose_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

class Session {
 public:
  // Starts the simulator when the options name no server, then connects.
  // Throws NoServerError when the server cannot be reached (or the simulator
  // cannot start), OperationFailed when the server refuses the registration.
  explicit Session(const GlobalOptions& options);
  // Disconnects, then stops the simulator.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] api::APIClient& Client() const { return *client_; }
  // The components; OperationFailed when the client has none.
  [[nodiscard]] std::shared_ptr<api::Terminal> Terminal() const;
  [[nodiscard]] std::shared_ptr<api::DiscreteIOManager> IOManager() const;
  [[nodiscard]] std::shared_ptr<api::PLCManager> PLCManager() const;
  [[nodiscard]] std::shared_ptr<api::AnalogOutputCard> AnalogOutputCard() const;

  [[nodiscard]] const LogCapture& Log() const noexcept { return log_; }
  // "the simulator (port N)", "the kept simulator (port N)" or "HOST:PORT"
  [[nodiscard]] const std::string& ServerName() const noexcept { return serverName_; }
  // {"host": ..., "port": ..., "simulator": null, "started" or "kept"}
  [[nodiscard]] const Json& ServerJson() const noexcept { return serverJson_; }

  // Throws OperationFailed "what: result" (with the logged reason) unless ok.
  void Check(std::size_t mark, const std::string& what, bool ok, const std::string& result) const;

 private:
  LogCapture log_;
  std::unique_ptr<SimulatorProcess> simulator_;
  std::string serverName_;
  Json serverJson_;
  std::shared_ptr<api::APIClient> client_;
};

}  // namespace tessel::ctl
