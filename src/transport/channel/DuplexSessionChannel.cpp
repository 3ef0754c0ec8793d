#include "transport/channel/DuplexSessionChannel.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <random>
#include <utility>

#include "transport/Error.hpp"
#include "transport/channel/Asio.hpp"
#include "transport/channel/DebugLog.hpp"
#include "transport/channel/Runtime.hpp"
#include "transport/channel/TcpStream.hpp"

namespace tessel::transport::channel {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kNever = Clock::TimePoint::max();

// The callback running on this worker thread, if any, by its channel.
thread_local const DuplexSessionChannel* tlsCallbackChannel = nullptr;

std::string Millis(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + " ms";
}

std::string GuidText(const binxml::GuidBytes& id) {
  std::string s;
  binxml::AppendGuid(s, id);
  return s;
}

// The failure kind of a socket error while connecting.
ChannelError ConnectError(std::error_code ec, const EndpointUri& endpoint) {
  const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
  if (ec == asio::error::connection_refused)
    return {WireErrc::ConnectionRefused, "could not connect to " + where + ": " + ec.message()};
  if (ec == asio::error::timed_out)
    return {WireErrc::TimedOut, "could not connect to " + where + ": " + ec.message()};
  return {WireErrc::ConnectionFailed, "could not connect to " + where + ": " + ec.message()};
}

// The parse needs no name lookup, so Open can ask this with mutex_ held. A name such as localhost
// fails it and is connected through the strand, because ConnectDirect takes a numeric address.
bool IsNumericHost(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// These errors mean that the connection is gone. OnIoError takes them as the end of a close in
// progress and otherwise reports ConnectionClosed; other errors keep their own code.
bool IsDisconnect(std::error_code ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::error::shut_down;
}

}  // namespace

struct DuplexSessionChannel::Io {
  explicit Io(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  Strand strand;
  asio::steady_timer timer;  // strand only
};

std::string ChannelError::Message() const {
  return detail.empty() ? code.message() : detail;
}

// Constructed and destroyed with mutex_ held.
class DuplexSessionChannel::BlockingScope {
 public:
  // A callback that blocks in its own channel is not counted while it waits. With a limit of one
  // pending callback, a callback that calls Close would otherwise keep the reader paused by its
  // own count (1 >= 1), and the server's end record would stay unread.
  explicit BlockingScope(DuplexSessionChannel& channel)
      : channel_(channel), active_(tlsCallbackChannel == &channel) {
    if (active_) {
      --channel_.pendingCallbacks_;
      channel_.ResumeIfRoomLocked();
    }
  }
  // Each user declares the scope after its unique_lock, so this runs before the unlock. The count
  // is restored because RunCallback subtracts the callback itself once it returns.
  ~BlockingScope() {
    if (active_)
      ++channel_.pendingCallbacks_;
  }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  DuplexSessionChannel& channel_;
  bool active_;
};

std::shared_ptr<DuplexSessionChannel> DuplexSessionChannel::Create(EndpointUri endpoint,
                                                                   ChannelSettings settings,
                                                                   ChannelHandlers handlers) {
  auto channel = std::shared_ptr<DuplexSessionChannel>(
      new DuplexSessionChannel(std::move(endpoint), std::move(settings), std::move(handlers)));
  if (channel->settings_.TimeSource) {
    // The clock's Advance has the channel look at its deadlines again (after the channel is
    // gone, it finds nothing to tell).
    std::weak_ptr<DuplexSessionChannel> weak = channel;
    channel->clockWatch_ = channel->settings_.TimeSource->Watch([weak] {
      if (auto self = weak.lock())
        self->Recheck();
    });
  }
  return channel;
}

SteadyClock::time_point DuplexSessionChannel::RealTime(Clock::TimePoint deadline) const noexcept {
  if (!settings_.TimeSource || deadline == kNever)
    return deadline;
  const auto now = settings_.TimeSource->Now();
  return SteadyClock::now() + std::max(deadline - now, SteadyClock::duration::zero());
}

void DuplexSessionChannel::Recheck() {
  // On the strand, as the timer's own expiry: the deadlines that the clock has passed fail
  // their operation, the timer is armed for the next one. Not called on the strand.
  std::promise<void> checked;
  auto done = checked.get_future();
  Post([this, &checked] {
    if (!streamClosed_)
      OnTimer({});
    checked.set_value();
  });
  done.wait();
}

namespace {
framing::FrameLimits LimitsFor(const ChannelSettings& s) {
  framing::FrameLimits limits;
  // The smaller setting wins: a message limit of 64 KiB with a buffer limit of 1 MiB makes the
  // decoder refuse envelopes above 64 KiB.
  limits.MaxEnvelopeSize = std::min(s.MaxReceivedMessageSize, s.MaxBufferSize);
  return limits;
}
}  // namespace

DuplexSessionChannel::DuplexSessionChannel(EndpointUri endpoint, ChannelSettings settings,
                                           ChannelHandlers handlers)
    : runtime_(Runtime::Acquire()),
      io_(std::make_unique<Io>(runtime_->Io())),
      endpoint_(std::move(endpoint)),
      settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      decoder_(framing::StreamSide::Receiver, LimitsFor(settings_)),
      codec_(settings_.Codec
                 ? settings_.Codec()
                 : MakeSoapCodec(settings_.ReaderQuotas, settings_.MaxReaderSessionBytes)) {}

DuplexSessionChannel::~DuplexSessionChannel() = default;

ChannelState DuplexSessionChannel::State() const noexcept {
  std::lock_guard lock(mutex_);
  return state_;
}

StrandPost DuplexSessionChannel::StrandPoster() const {
  return
      [strand = io_->strand](std::function<void()> task) { asio::post(strand, std::move(task)); };
}

void DuplexSessionChannel::Post(std::function<void()> onStrand) {
  asio::post(io_->strand, [self = shared_from_this(), f = std::move(onStrand)] { f(); });
}

// Reads error_ and aborted_, so the caller holds mutex_. Created, Opening and Opened give an empty
// error.
ChannelError DuplexSessionChannel::StateError(ChannelState state) const {
  switch (state) {
    case ChannelState::Faulted:
      return {WireErrc::ChannelFaulted,
              "the channel to " + endpoint_.uri + " is faulted: " + error_.Message()};
    case ChannelState::Closing:
      return {WireErrc::ChannelClosed, "the channel to " + endpoint_.uri + " is closing"};
    case ChannelState::Closed:
      return {aborted_ ? WireErrc::ChannelAborted : WireErrc::ChannelClosed,
              "the channel to " + endpoint_.uri + (aborted_ ? " was aborted" : " is closed")};
    default:
      return {};
  }
}

binxml::GuidBytes DuplexSessionChannel::NextMessageId() {
  if (settings_.NewMessageId)
    return settings_.NewMessageId();
  // One generator per thread needs no lock; it is seeded when the thread first gets here.
  thread_local std::mt19937_64 random{std::random_device{}()};
  binxml::GuidBytes id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    // One 64-bit draw fills eight bytes, lowest first: 0x1122334455667788 puts 0x88 into id[i] and
    // 0x11 into id[i + 7].
    std::uint64_t v = random();
    for (std::size_t j = 0; j < 8; ++j, v >>= 8)
      id[i + j] = static_cast<std::uint8_t>(v & 0xFF);
  }
  // Data3 is stored low byte first, so the version sits in byte 7 and not in byte 6. A random 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF in the line below.
  id[7] = static_cast<std::uint8_t>((id[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

// ---------------------------------------------------------------------------------------------
// Caller side

ChannelError DuplexSessionChannel::Open() {
  std::unique_lock lock(mutex_);
  BlockingScope scope(*this);
  bool waited = false;
  for (;;) {
    switch (state_) {
      case ChannelState::Created:
        state_ = ChannelState::Opening;
        phaseDeadline_ = Now() + settings_.Time.OpenTimeout;
        waited = true;
        if (!settings_.Stream && IsNumericHost(endpoint_.host)) {
          OpenHere(lock);
          continue;
        }
        Post([this] { StartConnect(); });
        [[fallthrough]];
      case ChannelState::Opening:
        waited = true;
        stateChanged_.wait(lock, [&] { return state_ != ChannelState::Opening; });
        continue;
      case ChannelState::Opened:
        return {};
      default:
        // Whoever waited for this open learns why it failed (also when the channel has been
        // aborted since); later callers that the channel is unusable.
        if (waited && error_)
          return error_;
        return StateError(state_);
    }
  }
}

// Connects and exchanges the preamble on the calling thread, with blocking socket calls
// bounded by the open time-out; the strand takes the connection over once it is open.
void DuplexSessionChannel::OpenHere(std::unique_lock<std::mutex>& lock) {
  const auto deadline = RealTime(phaseDeadline_);
  lock.unlock();
  ByteStream* stream = nullptr;
  {
    std::lock_guard guard(streamMutex_);
    if (!streamClosed_) {
      stream_ = MakeTcpStream(io_->strand, settings_.KeepAlive, runtime_->Poll());
      stream = stream_.get();
      leaderOnStream_ = true;  // an abort now interrupts the connect
    }
  }
  if (!stream) {
    lock.lock();
    return;
  }
  const std::error_code ec = stream->ConnectDirect(endpoint_, deadline, [this] {
    std::lock_guard guard(mutex_);
    return state_ == ChannelState::Opening;
  });
  std::vector<std::byte> preamble;
  const bool viaOk = !framing::AppendPreamble(preamble, endpoint_.uri);
  if (!ec) {
    std::lock_guard guard(streamMutex_);
    connected_ = true;
  }
  LetGoOfStream();
  if (ec == asio::error::timed_out)
    FailPhaseTimedOut(ChannelState::Opening);
  else if (ec)
    Fail(ConnectError(ec, endpoint_));
  else if (!viaOk)
    Fail({WireErrc::InvalidAddress, "the address " + endpoint_.uri + " cannot be sent as a via"});
  lock.lock();
  if (state_ != ChannelState::Opening)
    return;
  directReads_ = stream->HasDirectReads();
  WriteLocked(lock, std::move(preamble));
  if (state_ == ChannelState::Opening && readSide_ == ReadSide::Idle)
    Lead(lock, nullptr);  // reads the preamble's answer, then has the strand read on
  if (state_ == ChannelState::Opening)
    Post([this] { Rearm(); });  // someone else reads: the timer watches the open
}

ReplyOutcome DuplexSessionChannel::Request(soap::MessageHeaders headers,
                                           const soap::BodyWriter& body) {
  if (auto error = Open())
    return {std::move(error), {}};

  PendingCall call;
  call.id = NextMessageId();
  call.action = headers.action;  // `headers` live in this frame as long as `call` does
  headers.messageId = call.id;
  headers.replyToAnonymous = true;
  if (headers.to.empty())
    headers.to = endpoint_.uri;
  {
    std::lock_guard send(sendMutex_);
    std::vector<std::byte> frame;
    try {
      frame = codec_->Encode(headers, body);
      if (auto ec = framing::WrapSizedEnvelope(frame))
        return {{ec, "the request " + headers.action + " is too large to send"}, {}};
    } catch (const WireError& e) {
      return {{e.code(), "the request " + headers.action + " could not be encoded: " + e.what()},
              {}};
    }
    std::unique_lock lock(mutex_);
    if (state_ != ChannelState::Opened)
      return {StateError(state_), {}};
    call.deadline = Now() + settings_.Time.SendTimeout;
    call.sequence = ++sequence_;
    if (!pending_.emplace(call.id, &call).second) {
      return {{WireErrc::InvalidArgument, "a request with MessageID " + GuidText(call.id) +
                                              " is already waiting for its reply"},
              {}};
    }
    ResumeIfRoomLocked();  // the reply must get through a reader paused by callbacks
    WriteLocked(lock, std::move(frame));
  }
  std::unique_lock lock(mutex_);
  BlockingScope scope(*this);
  bool timerCovers = false;
  while (!call.done) {
    if (CanLeadLocked(ChannelState::Opened)) {
      Lead(lock, &call);  // watches the call's deadline itself
      continue;
    }
    if (!timerCovers) {
      EnsureTimerCovers(call);
      timerCovers = true;
    }
    call.cv.wait(lock);
  }
  return std::move(call.outcome);
}

// Takes and returns the lock held but releases it around the socket call, so a caller must look at
// state_ again afterwards.
void DuplexSessionChannel::WriteLocked(std::unique_lock<std::mutex>& lock,
                                       std::vector<std::byte> frame) {
  // A frame must not overtake one that is queued or half written, or the bytes of two records
  // would mix on the stream.
  if (writing_ || !writeQueue_.empty()) {
    writeQueue_.push_back(std::move(frame));
    Post([this] { PumpWrites(); });
    return;
  }
  // No write is outstanding: this thread writes what the socket takes now, which saves
  // waking an I/O thread; the rest goes out asynchronously.
  writing_ = true;
  // writing_ stays set while mutex_ is free, so other senders queue their frames and PumpWrites
  // starts nothing.
  lock.unlock();
  std::size_t written = 0;
  {
    // Held during TryWrite: CloseStream needs this mutex before it closes, so the stream cannot be
    // closed in the middle of the call.
    std::lock_guard stream(streamMutex_);
    if (stream_ && connected_ && !streamClosed_)
      written = stream_->TryWrite(frame);
  }
  lock.lock();
  writing_ = false;
  // If 300 bytes of a 1000-byte frame went out, the other 700 go to the front of the queue, ahead
  // of frames added meanwhile; behind them, another record would land inside this one.
  if (written < frame.size()) {
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(written));
    writeQueue_.push_front(std::move(frame));
  }
  if (!writeQueue_.empty())
    Post([this] { PumpWrites(); });
}

// Idle means that nobody reads. Waiting means that the strand waits for readiness without holding
// the buffer, so a caller may take over and OnReadable then backs off. With Busy or Leader someone
// is already decoding.
bool DuplexSessionChannel::CanLeadLocked(ChannelState phase) const {
  return directReads_ && state_ == phase && !paused_ &&
         (readSide_ == ReadSide::Idle || readSide_ == ReadSide::Waiting);
}

void DuplexSessionChannel::InviteLeaderLocked() {
  // All waiters are woken, since any of them can read for the others. The first to get mutex_
  // becomes the leader; the rest find the read side taken and sleep again.
  for (const auto& [id, call] : pending_)
    call->cv.notify_one();
  if (state_ == ChannelState::Closing)
    stateChanged_.notify_all();  // the thread that closes reads the server's end record
}

void DuplexSessionChannel::EnsureTimerCovers(const PendingCall& call) {
  // armedForHint_ is an atomic copy of armedFor_, which belongs to the strand. A timer already set
  // for an earlier moment needs no post: when it fires, OnTimer finds this call among those
  // waiting and arms the timer for it.
  if (call.deadline.time_since_epoch().count() < armedForHint_.load())
    Post([this] { Rearm(); });
}

// The caller holds the read side while it waits: it reads and decodes what arrives, completes
// the replies of other waiters, queues callbacks for the worker that runs them (never running
// one itself), and gives the read side back when its reply has come (`call`), or the close
// has ended (no `call`), or the channel left the state it led in.
void DuplexSessionChannel::Lead(std::unique_lock<std::mutex>& lock, const PendingCall* call) {
  const ChannelState phase = state_;
  const auto deadline = call ? call->deadline : phaseDeadline_;
  readSide_ = ReadSide::Leader;
  lock.unlock();
  bool onStream = false;
  {
    std::lock_guard stream(streamMutex_);
    if (stream_ && connected_ && !streamClosed_) {
      leaderOnStream_ = true;
      onStream = true;
    }
  }
  // While this thread reads, the strand's wait for the stream (if any) wakes nobody.
  if (onStream)
    stream_->HoldReadWait(true);
  while (onStream) {
    if (ProcessBuffered() != ReadStep::NeedMore)
      break;
    {
      std::lock_guard guard(mutex_);
      if ((call && call->done) || state_ != phase)
        break;
    }
    const auto now = Now();
    if (now >= deadline) {
      if (call)
        FailTimedOut(call->id, call->action);
      else
        FailPhaseTimedOut(phase);
      break;
    }
    // In slices, so that a channel that ends without interrupting the stream is noticed.
    constexpr std::chrono::milliseconds kSlice{200};
    const auto wait = std::min<std::chrono::milliseconds>(
        kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    std::error_code ec;
    const std::size_t n = stream_->ReadDirect(ReadSpace(), wait, ec);
    if (ec == asio::error::would_block)
      continue;
    if (ec) {
      OnIoError(ec, "receiving");
      break;
    }
    unprocessed_ = std::span<const std::byte>(readBuffer_.get(), std::min(n, readBufferSize_));
  }
  LetGoOfReadSide(lock, onStream);
}

void DuplexSessionChannel::LetGoOfReadSide(std::unique_lock<std::mutex>& lock, bool onStream) {
  // Called without mutex_, returns with it. The strand waits for the stream again (this
  // thread starts that wait: it costs no wake-up of an I/O thread) unless the channel has
  // stopped reading; what this thread read with goes if the stream was closed meanwhile.
  bool closed = false;
  if (onStream) {
    std::lock_guard stream(streamMutex_);
    closed = streamClosed_;
  }
  bool wait = false;
  if (closed) {
    ReleaseReadBuffers();
    lock.lock();
    readSide_ = ReadSide::Idle;
  } else {
    lock.lock();
    if (readSide_ == ReadSide::Leader) {
      const bool reading = !paused_ && unprocessed_.empty() && onStream &&
                           (state_ == ChannelState::Opened || state_ == ChannelState::Closing);
      if (reading) {
        readSide_ = ReadSide::Waiting;
        wait = !waitOutstanding_;
        waitOutstanding_ = true;
      } else {
        readSide_ = ReadSide::Idle;
        if (!paused_ && (state_ == ChannelState::Opened || state_ == ChannelState::Closing))
          Post([this] { ResumeReading(); });
      }
    }
  }
  InviteLeaderLocked();
  if (!onStream)
    return;
  lock.unlock();
  if (!closed)
    stream_->HoldReadWait(false);
  if (wait) {
    stream_->AsyncWaitReadable(
        [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnReadable(ec); });
  }
  LetGoOfStream();
  lock.lock();
}

void DuplexSessionChannel::LetGoOfStream() {
  bool closed = false;
  {
    std::lock_guard stream(streamMutex_);
    // Counterpart of CloseStream under the same mutex. If streamClosed_ is already set,
    // CloseStream saw the leader and left the closing to this thread; if not, a later CloseStream
    // sees no leader and closes the stream itself.
    leaderOnStream_ = false;
    closed = streamClosed_;
  }
  if (closed) {
    // The strand only interrupted the stream while this thread used it.
    Post([this] {
      if (stream_)
        stream_->Close();
      ReleaseBuffers();
    });
  }
}

CloseOutcome DuplexSessionChannel::Close() {
  std::unique_lock lock(mutex_);
  BlockingScope scope(*this);
  const auto ended = [&] {
    return state_ == ChannelState::Closed || state_ == ChannelState::Faulted;
  };
  for (;;) {
    switch (state_) {
      case ChannelState::Created:
        EndLocked(ChannelState::Closed);
        stateChanged_.notify_all();
        return {{}, true};
      case ChannelState::Opening:
        stateChanged_.wait(lock, [&] { return state_ != ChannelState::Opening; });
        continue;
      case ChannelState::Opened: {
        state_ = ChannelState::Closing;
        phaseDeadline_ = Now() + settings_.Time.CloseTimeout;
        if (pending_.empty()) {
          endQueued_ = true;
          std::vector<std::byte> end;
          framing::AppendEnd(end);
          WriteLocked(lock, std::move(end));
        }
        // This thread reads the server's end record (and the replies still outstanding)
        // unless another one reads; the timer watches the close then.
        bool timerCovers = false;
        while (!ended()) {
          if (CanLeadLocked(ChannelState::Closing)) {
            Lead(lock, nullptr);
            continue;
          }
          if (!timerCovers) {
            Post([this] { Rearm(); });
            timerCovers = true;
          }
          stateChanged_.wait(lock);
        }
        if (state_ == ChannelState::Faulted)
          return {error_, false};
        if (aborted_)
          return {StateError(state_), false};
        return {{}, true};
      }
      case ChannelState::Closing:
        stateChanged_.wait(lock, ended);
        return {state_ == ChannelState::Faulted ? error_ : ChannelError{}, false};
      case ChannelState::Closed:
        return {};
      case ChannelState::Faulted:
        return {StateError(state_), false};
    }
  }
}

bool DuplexSessionChannel::Abort() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (state_ == ChannelState::Closed)
      return false;
    EndLocked(ChannelState::Closed);
    aborted_ = true;
    deliverCallbacks_ = false;
    delivering_.store(false);
    DropCallbacksLocked();
    phaseDeadline_ = kNever;
    for (auto& [id, call] : pending_) {
      call->outcome.error = {WireErrc::ChannelAborted,
                             "the channel to " + endpoint_.uri + " was aborted"};
      call->done = true;
      call->cv.notify_one();
    }
    pending_.clear();
    writeQueue_.clear();
    stateChanged_.notify_all();
  }
  try {
    Post([this] { CloseStream(); });
  } catch (...) {
    // Out of memory: the connection closes when the channel is destroyed.
  }
  return true;
}

void DuplexSessionChannel::FaultSession(ChannelError error) {
  Fail(std::move(error));
}

void DuplexSessionChannel::DetachHandlers() noexcept {
  std::unique_lock lock(handlerMutex_);
  // RunFaultedHandler tests detached_ under the same mutex, so after this call the handler neither
  // runs nor starts. The exception is a call from inside the handler itself, which does not wait
  // because it would wait for its own end.
  detached_ = true;
  if (faultedRunning_ && faultedThread_ != std::this_thread::get_id())
    handlerDone_.wait(lock, [&] { return !faultedRunning_; });
}

// ---------------------------------------------------------------------------------------------
// Strand side

void DuplexSessionChannel::StartConnect() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != ChannelState::Opening)
      return;
  }
  {
    std::lock_guard lock(streamMutex_);
    stream_ = settings_.Stream ? settings_.Stream(StrandPoster())
                               : MakeTcpStream(io_->strand, settings_.KeepAlive, runtime_->Poll());
  }
  {
    std::lock_guard lock(mutex_);
    directReads_ = stream_->HasDirectReads();
  }
  Rearm();
  stream_->AsyncConnect(endpoint_,
                        [self = shared_from_this()](std::error_code ec) { self->OnConnected(ec); });
}

