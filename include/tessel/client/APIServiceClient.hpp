#pragma once
// The client of the weighing service over a net.tcp duplex session, with the binding settings
// and endpoint address that every service client is built from.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tessel/client/ClientChannel.hpp"
#include "tessel/contracts/IAPIService.hpp"

namespace tessel::service {
class ServiceChannel;
}

namespace Korvax::Tessel::APIClient {

// Security of a binding: only none (the platform's value 0) is supported.
enum class SecurityMode : int { None = 0 };

// The settings of a net.tcp binding. A default-constructed binding has the library's values:
// security mode none, messages and buffers of at most 4 MiB, the platform's time limits (open,
// send and close one minute each, receive ten minutes, unless the process-wide defaults of the
// channels were changed), TCP keep-alive that notices a vanished peer in about 30 s, and the
// platform's reader quotas. APIClient::SetBinding applies one to every channel of a client.
struct NetTcpBinding {
  NetTcpBinding();

  // Must be None; a client refuses any other value.
  SecurityMode Security = SecurityMode::None;
  // The largest message received, in bytes (1 to 2147483647; default 4 MiB). A message whose
  // size field is larger faults the channel at once, before anything is buffered for it. The
  // default is about a thousand times the largest message a terminal sends (a few kilobytes:
  // settings, an IO status map, PLC data blocks of at most 1024 bytes).
  std::int64_t MaxReceivedMessageSize = 4 * 1024 * 1024;
  // The largest buffer for one message, in bytes (1 to 2147483647; default 4 MiB); the smaller
  // of the two limits applies.
  std::int64_t MaxBufferSize = 4 * 1024 * 1024;
  // Kept for the platform's settings; buffers are allocated per message as they arrive.
  std::int64_t MaxBufferPoolSize = 2147483647;
  // Connecting and exchanging the preamble (default one minute).
  std::chrono::milliseconds OpenTimeout;
  // One call, from sending the request to receiving its reply (default one minute).
  std::chrono::milliseconds SendTimeout;
  // A graceful close, including the end-record handshake (default one minute).
  std::chrono::milliseconds CloseTimeout;
  // A duplex session from which no complete message arrives for this long faults, as the
  // platform's does (default ten minutes); a frame that has begun to arrive and stalls counts
  // against it too. Calls waiting then fail with TimeoutException, later ones with
  // CommunicationException (the channel is faulted).
  std::chrono::milliseconds ReceiveTimeout;

  // TCP keep-alive on every connection, so that a peer that vanished (power loss, a half-open
  // link) is noticed: probes start after Idle without traffic, every Interval, and the
  // connection fails after Count unanswered probes (a CommunicationException; defaults: 10 s,
  // 5 s, 4, so about 30 s). Idle and Interval 1 to 32767 s, Count 1 to 127. A frozen server
  // whose host still answers the probes is noticed by the ReceiveTimeout and SendTimeout.
  struct TcpKeepAlive {
    bool Enabled = true;
    std::chrono::seconds Idle{10};
    std::chrono::seconds Interval{5};
    int Count = 4;
  };
  TcpKeepAlive KeepAlive;

  // Limits on each received document (the platform's XmlDictionaryReaderQuotas, each at least
  // 1); a message beyond one of them does not read (CommunicationException). The defaults
  // are what Microsoft's net.tcp client enforces on a reply with its binding's default quotas
  // (its encoder reads buffered messages with depth 128 and the other limits lifted), so that
  // no reply that client takes is refused here; MaxReceivedMessageSize bounds the memory, and
  // lower values bound a document further.
  struct XmlDictionaryReaderQuotas {
    std::int32_t MaxDepth = 128;
    std::int32_t MaxStringContentLength = 2147483647;
    std::int32_t MaxArrayLength = 2147483647;
    std::int32_t MaxBytesPerRead = 2147483647;
    std::int32_t MaxNameTableCharCount = 2147483647;
  };
  XmlDictionaryReaderQuotas ReaderQuotas;
};

// A net.tcp endpoint address, net.tcp://HOST[:PORT][/PATH]; the port defaults to 808.
class EndpointAddress {
 public:
  // Throws std::invalid_argument when `uri` is no valid net.tcp address.
  explicit EndpointAddress(const std::string& uri);

  [[nodiscard]] const std::string& Uri() const noexcept { return uri_; }
  [[nodiscard]] const std::string& Host() const noexcept { return host_; }
  [[nodiscard]] std::uint16_t Port() const noexcept { return port_; }
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }

 private:
  std::string uri_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
};

