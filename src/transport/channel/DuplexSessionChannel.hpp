// The client side of a net.tcp duplex session: one TCP connection with the MC-NMF preamble in
// duplex mode and the binary session encoding, SOAP requests matched to their replies by
// RelatesTo, one-way messages from the server handed to a callback on a worker thread, one at a
// time in arrival order, and the end-record handshake of a graceful close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Session.hpp"
#include "transport/channel/ByteStream.hpp"
#include "transport/channel/Clock.hpp"
#include "transport/channel/Endpoint.hpp"
#include "transport/channel/MessageCodec.hpp"
#include "transport/channel/Timeouts.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::transport::channel {

class Runtime;

/// The largest message and buffer a channel can be set to accept: 2^31 - 1 bytes.
inline constexpr std::size_t kMaxMessageSize = 2147483647;

/// The largest message a channel accepts unless told otherwise: 4 MiB. The biggest messages of
/// a terminal's contracts are a few kilobytes (a setting record, an IO status map of all
/// boards, a PLC data block of at most 1024 bytes in base64); 4 MiB leaves a margin of about a
/// thousand while a peer that announces a huge message cannot make the channel buffer it.
inline constexpr std::size_t kDefaultMaxReceivedMessageSize = 4 * 1024 * 1024;

struct ChannelSettings {
  Timeouts Time = DefaultTimeouts();
  /// The largest envelope payload accepted; a larger size field faults the channel before
  /// anything is allocated for it.
  std::size_t MaxReceivedMessageSize = kDefaultMaxReceivedMessageSize;
  /// The largest message buffered; the effective limit is the smaller of the two.
  std::size_t MaxBufferSize = kDefaultMaxReceivedMessageSize;
  /// Keep-alive of the TCP connection (not used by streams from `Stream`).
  KeepAliveSettings KeepAlive{};
  /// Limits on each received document.
  binxml::ReaderQuotas ReaderQuotas = binxml::ReaderQuotas::BufferedMessage();
  /// Memory the strings the server announces in its session table may take.
  std::size_t MaxReaderSessionBytes = binxml::kDefaultMaxReaderSessionBytes;
  /// Callbacks received but not yet finished, and their payload bytes: at either limit the
  /// channel stops reading from the socket until a callback finishes (back-pressure; nothing
  /// is dropped). A callback blocked in a call on its own channel does not count.
  std::size_t MaxPendingCallbacks = 64;
  std::size_t MaxPendingCallbackBytes = 16 * 1024 * 1024;
  /// While a request waits for its reply, which may lie behind a flood of callbacks in the
  /// stream, the channel reads on until the callbacks' payload reaches this many bytes.
  std::size_t MaxPendingCallbackBytesWhileWaiting = 64 * 1024 * 1024;
  /// Bytes asked of the socket per read.
  std::size_t ReadBufferSize = 16 * 1024;
  /// The clock of the time limits (default, when empty: the steady clock).
  std::shared_ptr<Clock> TimeSource;

  /// Test seams: the MessageID of each request (default: a random GUID), the byte stream
  /// (default: TCP) and the message layer (default: SOAP with session tables).
  std::function<binxml::GuidBytes()> NewMessageId;
  StreamFactory Stream;
  std::function<std::unique_ptr<MessageCodec>()> Codec;
};

enum class ChannelState : std::uint8_t { Created, Opening, Opened, Closing, Closed, Faulted };

/// Why an operation of the channel failed: a WireErrc (or a socket error) and what happened.
struct ChannelError {
  std::error_code code;
  std::string detail;

  explicit operator bool() const noexcept { return static_cast<bool>(code); }
  /// The detail, or the code's message when there is none.
  std::string Message() const;
};

/// Thrown by a callback handler for a message that it cannot read: the channel faults, since a
/// callback that is dropped would leave its receiver behind the server.
class UnreadableCallback : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The end of one request: the reply (possibly a SOAP fault), or why there is none.
struct ReplyOutcome {
  ChannelError error;
  InboundMessage reply;
};

/// The result of a close or an abort: whether this call moved the channel into Closed (the
/// owner raises its closed notification then), and the error of a close that failed.
struct CloseOutcome {
  ChannelError error;
  bool closedByThisCall = false;
};

/// What the channel calls, always on a worker thread of the Runtime, never on an I/O thread.
struct ChannelHandlers {
  /// A message from the server that is not a reply (a one-way callback). The callbacks of one
  /// channel run one at a time, in the order in which they arrived; those of different
  /// channels run at the same time. One that blocks delays only the later callbacks of its own
  /// channel; while it waits in a call on its own channel, that call's reply still gets
  /// through. An exception thrown here is logged at debug level and otherwise ignored.
  std::function<void(InboundMessage& message)> Callback;
  /// Once, when the channel enters Faulted.
  std::function<void()> Faulted;
};

