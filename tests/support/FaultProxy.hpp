// A TCP proxy on loopback between a client under test and a server (the terminal simulator)
// that forwards bytes both ways until it is told to break the link the way a network or a
// server breaks it: a reset in the middle of a reply, silence, a half-close, a frame that
// stalls after its size, garbage, an oversized frame.
//
//     Simulator sim;
//     FaultProxy proxy(sim.Port());
//     auto client = ...connect to "127.0.0.1", proxy.Port()...;
//     proxy.Arm(FaultProxy::Fault::ResetMidReply);  // the next reply breaks
//     ...call, expect the failure...
//     ...a new channel through the same proxy works again...
//
// Faults that wait for the server's next bytes hit the first connection on which the server
// sends something after Arm, once; the other connections, and those accepted later, pass
// everything. A connection that a fault has hit stays broken (it is never healed).
//
// Thread safety: every member may be called from any thread. One thread of the proxy serves
// every connection; it never blocks on a peer that does not read.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace tessel::test {

class FaultProxy {
 public:
  enum class Fault {
    /// Forward everything (disarms a fault that has not fired yet).
    None,
    /// Of the server's next bytes half reach the client, then the client's connection is
    /// reset (RST) and the server's closed.
    ResetMidReply,
    /// At once: nothing more is forwarded on any open connection, either way; the connections
    /// stay open. (Connections accepted later pass.)
    Silence,
    /// The server's next bytes are dropped and the client's receiving side ends (FIN); what
    /// the client sends after that is dropped, the connection is not closed.
    HalfClose,
    /// Of the server's next bytes only the record type and size field of the sized envelope
    /// they begin with reach the client; then silence.
    StallAfterSizePrefix,
    /// The server's next bytes are replaced by bytes that are no framing record; then silence.
    Garbage,
    /// The server's next bytes are replaced by a sized envelope that announces 2^31-1 bytes,
    /// followed by 10 bytes; then silence.
    OversizedFrame,
  };

  /// Listens on 127.0.0.1 on a port of its own and forwards each connection to
  /// 127.0.0.1:serverPort. Throws std::runtime_error when it cannot listen.
  explicit FaultProxy(int serverPort);
  /// Closes every connection and stops the thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// The port clients connect to.
  int Port() const { return port_; }
  /// Arms `fault` (replacing one armed before that has not fired).
  void Arm(Fault fault);
  /// Whether the fault armed last has hit a connection (Silence: at once).
  bool Fired() const;
  /// Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Connection;
  void Run();
  void Wake();

  int serverPort_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  Fault armed_ = Fault::None;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace tessel::test