void DuplexSessionChannel::OnConnected(std::error_code ec) {
  // CloseStream sets streamClosed_ on the strand, so code on the strand may read it without
  // streamMutex_; other threads take the mutex.
  if (streamClosed_)
    return;
  if (ec) {
    Fail(ConnectError(ec, endpoint_));
    return;
  }
  {
    std::lock_guard lock(streamMutex_);
    connected_ = true;
  }
  std::vector<std::byte> preamble;
  if (auto e = framing::AppendPreamble(preamble, endpoint_.uri)) {
    Fail({WireErrc::InvalidAddress, "the address " + endpoint_.uri + " cannot be sent as a via"});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The preamble has to be the first thing the server receives, hence the front of the queue.
    writeQueue_.push_front(std::move(preamble));
  }
  PumpWrites();
  StartRead();
}

void DuplexSessionChannel::PumpWrites() {
  if (streamClosed_ || !connected_)
    return;
  {
    std::lock_guard lock(mutex_);
    if (writing_ || writeQueue_.empty())
      return;
    // Several queued frames go out in one write.
    currentWrite_ = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    constexpr std::size_t kCoalesce = 64 * 1024;
    // With 40 KiB in hand, a 20 KiB frame is added (60 KiB), but a further 10 KiB frame waits for
    // the next write. The first frame is taken whatever its size.
    while (!writeQueue_.empty() && currentWrite_.size() + writeQueue_.front().size() <= kCoalesce) {
      currentWrite_.insert(currentWrite_.end(), writeQueue_.front().begin(),
                           writeQueue_.front().end());
      writeQueue_.pop_front();
    }
    writing_ = true;
  }
  // currentWrite_ must not change until the handler runs. writing_ ensures that: PumpWrites starts
  // no other write, and ReleaseBuffers keeps the buffer.
  stream_->AsyncWrite(currentWrite_, [self = shared_from_this()](std::error_code ec, std::size_t) {
    {
      std::lock_guard lock(self->mutex_);
      self->writing_ = false;
    }
    // The stream was closed during the write, when ReleaseBuffers had to leave this buffer in
    // place, so it is freed now.
    if (self->streamClosed_) {
      std::vector<std::byte>().swap(self->currentWrite_);
      return;
    }
    if (ec) {
      self->OnIoError(ec, "sending");
      return;
    }
    self->PumpWrites();
  });
}

