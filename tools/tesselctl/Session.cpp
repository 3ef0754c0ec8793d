/*
 * Connects a command to its server and turns the client's failures into tesselctl's errors.
 * LogCapture installs itself as the library's log sink and keeps the records; a caller takes a
 * Mark before a call and afterwards asks what was logged since, which is how a bare false result
 * gets its reason. Session picks the server, a given one, the kept simulator or one it starts
 * itself, and connects in its constructor, so a constructed Session is a connected one. Its
 * accessors then hand out the client's components.
 */
#include "Session.hpp"

#include <unistd.h>

#include <cctype>
#include <iostream>
#include <sstream>

#include "KeptSimulator.hpp"

#include "tessel/client/Exceptions.hpp"

namespace tessel::ctl {
namespace {

namespace Log = ::Qorin::Common::Toolkit::Log;

constexpr std::int32_t kDefaultPort = 19001;
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDescription = "tesselctl";

// "FaultException<...::ScaleNotExistExceptionFault>" and
// "FaultException<...::ConnectIsIllegalExceptionFault<...::WeighingServiceTypes> >"
// -> the fault record's name
std::string FaultName(const std::string& type) {
  const auto open = type.find('<');
  const auto close = type.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1)
    return {};
  std::string inner = type.substr(open + 1, close - open - 1);
  // Template arguments go first, or the search for the last "::" would land inside them:
  // "A::F<B::C> " is cut to "A::F" and gives "F", not "C".
  if (const auto args = inner.find('<'); args != std::string::npos)
    inner.resize(args);
  if (const auto colon = inner.rfind("::"); colon != std::string::npos)
    inner = inner.substr(colon + 2);
  while (!inner.empty() && inner.back() == ' ')
    inner.pop_back();
  return inner == "void" ? std::string() : inner;
}

std::string Describe(const Log::LogRecord& record) {
  // A stored exception shows its type only when rethrown. With none stored, or one not derived
  // from std::exception, control reaches the last return and the logged text is used.
  try {
    if (record.failure)
      std::rethrow_exception(record.failure);
  } catch (const api::FaultException<>& fault) {
    const std::string name = FaultName(record.failureType);
    return "the server refused" + (name.empty() ? std::string() : " with " + name) + ": " +
           fault.Reason();
  } catch (const api::TimeoutException& e) {
    return std::string("the server did not answer in time: ") + e.what();
  } catch (const api::CommunicationException& e) {
    return std::string("the connection failed: ") + e.what();
  } catch (const std::exception& e) {
    return record.message + ": " + e.what();
  } catch (...) {
  }
  return record.message + ": " + record.failureText;
}

// "could not connect to 127.0.0.1:1: Connection refused" -> "connection refused":
// the address is said once, by the caller.
std::string PlainReason(std::string text) {
  constexpr std::string_view kPrefix = "could not connect to ";
  if (text.starts_with(kPrefix)) {
    // The address may be an IPv6 one in brackets, so look for ": " after it.
    if (const auto colon = text.find(": ", kPrefix.size()); colon != std::string::npos)
      text = text.substr(colon + 2);
  }
  // Only a capital that stands alone or precedes a lower-case letter is lowered, so "Connection
  // refused" changes but "TLS error" keeps its acronym.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Seconds(std::chrono::milliseconds duration) {
  std::ostringstream out;
  // Dividing as a double keeps fractions: 1500 ms gives "1.5 s" and 2000 ms gives "2 s".
  out << static_cast<double>(duration.count()) / 1000.0 << " s";
  return out.str();
}

template <class Component>
std::shared_ptr<Component> Present(std::shared_ptr<Component> component, const char* name) {
  // Turns a null component into an error that names it, so users of the Session accessors need no
  // null test.
  if (!component)
    throw OperationFailed(std::string("the client has no ") + name + " (not connected)");
  return component;
}

}  // namespace

