// A byte stream that stands in for the socket under a channel: scripted inbound bytes (each
// chunk released after a given number of writes, or pushed by the test at any time), capture of
// the outbound bytes, a limit on the bytes per read, and an operation that fails at the Nth
// call. Header-only; it knows nothing of Asio (handlers go to the channel's strand through the
// poster the channel hands over).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/channel/ByteStream.hpp"

namespace tessel::test {

/// What the test scripts and observes. Shared by the test and the stream (the channel owns the
/// stream); every member may be called from any thread.
class Script : public std::enable_shared_from_this<Script> {
 public:
  static std::shared_ptr<Script> Make() { return std::shared_ptr<Script>(new Script()); }

  /// Bytes the channel reads once it has completed `afterWrites` writes.
  void Inbound(std::vector<std::byte> bytes, std::size_t afterWrites = 0) {
    Add(Chunk{std::move(bytes), afterWrites, false});
  }
  void Inbound(std::string_view bytes, std::size_t afterWrites = 0) {
    const auto* p = reinterpret_cast<const std::byte*>(bytes.data());
    Inbound(std::vector<std::byte>(p, p + bytes.size()), afterWrites);
  }
  /// The end of the stream (the peer closes), after `afterWrites` writes.
  void InboundEnd(std::size_t afterWrites = 0) { Add(Chunk{{}, afterWrites, true}); }

  /// At most `n` bytes per read (1: byte by byte).
  void SetReadSize(std::size_t n) {
    std::lock_guard lock(mutex_);
    readSize_ = n == 0 ? 1 : n;
  }
  /// The operation number `n` (counting connects, reads and writes from 0) fails with `ec`.
  void FailAt(std::size_t n, std::error_code ec = transport::channel::StreamError(ECONNRESET)) {
    std::lock_guard lock(mutex_);
    failAt_ = n;
    failWith_ = ec;
  }
  /// The connect fails with `ec`.
  void RefuseConnect(std::error_code ec = transport::channel::StreamError(ECONNREFUSED)) {
    std::lock_guard lock(mutex_);
    connectError_ = ec;
  }
  /// Bytes a sending thread may write at once (ByteStream::TryWrite); 0, the default, takes
  /// none, so that every write goes through the strand.
  void SetTryWriteSize(std::size_t n) {
    std::lock_guard lock(mutex_);
    tryWriteSize_ = n;
  }
  /// Called with the bytes of each completed write (on the channel's strand, or on the sending
  /// thread for what TryWrite took).
  void OnWrite(std::function<void(std::span<const std::byte>)> hook) {
    std::lock_guard lock(mutex_);
    onWrite_ = std::move(hook);
  }