// A stream with direct reads is only watched for readiness, which ties up no buffer and lets a
// waiting caller take over. Other streams get an asynchronous read, marked by reading_ so that a
// second one is not started.
void DuplexSessionChannel::StartRead() {
  if (streamClosed_ || reading_)
    return;
  bool direct = false;
  {
    std::lock_guard lock(mutex_);
    direct = directReads_;
    if (paused_) {
      // Busy has to become Idle here; otherwise the ResumeReading that follows the pause would
      // take the read side for occupied and return.
      if (direct && readSide_ == ReadSide::Busy)
        readSide_ = ReadSide::Idle;
      return;
    }
    if (direct) {
      if (readSide_ == ReadSide::Leader)
        return;
      readSide_ = ReadSide::Waiting;
      InviteLeaderLocked();  // a caller waiting for its reply reads it itself
      if (waitOutstanding_)
        return;
      waitOutstanding_ = true;
    }
  }
  if (direct) {
    stream_->AsyncWaitReadable(
        [self = shared_from_this()](std::error_code ec, std::size_t) { self->OnReadable(ec); });
    return;
  }
  reading_ = true;
  stream_->AsyncReadSome(
      ReadSpace(),
      [self = shared_from_this()](std::error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

void DuplexSessionChannel::OnRead(std::error_code ec, std::size_t n) {
  reading_ = false;
  // ReleaseBuffers left the buffer in place because this read was still writing into it; now it
  // can go.
  if (streamClosed_) {
    ReleaseReadBuffers();
    return;
  }
  if (ec) {
    OnIoError(ec, "receiving");
    return;
  }
  unprocessed_ = std::span<const std::byte>(readBuffer_.get(), std::min(n, readBufferSize_));
  ProcessInput();
}

void DuplexSessionChannel::OnReadable(std::error_code ec) {
  {
    std::lock_guard lock(mutex_);
    waitOutstanding_ = false;
    if (readSide_ != ReadSide::Waiting)
      return;  // a caller holds the read side (it hands it back), or nobody reads any more
    // Claims the read side for the strand, so a caller that now asks CanLeadLocked goes to sleep
    // instead of touching the decoder.
    readSide_ = ReadSide::Busy;
  }
  if (streamClosed_)
    return;
  if (ec) {
    OnIoError(ec, "receiving");
    return;
  }
  if (unprocessed_.empty()) {
    std::error_code rec;
    // A wait of zero, since blocking here would hold up the strand and with it the timer and the
    // writes.
    const std::size_t n = stream_->ReadDirect(ReadSpace(), std::chrono::milliseconds(0), rec);
    if (rec == asio::error::would_block) {
      StartRead();  // another thread read first
      return;
    }
    if (rec) {
      OnIoError(rec, "receiving");
      return;
    }
    unprocessed_ = std::span<const std::byte>(readBuffer_.get(), std::min(n, readBufferSize_));
  }
  ProcessInput();
}

// Continues with the bytes left in unprocessed_ before it asks for more. Without direct reads a
// read may still be outstanding; ProcessInput then ends in StartRead, which returns because
// reading_ is set.
void DuplexSessionChannel::ResumeReading() {
  if (streamClosed_)
    return;
  {
    std::lock_guard lock(mutex_);
    if (paused_)
      return;
    if (directReads_) {
      if (readSide_ != ReadSide::Idle)
        return;  // a caller reads, or the strand already does
      readSide_ = ReadSide::Busy;
    }
  }
  ProcessInput();
}

// Runs on the strand or on a caller's thread that is reading. Either works, because Fail and
// FinishClose take mutex_ themselves and leave the closing of the stream to the strand.
void DuplexSessionChannel::OnIoError(std::error_code ec, const char* doing) {
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    closing = state_ == ChannelState::Closing;
  }
  if (closing && IsDisconnect(ec)) {
    FinishClose();  // the server closed the connection: the close is complete
    return;
  }
  if (ec == asio::error::eof) {
    Fail({WireErrc::ConnectionClosed, insideRecord_.load()
                                          ? "the server closed the connection inside a record"
                                          : "the server closed the connection"});
    return;
  }
  if (IsDisconnect(ec)) {
    Fail({WireErrc::ConnectionClosed,
          std::string("the connection broke while ") + doing + ": " + ec.message()});
    return;
  }
  Fail({ec, std::string("error while ") + doing + ": " + ec.message()});
}

void DuplexSessionChannel::ProcessInput() {
  for (;;) {
    switch (ProcessBuffered()) {
      case ReadStep::NeedMore:
        StartRead();
        return;
      case ReadStep::Stopped:
        return;
      case ReadStep::Paused: {
        std::lock_guard lock(mutex_);
        // A callback may have lifted the pause just before this lock was taken. Its posted
        // ResumeReading finds the read side Busy and does nothing, so returning here would leave
        // nobody reading.
        if (paused_) {
          if (directReads_)
            readSide_ = ReadSide::Idle;  // a finished callback resumes reading
          return;
        }
        break;  // resumed before the read side was let go: go on here
      }
    }
  }
}

DuplexSessionChannel::ReadStep DuplexSessionChannel::ProcessBuffered() {
  const ReadStep step = DecodeBuffered();
  HandOffCallbacks();
  return step;
}

DuplexSessionChannel::ReadStep DuplexSessionChannel::DecodeBuffered() {
  while (!unprocessed_.empty()) {
    if (ended_.load(std::memory_order_acquire))
      return ReadStep::Stopped;
    if (roomCallbacks_ == 0 || roomCallbackBytes_ == 0) {
      // The limits on pending callbacks are looked at under the lock only when the callbacks
      // read since the last look could have reached them (MeasureRoomLocked).
      std::lock_guard lock(mutex_);
      CountInboxLocked();
      if (state_ == ChannelState::Faulted || state_ == ChannelState::Closed)
        return ReadStep::Stopped;
      if (ShouldPauseLocked()) {
        paused_ = true;
        return ReadStep::Paused;
      }
      MeasureRoomLocked();
    }
    std::error_code ec;
    const std::size_t used = decoder_.Put(unprocessed_, ec);
    unprocessed_ = unprocessed_.subspan(std::min(used, unprocessed_.size()));
    insideRecord_.store(decoder_.InsideRecord(), std::memory_order_relaxed);
    if (ec == WireErrc::NeedMore)
      break;
    if (ec == WireErrc::EnvelopeTooLarge &&
        decoder_.PartialRecordType() == framing::RecordType::SizedEnvelope) {
      Fail({ec, "a message from the server is larger than the limit of " +
                    std::to_string(LimitsFor(settings_).MaxEnvelopeSize) +
                    " bytes (MaxReceivedMessageSize)"});
      return ReadStep::Stopped;
    }
    if (ec) {
      Fail({ec, "the server sent invalid framing: " + ec.message()});
      return ReadStep::Stopped;
    }
    if (!HandleRecord(decoder_.Record()))
      return ReadStep::Stopped;
  }
  return ReadStep::NeedMore;
}

bool DuplexSessionChannel::HandleRecord(const framing::FrameRecord& record) {
  switch (record.type) {
    case framing::RecordType::PreambleAck: {
      bool opened = false;
      NoteReceived();  // the receive time-out runs before the opener returns
      {
        std::lock_guard lock(mutex_);
        if (state_ == ChannelState::Opening) {
          state_ = ChannelState::Opened;
          phaseDeadline_ = kNever;
          stateChanged_.notify_all();
          opened = true;
        }
      }
      if (opened)
        Post([this] { Rearm(); });  // the receive time-out runs from now
      return true;
    }
    case framing::RecordType::Fault:
      Fail({WireErrc::FramingFault,
            "the server sent the framing fault " + std::string(record.text)});
      return false;
    case framing::RecordType::SizedEnvelope: {
      InboundMessage message;
      std::vector<std::byte> payload = TakeReceiveBuffer();
      payload.assign(record.payload.begin(), record.payload.end());
      if (auto ec = codec_->Decode(std::move(payload), message)) {
        Fail({ec, "a message from the server does not read: " + ec.message()});
        return false;
      }
      NoteReceived();
      return Route(std::move(message));
    }
    case framing::RecordType::End: {
      bool closing = false;
      {
        std::lock_guard lock(mutex_);
        closing = state_ == ChannelState::Closing;
      }
      if (closing) {
        FinishClose();
      } else {
        Fail({WireErrc::ConnectionClosed, "the server ended the session"});
      }
      return false;
    }
    default:
      Fail({WireErrc::InvalidRecordSequence, "the server sent an unexpected " +
                                                 std::string(framing::RecordTypeName(record.type)) +
                                                 " record"});
      return false;
  }
}

bool DuplexSessionChannel::Route(InboundMessage&& message) {
  if (!message.Headers().relatesTo && !message.isFault)
    return RouteCallback(std::move(message));
  // A reply, or a fault, for a waiting call.
  std::unique_lock lock(mutex_);
  const bool readOn = state_ != ChannelState::Faulted && state_ != ChannelState::Closed;
  PendingCall* call = nullptr;
  if (message.Headers().relatesTo) {
    const auto it = pending_.find(*message.Headers().relatesTo);
    if (it == pending_.end()) {
      lock.unlock();
      if (DebugEnabled()) {
        DebugLog("dropped a reply (" + std::string(message.Headers().action) + ") from " +
                 endpoint_.uri + " that matches no waiting request: RelatesTo " +
                 GuidText(*message.Headers().relatesTo));
      }
      return readOn;
    }
    call = it->second;
  } else if (call = MatchFault(message); !call) {
    lock.unlock();
    if (DebugEnabled()) {
      DebugLog("dropped a fault (" + std::string(message.Headers().action) + ") from " +
               endpoint_.uri + " without RelatesTo that matches no waiting request");
    }
    return readOn;
  }
  FlushInboxLocked();  // the callbacks that came before the reply are queued before it
  CompleteLocked(*call, std::move(message));
  MeasureRoomLocked();  // the limits may be stricter with no call waiting
  return readOn;
}

bool DuplexSessionChannel::RouteCallback(InboundMessage&& message) {
  // A one-way message takes no lock: the handlers are fixed, and whether the channel has ended
  // is mirrored in ended_.
  const bool readOn = !ended_.load(std::memory_order_acquire);
  if (!handlers_.Callback) {
    if (DebugEnabled()) {
      DebugLog("dropped a one-way message (" + std::string(message.Headers().action) + ") from " +
               endpoint_.uri + ": the channel has no callback object");
    }
    return readOn;
  }
  // The callback waits in this reader's inbox until the bytes of this read are through (or a
  // reply comes): callbacks that arrive together reach the queue in one step and wake one
  // worker, not one each. It counts as pending from the next look at the limits on.
  inbox_.push_back(std::move(message));
  const std::size_t bytes = inbox_.back().payloadSize;
  ++inboxUncounted_;
  inboxUncountedBytes_ += bytes;
  roomCallbacks_ -= std::min<std::size_t>(roomCallbacks_, 1);
  roomCallbackBytes_ -= std::min(roomCallbackBytes_, bytes);
  return readOn;
}

void DuplexSessionChannel::CountInboxLocked() {
  // The reader's look under the lock: its inbox counts as pending from now, and it takes the
  // buffers the workers gave back when its own have run out.
  pendingCallbacks_ += inboxUncounted_;
  pendingCallbackBytes_ += inboxUncountedBytes_;
  inboxUncounted_ = 0;
  inboxUncountedBytes_ = 0;
  readerKeptBuffers_ = keptSlots_;
  if (readerBuffers_.buffers.empty())
    std::swap(readerBuffers_, spareBuffers_);
}

std::vector<std::byte> DuplexSessionChannel::TakeReceiveBuffer() {
  // The payload buffers go round between this reader and the workers, so that neither
  // allocates nor frees one while pushes flow, and none is freed on a thread other than the
  // one that allocated it (both would wait on the allocator's lock). The reader keeps a read's
  // worth of them, or as many as the queue keeps slots for when that is more (the worker gives
  // back a whole burst's buffers when it lags behind, and the next burst needs them all again);
  // the buffers given back beyond that are freed here.
  while (readerBuffers_.bytes > settings_.ReadBufferSize &&
         readerBuffers_.buffers.size() > readerKeptBuffers_)
    readerBuffers_.Pop();
  return readerBuffers_.Pop();
}

void DuplexSessionChannel::FlushInboxLocked() {
  CountInboxLocked();
  if (inbox_.empty())
    return;
  if (!deliverCallbacks_) {
    for (const auto& message : inbox_) {
      --pendingCallbacks_;
      pendingCallbackBytes_ -= std::min(pendingCallbackBytes_, message.payloadSize);
    }
    inbox_.clear();
    return;
  }
  for (auto& message : inbox_)
    callbackQueue_.push_back(std::move(message));
  inbox_.clear();
  if (!draining_) {
    draining_ = true;  // the worker that drains the queue takes these after the earlier ones
    drainWanted_ = true;
  }
}

void DuplexSessionChannel::HandOffCallbacks() {
  if (!inbox_.empty() || inboxUncounted_ != 0) {
    std::lock_guard lock(mutex_);
    FlushInboxLocked();
  }
  if (!drainWanted_)
    return;
  drainWanted_ = false;
  runtime_->Post([self = shared_from_this()] { self->DrainCallbacks(); });
}

DuplexSessionChannel::PendingCall* DuplexSessionChannel::MatchFault(const InboundMessage& message) {
  // A fault without RelatesTo (as some servers send them) belongs to the request whose action
  // begins its action: "<op>" + "<detail>Fault", or the request's own action. The longest such
  // action wins, then the oldest request; failing that, a lone waiting request.
  PendingCall* best = nullptr;
  for (const auto& [id, call] : pending_) {
    const std::string_view action = call->action;
    if (action.empty() || message.Headers().action.compare(0, action.size(), action) != 0)
      continue;
    if (!best || action.size() > best->action.size() ||
        (action.size() == best->action.size() && call->sequence < best->sequence)) {
      best = call;
    }
  }
  if (!best && pending_.size() == 1)
    best = pending_.begin()->second;
  return best;
}

void DuplexSessionChannel::CompleteLocked(PendingCall& call, InboundMessage&& reply) {
  pending_.erase(call.id);
  call.outcome.reply = std::move(reply);  // one move: the message is large
  call.done = true;
  call.cv.notify_one();  // the caller wakes once the lock is released, and owns `call` then
  SendEndIfDrained();
}

void DuplexSessionChannel::SendEndIfDrained() {
  if (state_ != ChannelState::Closing || !pending_.empty() || endQueued_)
    return;
  endQueued_ = true;
  std::vector<std::byte> end;
  framing::AppendEnd(end);
  // Goes behind the frames already queued, so requests sent earlier still reach the server before
  // the end of the session.
  writeQueue_.push_back(std::move(end));
  Post([this] { PumpWrites(); });
}

void DuplexSessionChannel::FinishClose() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != ChannelState::Closing)
      return;
    EndLocked(ChannelState::Closed);
    phaseDeadline_ = kNever;
    for (auto& [id, call] : pending_) {
      call->outcome.error = {WireErrc::ConnectionClosed,
                             "the server closed the connection before it replied"};
      call->done = true;
      call->cv.notify_one();
    }
    pending_.clear();
    stateChanged_.notify_all();
  }
  Post([this] { CloseStream(); });  // also when a caller's thread reads
}