LogCapture::LogCapture(bool verbose) : verbose_(verbose) {
  // The sink holds a bare this pointer, so the object must stay where it is until the destructor
  // resets the sink. Records are kept whether or not verbose prints them, since the failure texts
  // are built from them.
  Log::QorinLogger::SetSink([this](const Log::LogRecord& record) {
    if (verbose_)
      std::cerr << Log::QorinLogger::FormatRecord(record) << std::endl;
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

LogCapture::~LogCapture() {
  Log::QorinLogger::ResetSink();
}

std::size_t LogCapture::Mark() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Takes no lock: the caller must hold mutex_ and go on holding it while using the pointer, as the
// sink adds to records_. A mark is a count, so a size above it means that something was logged
// since.
const LogCapture::Record* LogCapture::LatestSince(std::size_t mark) const {
  return records_.size() > mark ? &records_.back() : nullptr;
}

std::string LogCapture::FailureSince(std::size_t mark) const {
  std::lock_guard lock(mutex_);
  const Record* record = LatestSince(mark);
  return record ? Describe(*record) : std::string();
}

std::string LogCapture::ConnectFailureSince(std::size_t mark,
                                            std::chrono::milliseconds openTimeout) const {
  std::lock_guard lock(mutex_);
  const Record* record = LatestSince(mark);
  if (!record)
    return {};
  try {
    // Timeouts and connection failures get wording fit for connecting; the other cases fall
    // through to Describe.
    if (record->failure)
      std::rethrow_exception(record->failure);
  } catch (const api::TimeoutException&) {
    return "no answer within " + Seconds(openTimeout) +
           " (is it a terminal's API server? --timeout sets the limit)";
  } catch (const api::CommunicationException& e) {
    return PlainReason(e.what());
  } catch (...) {
  }
  return Describe(*record);
}

// True when the latest record holds a fault, meaning that the server was reached and said no.
// Session uses this to choose between OperationFailed and NoServerError.
bool LogCapture::ServerRefusedSince(std::size_t mark) const {
  std::lock_guard lock(mutex_);
  const Record* record = LatestSince(mark);
  if (!record || !record->failure)
    return false;
  try {
    std::rethrow_exception(record->failure);
  } catch (const api::FaultException<>&) {
    return true;
  } catch (...) {
  }
  return false;
}

Session::Session(const GlobalOptions& options) : log_(options.verbose) {
  std::string host = options.server.value_or(kDefaultHost);
  std::int32_t port = options.port.value_or(kDefaultPort);
  serverName_ = HostPort(host, port);
  Json simulator = nullptr;
  if (options.UsesSimulator()) {
    host = kDefaultHost;
    // A simulator named in the options skips the kept one, which may be a different program, and a
    // new one is started for this session.
    if (const auto kept = options.simulator ? std::nullopt : FindKeptSimulator(true)) {
      port = kept->port;
      serverName_ = "the kept simulator (port " + std::to_string(port) + ")";
      simulator = "kept";
    } else {
      simulator_ = std::make_unique<SimulatorProcess>(SimulatorProcess::Locate(options.simulator),
                                                      options.verbose);
      port = simulator_->Port();
      serverName_ = "the simulator (port " + std::to_string(port) + ")";
      simulator = "started";
    }
  }
  serverJson_ = {{"host", host}, {"port", port}, {"simulator", simulator}};
  client_ = std::make_shared<api::APIClient>(host, port);
  if (options.timeout) {
    // The binding is changed and set back before ConnectToServer, so that the limit covers the
    // connection attempt too.
    api::NetTcpBinding binding = client_->Binding();
    binding.OpenTimeout = *options.timeout;
    binding.SendTimeout = *options.timeout;
    binding.CloseTimeout = *options.timeout;
    client_->SetBinding(binding);
  }
  // Read after the override, so a timeout message names the limit in force, whether given or the
  // client's own.
  const std::chrono::milliseconds openTimeout = client_->Binding().OpenTimeout;
  // Only a person watching a terminal wants to know what the wait is for.
  const bool announce = ::isatty(STDERR_FILENO) == 1;
  if (announce)
    std::cerr << "connecting to " << HostPort(host, port) << " \u2026" << std::flush;
  // Taken just before connecting, so earlier records are not mistaken for the cause of a failure.
  const std::size_t mark = log_.Mark();
  bool connected = false;
  std::string thrown;
  try {
    // Failure may come as false or as an exception. Both meet below, after the waiting line has
    // been wiped from the terminal.
    connected = client_->ConnectToServer(kDescription);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (announce)
    std::cerr << "\r\x1b[K" << std::flush;
  if (connected)
    return;
  if (log_.ServerRefusedSince(mark))
    throw OperationFailed(serverName_ + " refused the connection: " + log_.FailureSince(mark));
  const std::string why = thrown.empty() ? log_.ConnectFailureSince(mark, openTimeout) : thrown;
  throw NoServerError("cannot connect to " + serverName_ + (why.empty() ? "" : ": " + why));
}

Session::~Session() {
  try {
    // Disconnects while a simulator started here still runs; the client is then dropped before the
    // simulator it talks to. Exceptions are reported and not let out, since one leaving a
    // destructor would end the program.
    if (client_)
      client_->DisconnectFromServer();
  } catch (const std::exception& e) {
    std::cerr << "tesselctl: disconnecting: " << e.what() << std::endl;
  }
  client_.reset();
  simulator_.reset();
}

std::shared_ptr<api::Terminal> Session::Terminal() const {
  return Present(client_->Terminal(), "terminal");
}

std::shared_ptr<api::DiscreteIOManager> Session::IOManager() const {
  return Present(client_->IOManager(), "IO manager");
}

std::shared_ptr<api::PLCManager> Session::PLCManager() const {
  return Present(client_->PLCManager(), "PLC manager");
}

std::shared_ptr<api::AnalogOutputCard> Session::AnalogOutputCard() const {
  return Present(client_->AnalogOutputCard(), "analog output card");
}

// The mark must come from before the call being checked. On failure the latest record since then
// supplies the reason, giving "what: result (reason)", or no parentheses when nothing was logged.
void Session::Check(std::size_t mark, const std::string& what, bool ok,
                    const std::string& result) const {
  if (ok)
    return;
  const std::string why = log_.FailureSince(mark);
  throw OperationFailed(what + ": " + result + (why.empty() ? "" : " (" + why + ")"));
}

}  // namespace tessel::ctl
