// The runtime's poller: one-shot, level-triggered waits armed only while someone waits, and a
// read wait that a direct reader holds.
#include "transport/channel/Poller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "transport/channel/Asio.hpp"
#include "transport/channel/Runtime.hpp"

namespace tessel::transport::channel {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking sockets, the first watched by the runtime's poller.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    watch_ = runtime_->Poll().Add(fds_[0], strand_);
  }
  void TearDown() override {
    watch_->Cancel();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Send() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  Poller::Handler Record() {
    return [this](std::error_code ec) {
      std::lock_guard lock(mutex_);
      result_ = ec;
      done_.notify_all();
    };
  }
  // The wait's outcome, if it called back within `within`.
  std::optional<std::error_code> Outcome(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, within, [&] { return result_.has_value(); });
    auto r = result_;
    result_.reset();
    return r;
  }

  std::shared_ptr<Runtime> runtime_ = Runtime::Acquire();
  Strand strand_ = asio::make_strand(runtime_->Io());
  int fds_[2] = {-1, -1};
  std::shared_ptr<Poller::Watch> watch_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::error_code> result_;
};

TEST_F(PollerTest, AWaitStartedAfterTheBytesCameStillCallsBack) {
  Send();  // before anyone waits: no edge to catch, the level counts
  watch_->WaitReadable(Record());
  const auto outcome = Outcome(5s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(PollerTest, AHeldReadWaitCallsBackOnlyOnceReleased) {
  watch_->HoldReads(true);
  watch_->WaitReadable(Record());
  Send();
  EXPECT_FALSE(Outcome(100ms)) << "a held wait must not call back";
  watch_->HoldReads(false);
  const auto outcome = Outcome(5s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(PollerTest, CancelEndsAPendingWaitAndLaterOnes) {
  watch_->WaitReadable(Record());
  watch_->Cancel();
  auto outcome = Outcome(5s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  watch_->WaitWritable(Record());
  outcome = Outcome(5s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tessel::transport::channel