void DuplexSessionChannel::NoteReceived() {
  if (settings_.Time.ReceiveTimeout.count() >= 0 &&
      settings_.Time.ReceiveTimeout < std::chrono::hours(24 * 365)) {
    idleDeadline_.store((Now() + settings_.Time.ReceiveTimeout).time_since_epoch().count());
  }
}

void DuplexSessionChannel::Rearm() {
  if (streamClosed_)
    return;
  auto next = kNever;
  {
    std::lock_guard lock(mutex_);
    next = phaseDeadline_;
    if (state_ == ChannelState::Opened)
      next = std::min(next, Clock::TimePoint(Clock::TimePoint::duration(idleDeadline_.load())));
    for (const auto& [id, call] : pending_)
      next = std::min(next, call->deadline);
  }
  if (next == kNever || next >= armedFor_)
    return;
  armedFor_ = next;
  armedForHint_.store(next.time_since_epoch().count());
  io_->timer.expires_at(RealTime(next));
  io_->timer.async_wait([self = shared_from_this()](std::error_code ec) { self->OnTimer(ec); });
}

void DuplexSessionChannel::OnTimer(std::error_code ec) {
  if (ec == asio::error::operation_aborted || streamClosed_)
    return;
  armedFor_ = kNever;
  armedForHint_.store(kNever.time_since_epoch().count());
  const auto now = Now();
  ChannelState state = ChannelState::Created;
  bool phaseExpired = false;
  bool idleExpired = Clock::TimePoint(Clock::TimePoint::duration(idleDeadline_.load())) <= now;
  const PendingCall* expired = nullptr;
  binxml::GuidBytes expiredId{};
  std::string expiredAction;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    phaseExpired = phaseDeadline_ <= now;
    if (idleExpired && paused_) {
      // The channel itself stopped reading (its callbacks are behind): what waits in the
      // socket has not been looked at, so the peer is not idle.
      idleExpired = false;
      NoteReceived();
    }
    for (const auto& [id, call] : pending_) {
      if (call->deadline <= now && (!expired || call->deadline < expired->deadline))
        expired = call;
    }
    if (expired) {
      expiredId = expired->id;
      expiredAction = expired->action;
    }
  }
  if (phaseExpired && (state == ChannelState::Opening || state == ChannelState::Closing)) {
    FailPhaseTimedOut(state);
    return;
  }
  if (expired) {
    FailTimedOut(expiredId, expiredAction);
    return;
  }
  if (idleExpired && state == ChannelState::Opened) {
    Fail({WireErrc::TimedOut, "nothing arrived from " + endpoint_.uri + " within the receive " +
                                  "time-out of " + Millis(settings_.Time.ReceiveTimeout) +
                                  (insideRecord_.load() ? " (a frame began and stalled)" : "")});
    return;
  }
  Rearm();
}