/// States: Created until the first use (Open, or a Request, which opens), Opening while it
/// connects, Opened, Closing during a graceful close, Closed after a close or an abort,
/// Faulted when the connection failed or broke (only Abort leaves Faulted).
///
/// Thread safety: every member may be called from any thread, also from a handler of this very
/// channel (a callback may call, close or abort its own channel). Open, Request and Close block
/// the calling thread; every wait ends, by the answer, the channel's time limit, a fault or an
/// abort. Handlers run on worker threads; the I/O threads run no code of the layers above.
///
/// Lifetime: the channel is held by shared_ptr; its connection keeps it alive while open, so
/// the owner aborts it (or closes it) when done.
class DuplexSessionChannel : public std::enable_shared_from_this<DuplexSessionChannel> {
 public:
  static std::shared_ptr<DuplexSessionChannel> Create(EndpointUri endpoint,
                                                      ChannelSettings settings,
                                                      ChannelHandlers handlers);
  ~DuplexSessionChannel();
  DuplexSessionChannel(const DuplexSessionChannel&) = delete;
  DuplexSessionChannel& operator=(const DuplexSessionChannel&) = delete;

  ChannelState State() const noexcept;
  const EndpointUri& Endpoint() const noexcept { return endpoint_; }

  /// Connects and exchanges the preamble (within OpenTimeout). A channel that is already open
  /// succeeds at once; a closed or faulted one fails.
  ChannelError Open();

  /// Sends one request and waits for its reply (within SendTimeout), opening the channel first
  /// if it is Created. The channel sets the MessageID, the anonymous ReplyTo and, when
  /// `headers.to` is empty, To = the endpoint address. A request that times out faults the
  /// channel; a SOAP fault is a reply like any other.
  ReplyOutcome Request(soap::MessageHeaders headers, const soap::BodyWriter& body);

  /// Graceful close: waits for outstanding requests, sends the end record and waits for the
  /// server's end record or its closing the connection (all within CloseTimeout). A close that
  /// fails leaves the channel Faulted. A Created channel closes at once; a Closed one succeeds
  /// without doing anything; a Faulted one fails (abort it).
  CloseOutcome Close();

  /// Drops the connection at once and ends in Closed; requests still waiting fail with
  /// ChannelAborted and callbacks not yet started are not delivered. Never fails. Returns true
  /// when this call moved the channel into Closed.
  bool Abort() noexcept;

  /// Faults the session from outside, for a reply that says the server's side of it is gone:
  /// requests still waiting fail with `error`, the connection is dropped and Faulted is raised
  /// once. Does nothing to a channel that is already closed or faulted.
  void FaultSession(ChannelError error);

  /// After this returns no handler of this channel runs any more, except the one on the calling
  /// thread (when a handler drops the channel's owner). The owner calls it before it goes away.
  void DetachHandlers() noexcept;

 private:
  struct PendingCall {
    binxml::GuidBytes id{};
    std::string_view action;  ///< the request's own headers' action, which outlive the call
    Clock::TimePoint deadline;
    std::uint64_t sequence = 0;
    bool done = false;
    ReplyOutcome outcome;
    std::condition_variable cv;
  };
  // Received payloads' buffers kept for later messages, and their capacity in all.
  struct BufferStack {
    std::vector<std::vector<std::byte>> buffers;
    std::size_t bytes = 0;
    void Push(std::vector<std::byte> buffer) {
      bytes += buffer.capacity();
      buffers.push_back(std::move(buffer));
    }
    std::vector<std::byte> Pop() {  // an empty one when none is kept
      if (buffers.empty())
        return {};
      std::vector<std::byte> buffer = std::move(buffers.back());
      buffers.pop_back();
      bytes -= buffer.capacity();
      return buffer;
    }
  };
  // While a callback of this channel runs on a worker, its slot counts against the
  // back-pressure limits; while it blocks in a call on this same channel it does not.
  class BlockingScope;

  DuplexSessionChannel(EndpointUri endpoint, ChannelSettings settings, ChannelHandlers handlers);

  // The time of the channel's deadlines: the steady clock's unless the settings give a clock.
  Clock::TimePoint Now() const noexcept {
    return settings_.TimeSource ? settings_.TimeSource->Now() : std::chrono::steady_clock::now();
  }
  // The steady clock's time at which `deadline` of the channel's clock comes, as it looks now.
  std::chrono::steady_clock::time_point RealTime(Clock::TimePoint deadline) const noexcept;
  // Has the strand look at the deadlines again (the settings' clock moved); returns once it has.
  void Recheck();

  // Caller side (any thread).
  ChannelError StateError(ChannelState state) const;  // under mutex_
  binxml::GuidBytes NextMessageId();
  void Post(std::function<void()> onStrand);
  StrandPost StrandPoster() const;  // for a stream from settings_.Stream