// The weighing service over a duplex channel: each operation sends its request, blocks until
// the reply and returns its result, or throws FaultException<TDetail> for a fault the
// operation declares, FaultException<> for any other fault, CommunicationException when the
// exchange fails (connection refused or broken, framing fault, malformed reply, channel
// faulted or closed) and TimeoutException when no reply came within SendTimeout. The channel
// opens on the first call; pushes of the server go to the callback object.
//
// Constructors: (callback, binding, address), as the library builds it, and (callback) with the
// default binding and net.tcp://localhost:19001/APIService. The platform's forms that read an
// endpoint configuration by name are not offered: this library reads no configuration files.
//
// Thread safety: every member may be called from any thread at the same time; calls from
// several threads share the one connection. A call reads the connection on its own thread
// while it waits for the reply (also the connect and close handshakes). Callbacks run on
// library worker threads, never on a thread that reads, so never inside a call that reads
// them: those of one client one at a time, in the order in which they arrived,
// those of different clients at the same time. A callback may call this client (its reply
// still gets through while later callbacks wait), also close or abort it; one that blocks
// delays only the later callbacks of its own client. Faulted is raised once, on a worker
// thread, when the channel faults; Closed on the thread that closed or aborted it. Neither is
// raised with a lock held.
//
// After an exception: a typed or untyped fault, and a reply whose body does not read, leave
// the channel open. A time-out, a message that is no valid envelope (the session's string
// tables are in doubt then) and a failure of the connection fault it: every later call fails
// with CommunicationException until the client is aborted and replaced. Destroying the client
// aborts its channel (without raising Closed); callbacks that had already started run to their
// end on the library's threads, which end when the last channel of the process is gone.
class APIServiceClient final : public IAPIServiceChannel,
                               public std::enable_shared_from_this<APIServiceClient> {
 public:
  // Throws ArgumentNullError for a null callback and std::invalid_argument for a binding with
  // a security mode other than None, a size limit outside 1..2147483647, a negative time
  // limit, or a keep-alive setting or reader quota out of its range.
  APIServiceClient(std::shared_ptr<APIServiceReference::IAPIServiceCallback> callback,
                   const NetTcpBinding& binding, const EndpointAddress& address);
  explicit APIServiceClient(std::shared_ptr<APIServiceReference::IAPIServiceCallback> callback);
  ~APIServiceClient() override;

  [[nodiscard]] const EndpointAddress& Endpoint() const noexcept { return address_; }
  [[nodiscard]] const std::shared_ptr<APIServiceReference::IAPIServiceCallback>& Callback()
      const noexcept {
    return callback_;
  }

  [[nodiscard]] CommunicationState State() const noexcept override;
  void Open() override;
  void Close() override;
  void Abort() noexcept override;

  void ShutdownTerminal(const OptionalString& clientID, bool force) override;
  void RegisterClient(const OptionalString& clientID, const OptionalString& ipAddress,
                      const OptionalString& description, const OptionalString& ciphertext) override;
  bool UnRegisterClient(const OptionalString& clientID) override;
  void SetNeedWeightData(const OptionalString& clientID, bool need) override;
  APIServiceReference::enumSwitchScaleResult SwitchScale(const OptionalString& clientID,
                                                         std::int32_t ScaleNo) override;
  void ShowSetupUI(const OptionalString& clientID) override;
  std::shared_ptr<APIServiceReference::TerminalSetting> GetTerminalSetting(
      const OptionalString& clientID) override;
  void SetWeightWindowStatus(
      const OptionalString& clientID,
      const std::shared_ptr<APIServiceReference::WeightWindow>& weightWindowStatus) override;
  std::shared_ptr<APIServiceReference::WeightWindow> GetWeightWindowStatus(
      const OptionalString& clientID) override;
  void InsertNewAlibi(const OptionalString& clientID, const OptionalString& userData) override;
  std::shared_ptr<APIServiceReference::AlibiRecord> ReadAlibi(const OptionalString& clientID,
                                                              std::int32_t alibiID) override;
  std::shared_ptr<APIServiceReference::ScaleSetting> GetScaleSetting(
      std::int32_t scaleNo, const OptionalString& clientID) override;
  std::shared_ptr<APIServiceReference::ScaleWeightData> GetScaleWeight(
      const OptionalString& clientID, std::int32_t scaleNo) override;
  APIServiceReference::enumTareResult ButtonTareScale(const OptionalString& clientID,
                                                      std::int32_t scaleNo) override;
  APIServiceReference::enumTareResult KeyPadTareScale(
      const OptionalString& clientID, std::int32_t scaleNo,
      const std::shared_ptr<APIServiceReference::Weight>& tareWeight) override;
  APIServiceReference::enumTareResult ClearTare(const OptionalString& clientID,
                                                std::int32_t scaleNo) override;
  APIServiceReference::enumZeroResult ZeroScale(const OptionalString& clientID,
                                                std::int32_t scaleNo) override;
  APIServiceReference::enumSwitchUnitResult SwitchUnit(
      const OptionalString& clientID, std::int32_t scaleNo,
      APIServiceReference::enumWeightUnit unit) override;
  APIServiceReference::enumSwitchUnitResult SwitchSecondaryUnit(
      const OptionalString& clientID, std::int32_t scaleNo,
      APIServiceReference::enumWeightUnit unit) override;
  APIServiceReference::enumScaleWeighingMode GetScaleWeighingMode(const OptionalString& clientID,
                                                                  std::int32_t scaleNo) override;
  APIServiceReference::enumZeroStatus IsAtZero(const OptionalString& clientID,
                                               std::int32_t scaleNo) override;

 private:
  EndpointAddress address_;
  std::shared_ptr<APIServiceReference::IAPIServiceCallback> callback_;
  std::unique_ptr<tessel::service::ServiceChannel> channel_;
};

}  // namespace Korvax::Tessel::APIClient