void DuplexSessionChannel::FailPhaseTimedOut(ChannelState phase) {
  if (phase == ChannelState::Opening) {
    Fail({WireErrc::TimedOut, "opening the channel to " + endpoint_.uri + " took longer than " +
                                  Millis(settings_.Time.OpenTimeout)});
  } else {
    Fail({WireErrc::TimedOut, "closing the channel to " + endpoint_.uri + " took longer than " +
                                  Millis(settings_.Time.CloseTimeout)});
  }
}

void DuplexSessionChannel::FailTimedOut(const binxml::GuidBytes& id, std::string_view action) {
  Fail({WireErrc::TimedOut, "the request " + std::string(action) + " to " + endpoint_.uri +
                                " got no reply within " + Millis(settings_.Time.SendTimeout)},
       &id);
}

void DuplexSessionChannel::CloseStream() noexcept {
  if (streamClosed_)
    return;
  bool leader = false;
  ByteStream* stream = nullptr;  // a caller that connects sets it
  {
    std::lock_guard lock(streamMutex_);
    streamClosed_ = true;
    leader = leaderOnStream_;
    stream = stream_.get();
  }
  if (stream) {
    if (leader)
      stream->Interrupt();  // the caller using it wakes, lets go and has the stream closed
    else
      stream->Close();
  }
  io_->timer.cancel();
  ReleaseBuffers();
}