  // Who reads the socket (streams with direct reads): nobody (Idle), the strand waiting for
  // bytes (Waiting) or processing them (Busy), or a caller waiting for its reply (Leader).
  enum class ReadSide : std::uint8_t { Idle, Waiting, Busy, Leader };
  enum class ReadStep : std::uint8_t { NeedMore, Paused, Stopped };

  // Caller side: while the caller waits for its reply it reads the socket itself.
  bool CanLeadLocked(ChannelState phase) const;  // under mutex_
  void InviteLeaderLocked();                     // under mutex_
  void Lead(std::unique_lock<std::mutex>& lock, const PendingCall* call);
  void LetGoOfReadSide(std::unique_lock<std::mutex>& lock, bool onStream);
  void LetGoOfStream();  // the caller no longer uses the stream
  void OpenHere(std::unique_lock<std::mutex>& lock);
  void EnsureTimerCovers(const PendingCall& call);

  // Strand side.
  void StartConnect();
  void OnConnected(std::error_code ec);
  void PumpWrites();
  void StartRead();
  void OnRead(std::error_code ec, std::size_t n);
  void OnReadable(std::error_code ec);
  void ResumeReading();
  void ProcessInput();
  // Either reader (the strand, or a leading caller): the bytes read so far.
  ReadStep ProcessBuffered();
  ReadStep DecodeBuffered();
  void HandOffCallbacks();  // queues the inbox's callbacks and asks a worker for them
  void CountInboxLocked();  // under mutex_
  void FlushInboxLocked();  // under mutex_
  std::vector<std::byte> TakeReceiveBuffer();              // a buffer given back, or a new one
  bool HandleRecord(const framing::FrameRecord& record);   // false: stop reading
  bool Route(InboundMessage&& message);                    // false: stop reading
  bool RouteCallback(InboundMessage&& message);            // a one-way message, without the lock
  PendingCall* MatchFault(const InboundMessage& message);  // under mutex_
  void SendEndIfDrained();                                 // under mutex_
  void FinishClose();
  void NoteReceived();
  void Rearm();
  void OnTimer(std::error_code ec);
  void OnIoError(std::error_code ec, const char* doing);
  void CloseStream() noexcept;
  void ReleaseBuffers() noexcept;
  void ReleaseReadBuffers() noexcept;  // by whoever holds the read side
  std::span<std::byte> ReadSpace();    // the read buffer, allocated on first use
  void FailTimedOut(const binxml::GuidBytes& id, std::string_view action);
  void FailPhaseTimedOut(ChannelState phase);
  // Writes on the calling thread when no write is outstanding, else queues for the strand.
  void WriteLocked(std::unique_lock<std::mutex>& lock, std::vector<std::byte> frame);

  // Either side.
  void Fail(ChannelError error, const binxml::GuidBytes* culprit = nullptr);
  void CompleteLocked(PendingCall& call, InboundMessage&& reply);  // under mutex_
  // The limits on pending callbacks that apply now: looser while a call waits for its reply.
  struct CallbackLimits {
    std::size_t count, bytes;
  };
  CallbackLimits CallbackLimitsLocked() const;  // under mutex_
  bool ShouldPauseLocked() const;               // under mutex_
  void DropCallbacksLocked();                   // under mutex_
  void GiveBackBuffersLocked();                 // spentBuffers_ to the reader; under mutex_
  void EmptyQueueLocked();             // the run has taken every queued callback; under mutex_
  void ResumeIfRoomLocked();           // under mutex_
  void MeasureRoomLocked();            // under mutex_, by the reader
  void EndLocked(ChannelState state);  // Closed or Faulted, under mutex_

  // Worker side.
  void DrainCallbacks();
  void RunCallback(InboundMessage& message);
  void RunFaultedHandler();

  // Members in order of destruction (last first): the runtime outlives the objects on its
  // io_context.
  std::shared_ptr<Runtime> runtime_;
  // The strand and the timer, on the runtime's io_context (kept out of this header, as is Asio).
  struct Io;
  std::unique_ptr<Io> io_;
  const EndpointUri endpoint_;
  const ChannelSettings settings_;
  const ChannelHandlers handlers_;
  std::shared_ptr<void> clockWatch_;  // the settings' clock calls Recheck while it lives

  // Set on the strand under streamMutex_, which a sending thread holds while it writes to the
  // stream directly (see Request); read freely on the strand.
  std::mutex streamMutex_;
  std::unique_ptr<ByteStream> stream_;
  bool connected_ = false;
  bool streamClosed_ = false;
  // The deadline the timer is armed for, for sending threads to see whether to re-arm it.
  std::atomic<std::chrono::steady_clock::rep> armedForHint_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

  // A leading caller reads the socket (under streamMutex_): the strand interrupts the
  // stream instead of closing it, and the leader has it closed when it leaves.
  bool leaderOnStream_ = false;