  std::vector<std::byte> Written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::size_t Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  /// Bytes the channel has read so far.
  std::size_t BytesRead() const {
    std::lock_guard lock(mutex_);
    return bytesRead_;
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  /// Waits until `predicate(*this)` holds or `timeout` passes; returns whether it held. The
  /// predicate is checked on every change of the stream and every few milliseconds, so it may
  /// look at state outside the script too.
  template <class Predicate>
  bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (predicate(*this))
        return true;
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(5))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until) {
        lock.unlock();
        return predicate(*this);
      }
    }
  }

  /// A factory for the channel's settings; every stream it makes plays this script.
  transport::channel::StreamFactory Factory() {
    return [self = shared_from_this()](const transport::channel::StrandPost& post) {
      return std::unique_ptr<transport::channel::ByteStream>(new Stream(self, post));
    };
  }

 private:
  struct Chunk {
    std::vector<std::byte> bytes;
    std::size_t afterWrites = 0;
    bool end = false;
  };
  struct PendingRead {
    std::span<std::byte> buffer;
    transport::channel::ByteStream::IoHandler handler;
  };

  class Stream final : public transport::channel::ByteStream {
   public:
    Stream(std::shared_ptr<Script> script, const transport::channel::StrandPost& post)
        : script_(std::move(script)), post_(post) {
      std::lock_guard lock(script_->mutex_);
      script_->post_ = post_;
      script_->attached_ = true;
    }
    ~Stream() override {
      std::lock_guard lock(script_->mutex_);
      script_->attached_ = false;
      script_->read_.reset();
      script_->post_ = nullptr;  // the strand must not outlive its io_context
    }

    void AsyncConnect(const transport::channel::EndpointUri&, ConnectHandler handler) override {
      std::error_code ec;
      {
        std::lock_guard lock(script_->mutex_);
        ec = script_->connectError_;
        if (!ec)
          ec = script_->CountOperation();
      }
      post_([handler = std::move(handler), ec] { handler(ec); });
    }

    void AsyncReadSome(std::span<std::byte> buffer, IoHandler handler) override {
      std::error_code ec;
      {
        std::lock_guard lock(script_->mutex_);
        ec = script_->CountOperation();
        if (!ec && !script_->closed_) {
          script_->read_ = PendingRead{buffer, std::move(handler)};
          script_->ServeRead();
          return;
        }
        if (!ec)
          ec = transport::channel::StreamError(ECANCELED);
      }
      post_([handler = std::move(handler), ec] { handler(ec, 0); });
    }

    void AsyncWrite(std::span<const std::byte> bytes, IoHandler handler) override {
      std::error_code ec;
      std::function<void(std::span<const std::byte>)> hook;
      {
        std::lock_guard lock(script_->mutex_);
        ec = script_->CountOperation();
        if (!ec && script_->closed_)
          ec = transport::channel::StreamError(ECANCELED);
        if (!ec) {
          script_->written_.insert(script_->written_.end(), bytes.begin(), bytes.end());
          ++script_->writes_;
          hook = script_->onWrite_;
        }
      }
      script_->changed_.notify_all();
      std::vector<std::byte> copy;
      if (hook)
        copy.assign(bytes.begin(), bytes.end());
      post_([script = script_, handler = std::move(handler), ec, n = bytes.size(),
             hook = std::move(hook), copy = std::move(copy)] {
        if (hook)
          hook(copy);
        {
          std::lock_guard lock(script->mutex_);
          script->ServeRead();  // chunks gated on this write may be due now
        }
        handler(ec, ec ? 0 : n);
      });
    }

    std::size_t TryWrite(std::span<const std::byte> bytes) noexcept override {
      std::function<void(std::span<const std::byte>)> hook;
      std::size_t n = 0;
      {
        std::lock_guard lock(script_->mutex_);
        if (script_->closed_ || script_->tryWriteSize_ == 0)
          return 0;
        n = std::min(bytes.size(), script_->tryWriteSize_);
        const auto taken = bytes.first(n);
        script_->written_.insert(script_->written_.end(), taken.begin(), taken.end());
        if (n == bytes.size())
          ++script_->writes_;
        hook = script_->onWrite_;
      }
      script_->changed_.notify_all();
      if (hook)
        hook(bytes.first(n));
      std::lock_guard lock(script_->mutex_);
      script_->ServeRead();
      return n;
    }

    void Close() noexcept override {
      std::optional<PendingRead> read;
      {
        std::lock_guard lock(script_->mutex_);
        script_->closed_ = true;
        read = std::move(script_->read_);
        script_->read_.reset();
      }
      script_->changed_.notify_all();
      if (read) {
        try {
          post_([handler = std::move(read->handler)] {
            handler(transport::channel::StreamError(ECANCELED), 0);
          });
        } catch (...) {
        }
      }
    }

   private:
    std::shared_ptr<Script> script_;
    transport::channel::StrandPost post_;
  };

  Script() = default;

  void Add(Chunk chunk) {
    {
      std::lock_guard lock(mutex_);
      inbound_.push_back(std::move(chunk));
      ServeRead();
    }
    changed_.notify_all();
  }

  // Under mutex_.
  std::error_code CountOperation() {
    const std::size_t n = operations_++;
    if (failAt_ && n == *failAt_)
      return failWith_;
    return {};
  }

  // Under mutex_: completes the pending read if a chunk is due.
  void ServeRead() {
    if (!read_ || !attached_ || inbound_.empty() || inbound_.front().afterWrites > writes_)
      return;
    Chunk& chunk = inbound_.front();
    PendingRead read = std::move(*read_);
    read_.reset();
    if (chunk.end) {
      post_([handler = std::move(read.handler)] { handler(transport::channel::EndOfStream(), 0); });
      return;
    }
    const std::size_t n = std::min({chunk.bytes.size(), read.buffer.size(), readSize_});
    if (n != 0)  // an empty chunk's data may be null, which memcpy may not be given
      std::memcpy(read.buffer.data(), chunk.bytes.data(), n);
    chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.bytes.empty())
      inbound_.pop_front();
    bytesRead_ += n;
    changed_.notify_all();
    post_([handler = std::move(read.handler), n] { handler({}, n); });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> inbound_;
  std::optional<PendingRead> read_;
  transport::channel::StrandPost post_;
  bool attached_ = false;
  bool closed_ = false;
  std::size_t readSize_ = std::numeric_limits<std::size_t>::max();
  std::size_t tryWriteSize_ = 0;
  std::optional<std::size_t> failAt_;
  std::error_code failWith_;
  std::error_code connectError_;
  std::size_t operations_ = 0;
  std::size_t writes_ = 0;
  std::size_t bytesRead_ = 0;
  std::vector<std::byte> written_;
  std::function<void(std::span<const std::byte>)> onWrite_;
};

}  // namespace tessel::test