void DuplexSessionChannel::ReleaseBuffers() noexcept {
  // A closed or faulted channel may live on in its owner for long: what it holds of the
  // stream goes now (a half-received message may be large).
  // The buffers of a read or write still outstanding go when its handler has run, those a
  // caller reads with when it lets go of the read side.
  std::lock_guard lock(mutex_);
  if (readSide_ != ReadSide::Leader) {
    if (reading_) {
      decoder_ = framing::FrameDecoder(framing::StreamSide::Receiver, LimitsFor(settings_));
      unprocessed_ = {};
    } else {
      ReleaseReadBuffers();
    }
  }
  if (!writing_)
    std::vector<std::byte>().swap(currentWrite_);
  spareBuffers_ = {};
}

std::span<std::byte> DuplexSessionChannel::ReadSpace() {
  if (!readBuffer_) {
    // A configured size of 0 becomes 1, since a read into an empty buffer could not bring a byte.
    readBufferSize_ = std::max<std::size_t>(settings_.ReadBufferSize, 1);
    readBuffer_ = std::make_unique_for_overwrite<std::byte[]>(readBufferSize_);
  }
  return {readBuffer_.get(), readBufferSize_};
}

void DuplexSessionChannel::ReleaseReadBuffers() noexcept {
  decoder_ = framing::FrameDecoder(framing::StreamSide::Receiver, LimitsFor(settings_));
  unprocessed_ = {};
  readBuffer_.reset();
  readBufferSize_ = 0;
  readerBuffers_ = {};
  insideRecord_.store(false);
}