  // Whoever holds the read side (the strand, or a leading caller; see readSide_).
  framing::FrameDecoder decoder_;
  std::unique_ptr<std::byte[]> readBuffer_;  // allocated with the first read, not zero-filled
  std::size_t readBufferSize_ = 0;
  std::span<const std::byte> unprocessed_;
  std::atomic<bool> insideRecord_{false};  // decoder_.InsideRecord(), for the timer
  // Callbacks decoded by this read and not yet queued (the latest inboxUncounted_ of them not
  // yet counted as pending either), and whether some were queued with no worker asked for yet.
  std::vector<InboundMessage> inbox_;
  std::size_t inboxUncounted_ = 0;
  std::size_t inboxUncountedBytes_ = 0;
  bool drainWanted_ = false;
  // How many more callbacks, and bytes of them, this reader may take before it looks at the
  // limits on pending callbacks again (MeasureRoomLocked); none until the first look.
  std::size_t roomCallbacks_ = 0;
  std::size_t roomCallbackBytes_ = 0;
  // Buffers of callbacks that have run, for the next messages to be received into: taken from
  // spareBuffers_ when they run out, and freed here, by the thread that allocated them, beyond
  // a read's worth of them (ReadBufferSize of capacity) or readerKeptBuffers_, whichever is
  // more: keptSlots_ as of the reader's last look under the lock.
  BufferStack readerBuffers_;
  std::size_t readerKeptBuffers_ = 0;

  // Strand only.
  std::vector<std::byte> currentWrite_;
  bool reading_ = false;
  std::chrono::steady_clock::time_point armedFor_ = std::chrono::steady_clock::time_point::max();
  // While Opened: when the receive time-out expires, unless a record arrives before. It moves
  // on with every complete record only, so a frame that begins and stalls counts against it.
  // Written by the reader, read by the timer.
  std::atomic<std::chrono::steady_clock::rep> idleDeadline_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

  // Sending threads, one at a time: encoding and queueing keep the order of the writer session.
  std::mutex sendMutex_;
  std::unique_ptr<MessageCodec> codec_;  // Encode under sendMutex_, Decode on the strand

  mutable std::mutex mutex_;  // everything below
  std::condition_variable stateChanged_;
  ChannelState state_ = ChannelState::Created;
  std::atomic<bool> ended_{false};  // state_ is Closed or Faulted (EndLocked), for lock-free looks
  ChannelError error_;              // why the channel faulted
  bool aborted_ = false;
  std::chrono::steady_clock::time_point phaseDeadline_ =
      std::chrono::steady_clock::time_point::max();
  std::map<binxml::GuidBytes, PendingCall*> pending_;
  std::uint64_t sequence_ = 0;
  std::deque<std::vector<std::byte>> writeQueue_;
  bool writing_ = false;
  bool endQueued_ = false;
  bool deliverCallbacks_ = true;
  // Callbacks received and not yet run, in arrival order from callbackHead_ on; one worker at a
  // time runs them (draining_ while one is at it or has been asked to). The slots before the
  // head were taken; they are reused when the queue runs empty (or moved out when they are the
  // most), so a steady flow of pushes needs no allocation for its place in the queue.
  std::vector<InboundMessage> callbackQueue_;
  std::size_t callbackHead_ = 0;
  // The most slots the queue used in this run (before its head was moved out), and the most
  // that runs used in this second and in the one before, which the queue keeps its room for.
  std::size_t queuePeak_ = 0;
  std::size_t queueWindowPeak_ = 0;
  std::size_t queueLastPeak_ = 0;
  static constexpr std::size_t kKeptSlots = 8;
  std::size_t keptSlots_ = kKeptSlots;  // the slots the queue keeps room for, of those peaks
  Clock::TimePoint queueWindowStart_{};
  bool draining_ = false;
  std::atomic<bool> delivering_{true};                // deliverCallbacks_, for the draining worker
  std::vector<InboundMessage> batch_;                 // the draining worker's
  std::vector<std::vector<std::byte>> spentBuffers_;  // its buffers, once it has run, likewise
  BufferStack spareBuffers_;                          // given back by workers, for the reader
  std::size_t pendingCallbacks_ = 0;
  std::size_t pendingCallbackBytes_ = 0;
  bool paused_ = false;
  bool directReads_ = false;  // the stream has direct reads (known once it is made)
  ReadSide readSide_ = ReadSide::Idle;
  bool waitOutstanding_ = false;  // an AsyncWaitReadable has not yet called back

  std::mutex handlerMutex_;  // the faulted handler's run and DetachHandlers
  std::condition_variable handlerDone_;
  bool detached_ = false;
  bool faultedRunning_ = false;
  std::thread::id faultedThread_;
};

}  // namespace tessel::transport::channel