// ---------------------------------------------------------------------------------------------
// Either side

void DuplexSessionChannel::EndLocked(ChannelState state) {
  state_ = state;
  ended_.store(true, std::memory_order_release);
}

void DuplexSessionChannel::Fail(ChannelError error, const binxml::GuidBytes* culprit) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == ChannelState::Closed || state_ == ChannelState::Faulted)
      return;
    EndLocked(ChannelState::Faulted);
    error_ = error;
    phaseDeadline_ = kNever;
    deliverCallbacks_ = false;
    delivering_.store(false);
    DropCallbacksLocked();
    for (auto& [id, call] : pending_) {
      if (culprit && id != *culprit) {
        call->outcome.error = {WireErrc::ChannelFaulted,
                               "the channel to " + endpoint_.uri + " faulted: " + error.Message()};
      } else {
        call->outcome.error = error;
      }
      call->done = true;
      call->cv.notify_one();
    }
    pending_.clear();
    writeQueue_.clear();
    stateChanged_.notify_all();
  }
  Post([this] { CloseStream(); });
  runtime_->Post([self = shared_from_this()] { self->RunFaultedHandler(); });
}

DuplexSessionChannel::CallbackLimits DuplexSessionChannel::CallbackLimitsLocked() const {
  if (!pending_.empty())  // a reply may lie behind the callbacks: read on, within a hard bound
    return {std::numeric_limits<std::size_t>::max(), settings_.MaxPendingCallbackBytesWhileWaiting};
  return {std::max<std::size_t>(settings_.MaxPendingCallbacks, 1),
          settings_.MaxPendingCallbackBytes};
}

bool DuplexSessionChannel::ShouldPauseLocked() const {
  if (pendingCallbacks_ == 0)
    return false;
  const CallbackLimits limits = CallbackLimitsLocked();
  return pendingCallbacks_ >= limits.count || pendingCallbackBytes_ >= limits.bytes;
}

void DuplexSessionChannel::MeasureRoomLocked() {
  // How many callbacks (and bytes of them) the reader may add before the pause could be due
  // (ShouldPauseLocked). Until the reader looks again, the count only falls, as workers run
  // callbacks, and the limits only loosen: a call that starts waiting loosens them, and only
  // the reader completes one (it measures again then), or the channel ends.
  const CallbackLimits limits = CallbackLimitsLocked();
  roomCallbacks_ = limits.count - std::min(limits.count, pendingCallbacks_);
  roomCallbackBytes_ = limits.bytes - std::min(limits.bytes, pendingCallbackBytes_);
}

void DuplexSessionChannel::ResumeIfRoomLocked() {
  // Wakes waiting callers and the strand alike. Whichever claims the read side first goes on; the
  // other sees it taken and steps back.
  if (paused_ && !ShouldPauseLocked()) {
    paused_ = false;
    InviteLeaderLocked();
    Post([this] { ResumeReading(); });
  }
}

// ---------------------------------------------------------------------------------------------
// Worker side

void DuplexSessionChannel::DropCallbacksLocked() {
  for (std::size_t i = callbackHead_; i < callbackQueue_.size(); ++i) {
    --pendingCallbacks_;
    pendingCallbackBytes_ -= std::min(pendingCallbackBytes_, callbackQueue_[i].payloadSize);
  }
  std::vector<InboundMessage>().swap(callbackQueue_);  // nothing comes after: the room goes too
  callbackHead_ = 0;
}

void DuplexSessionChannel::EmptyQueueLocked() {
  // The queue keeps the room that the runs of the last second or two needed, so that bursts
  // coming one after the other do not grow it anew each time, slot by slot, in memory the
  // system hands out again; the room of a burst goes at the end of a run once a whole second
  // has passed without a run that needed it.
  constexpr auto kWindow = std::chrono::seconds(1);
  const std::size_t used = std::max(queuePeak_, callbackQueue_.size());
  queuePeak_ = 0;
  const auto now = Now();
  if (now - queueWindowStart_ >= kWindow) {
    queueLastPeak_ = queueWindowPeak_;
    queueWindowPeak_ = 0;
    queueWindowStart_ = now;
  }
  queueWindowPeak_ = std::max(queueWindowPeak_, used);
  const std::size_t kept = std::max({kKeptSlots, queueWindowPeak_, queueLastPeak_});
  keptSlots_ = kept;
  if (callbackQueue_.capacity() > 2 * kept)
    std::vector<InboundMessage>().swap(callbackQueue_);
  else
    callbackQueue_.clear();
  callbackHead_ = 0;
}

void DuplexSessionChannel::GiveBackBuffersLocked() {
  if (ended_.load(std::memory_order_relaxed)) {
    spentBuffers_.clear();  // nothing more is received
    return;
  }
  for (auto& buffer : spentBuffers_)
    spareBuffers_.Push(std::move(buffer));
  spentBuffers_.clear();
}

void DuplexSessionChannel::DrainCallbacks() {
  // Takes the queued callbacks in batches and runs them one after the other, giving their
  // slots back with the next look at the queue; after a batch the worker goes back to the
  // pool's queue, so that a busy channel does not starve the others. One worker at a time
  // drains a channel (draining_), so the batch's buffer is the channel's.
  constexpr std::size_t kBatch = 32;
  std::size_t ran = 0;
  std::size_t ranBytes = 0;
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(mutex_);
      if (ran != 0) {
        pendingCallbacks_ -= std::min(pendingCallbacks_, ran);
        pendingCallbackBytes_ -= std::min(pendingCallbackBytes_, ranBytes);
        GiveBackBuffersLocked();
        ResumeIfRoomLocked();
      }
      if (callbackHead_ == callbackQueue_.size() || !deliverCallbacks_) {
        draining_ = false;
        return;
      }
      if (!first) {
        // This worker takes the pool's next task itself: no other one need wake for it.
        runtime_->Post([self = shared_from_this()] { self->DrainCallbacks(); }, false);
        return;
      }
      const std::size_t take = std::min(kBatch, callbackQueue_.size() - callbackHead_);
      for (std::size_t i = 0; i < take; ++i)
        batch_.push_back(std::move(callbackQueue_[callbackHead_++]));
      if (callbackHead_ == callbackQueue_.size()) {
        EmptyQueueLocked();
      } else if (callbackHead_ >= kBatch && 2 * callbackHead_ >= callbackQueue_.size()) {
        queuePeak_ = std::max(queuePeak_, callbackQueue_.size());
        callbackQueue_.erase(callbackQueue_.begin(),
                             callbackQueue_.begin() + static_cast<std::ptrdiff_t>(callbackHead_));
        callbackHead_ = 0;
      }
    }
    ran = batch_.size();
    ranBytes = 0;
    for (auto& message : batch_) {
      ranBytes += message.payloadSize;
      if (delivering_.load())  // an abort drops the callbacks not yet started
        RunCallback(message);
    }
    // A buffer of a large message is not kept for the pushes that follow.
    constexpr std::size_t kMaxKeptBuffer = 4 * 1024;
    for (auto& message : batch_) {
      auto buffer = message.message.ReleaseBuffer();
      if (buffer.capacity() != 0 && buffer.capacity() <= kMaxKeptBuffer)
        spentBuffers_.push_back(std::move(buffer));
    }
    batch_.clear();
  }
}

void DuplexSessionChannel::RunCallback(InboundMessage& message) {
  const auto* previous = tlsCallbackChannel;
  tlsCallbackChannel = this;
  try {
    handlers_.Callback(message);
  } catch (const UnreadableCallback& e) {
    Fail({WireErrc::MalformedXml,
          "a callback from " + endpoint_.uri + " does not read: " + e.what()});
  } catch (const std::exception& e) {
    if (DebugEnabled()) {
      DebugLog("a callback (" + std::string(message.Headers().action) + ") from " + endpoint_.uri +
               " threw: " + e.what());
    }
  } catch (...) {
    DebugLog("a callback from " + endpoint_.uri + " threw a non-standard exception");
  }
  tlsCallbackChannel = previous;
}

void DuplexSessionChannel::RunFaultedHandler() {
  {
    // Testing detached_ and marking the handler as running happen under one lock, so
    // DetachHandlers either prevents the call or sees it and waits.
    std::lock_guard lock(handlerMutex_);
    if (detached_ || !handlers_.Faulted)
      return;
    faultedRunning_ = true;
    faultedThread_ = std::this_thread::get_id();
  }
  try {
    handlers_.Faulted();
  } catch (...) {
    DebugLog("the faulted notification of a channel threw");
  }
  {
    // Changed under the mutex, so that DetachHandlers cannot miss the notification between its
    // test and its wait.
    std::lock_guard lock(handlerMutex_);
    faultedRunning_ = false;
  }
  handlerDone_.notify_all();
}

}  // namespace tessel::transport::channel
