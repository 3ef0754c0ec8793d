// Obtaining the service with the unit-test override, the three release forms
// over a fake channel, and the request frame that releases in every case.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/service/CatchLadder.hpp"
#include "client/service/RequestFrame.hpp"
#include "client/service/ServiceAccess.hpp"
#include "support/MockServices.hpp"

namespace tessel::test {
namespace {

using api::CommunicationState;
using State = CommunicationState;

// A channel that only records what is done to it. A failing close leaves it
// Faulted, as the real one does.
class FakeChannel : public api::IClientChannel {
 public:
  // What Close will do, fixed when the channel is built; Open and Abort do not look at it.
  enum class CloseResult { Ok, CommunicationFails, TimesOut };

  FakeChannel(CommunicationState state, CloseResult close) : state_(state), close_(close) {}

  CommunicationState State() const noexcept override { return state_; }
  void Open() override { state_ = CommunicationState::Opened; }
  // The count goes up before the outcome is chosen, so a close that throws is counted as well.
  void Close() override {
    ++closes;
    switch (close_) {
      case CloseResult::Ok:
        state_ = CommunicationState::Closed;
        return;
      case CloseResult::CommunicationFails:
        state_ = CommunicationState::Faulted;
        throw CommunicationFailure();
      case CloseResult::TimesOut:
        state_ = CommunicationState::Faulted;
        throw TimeoutFailure();
    }
  }
  // Ends in Closed from whatever state, and counts repeated calls, so a double abort shows as 2.
  void Abort() noexcept override {
    ++aborts;
    state_ = CommunicationState::Closed;
  }

  int closes = 0;
  int aborts = 0;

 private:
  CommunicationState state_;
  CloseResult close_;
};

using Close = FakeChannel::CloseResult;
// Records which exception left a release form, so that one table can hold both the quiet and the
// throwing rows.
enum class Thrown { Nothing, Communication, Timeout };

// One row gives the starting state and close behaviour, then the exact number of closes and aborts
// and the exception expected from one release form.
struct ReleaseRow {
  std::string form;
  std::function<void(const std::shared_ptr<api::IClientChannel>&)> release;
  State state;
  Close close;
  int closes;
  int aborts;
  Thrown thrown;
};

// Runs each row on a fresh channel. For example, close then abort on an Opened channel whose close
// times out gives one close, one abort and a timeout at the caller, while on a Faulted channel it
// goes straight to the abort.
TEST(ServiceAccess, ReleaseFormsActOnTheChannelAsTheirNamesSay) {
  // The wrappers give the release functions one callable shape that fits the table's
  // std::function.
  const auto abort = [](const auto& c) { service::ReleaseAbort(c); };
  const auto closeThenAbort = [](const auto& c) { service::ReleaseCloseThenAbortIfFaulted(c); };
  const auto abortIfFaulted = [](const auto& c) { service::ReleaseAbortIfFaulted(c); };
  const std::vector<ReleaseRow> rows = {
      {"abort", abort, State::Created, Close::Ok, 0, 1, Thrown::Nothing},
      {"abort", abort, State::Opened, Close::Ok, 0, 1, Thrown::Nothing},
      {"abort", abort, State::Faulted, Close::Ok, 0, 1, Thrown::Nothing},
      {"close then abort", closeThenAbort, State::Created, Close::Ok, 0, 0, Thrown::Nothing},
      {"close then abort", closeThenAbort, State::Opened, Close::Ok, 1, 0, Thrown::Nothing},
      {"close then abort", closeThenAbort, State::Faulted, Close::Ok, 0, 1, Thrown::Nothing},
      {"close then abort", closeThenAbort, State::Closed, Close::Ok, 0, 0, Thrown::Nothing},
      // A failing close faults the channel: it is aborted, and the failure
      // reaches the caller.
      {"close then abort", closeThenAbort, State::Opened, Close::CommunicationFails, 1, 1,
       Thrown::Communication},
      {"close then abort", closeThenAbort, State::Opened, Close::TimesOut, 1, 1, Thrown::Timeout},
      {"abort if faulted", abortIfFaulted, State::Opened, Close::Ok, 0, 0, Thrown::Nothing},
      {"abort if faulted", abortIfFaulted, State::Created, Close::Ok, 0, 0, Thrown::Nothing},
      {"abort if faulted", abortIfFaulted, State::Faulted, Close::Ok, 0, 1, Thrown::Nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form + " from state " + std::to_string(static_cast<int>(row.state)));
    auto channel = std::make_shared<FakeChannel>(row.state, row.close);
    Thrown thrown = Thrown::Nothing;
    // Only the two expected exception types are caught; another type would leave the test body and
    // fail the test.
    try {
      row.release(channel);
    } catch (const api::CommunicationException&) {
      thrown = Thrown::Communication;
    } catch (const api::TimeoutException&) {
      thrown = Thrown::Timeout;
    }
    EXPECT_EQ(channel->closes, row.closes);
    EXPECT_EQ(channel->aborts, row.aborts);
    EXPECT_EQ(thrown, row.thrown);
  }
}

// A service obtained with the override has a null channel, so each release form has to accept null
// and do nothing.
TEST(ServiceAccess, ReleaseFormsLeaveTheOverrideObjectAlone) {
  EXPECT_NO_THROW(service::ReleaseAbort(nullptr));
  EXPECT_NO_THROW(service::ReleaseCloseThenAbortIfFaulted(nullptr));
  EXPECT_NO_THROW(service::ReleaseAbortIfFaulted(nullptr));
}

// With the flag set, the given object comes back itself and the channel is null; host and port are
// passed but no channel results from them.
TEST(ServiceAccess, OverrideYieldsTheMockWithoutAChannel) {
  auto weighing = std::make_shared<MockAPIService>();
  const auto w = service::ObtainWeighingService(true, weighing, "host", 19001, nullptr);
  EXPECT_EQ(w.service, weighing);
  EXPECT_EQ(w.channel, nullptr);
  // Compares addresses: Get must refer to the mock itself and not to a wrapper around it.
  EXPECT_EQ(&w.Get(), weighing.get());

  auto io = std::make_shared<MockAPIServiceIO>();
  const auto i = service::ObtainIOService(true, io, "host", 19001);
  EXPECT_EQ(i.service, io);
  EXPECT_EQ(i.channel, nullptr);
}

// Obtaining with a null object succeeds; the failure first appears when the object is used. That
// lets the ladder turn it into a log record and a failure value instead of an exception at the
// caller.
TEST(ServiceAccess, OverrideWithoutObjectFailsInsideTheGuardAsAnyOtherError) {
  LogCapture log;
  const auto obtained = service::ObtainIOService(true, nullptr, "host", 19001);
  // Get is called inside the guarded callable on purpose: called outside it, its exception would
  // pass the ladder by.
  const bool result = service::RunLadder(
      service::Ladder<bool>(service::ServiceKind::IO, "SetNeedIOStatus", "op", false),
      [&] { return obtained.Get().SetNeedIOStatus("id", true); });
  EXPECT_FALSE(result);
  const auto records = log.Records();
  // Asserted rather than expected, because the next lines index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "op: " + std::string(service::FailureText(service::FailureKind::OtherError)));
  EXPECT_EQ(records[0].level, service::Level2);
}

// The frame releases exactly once: after a result and after a failure that
// the ladder takes.
TEST(RequestFrame, ReleasesOnceWhateverTheCallDoes) {
  enum class Call { Answers, FailsOnARung, FailsWithTimeout };
  for (const Call what : {Call::Answers, Call::FailsOnARung, Call::FailsWithTimeout}) {
    SCOPED_TRACE(static_cast<int>(what));
    LogCapture log;
    const auto channel = std::make_shared<FakeChannel>(State::Opened, Close::Ok);
    // Pairs a mock service with a real channel object, so the release step has something to act on
    // although the call itself goes to the mock.
    const service::IOService obtained{std::make_shared<MockAPIServiceIO>(), channel};
    int releases = 0;
    // Stands in for the release forms: it checks that the frame hands over the channel that
    // belongs to the service and counts the calls.
    const auto release = [&](const std::shared_ptr<api::IClientChannel>& c) {
      EXPECT_EQ(c, channel);
      ++releases;
    };
    const auto run = [&] {
      return service::RunRequest(
          obtained, release,
          service::Ladder<int>(service::ServiceKind::IO, "GetIOSetting", "op", -1),
          [&](IO::IAPIServiceIO&) {
            if (what == Call::FailsOnARung)
              throw CommunicationFailure();
            if (what == Call::FailsWithTimeout)
              throw TimeoutFailure();
            // Differs from the ladder's failure value -1, so a result and a failure cannot be
            // confused.
            return 7;
          });
    };
    // The request runs inside this check, so the release and record counts have to be read after
    // it.
    EXPECT_EQ(run(), what == Call::Answers ? 7 : -1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(log.Count(), what == Call::Answers ? 0u : 1u);
  }
}

// A graceful close that fails reaches the caller, also after a rung has
// logged the call's own failure; the channel is aborted.
TEST(RequestFrame, AFailingReleaseReachesTheCaller) {
  // With false only the close fails; with true the call times out first and the close fails
  // afterwards.
  for (const bool callFails : {false, true}) {
    SCOPED_TRACE(callFails);
    LogCapture log;
    const auto channel = std::make_shared<FakeChannel>(State::Opened, Close::CommunicationFails);
    const service::IOService obtained{std::make_shared<MockAPIServiceIO>(), channel};
    // The failing call throws a timeout but a communication failure is expected, so what reaches
    // the caller must come from the release and not from the call.
    EXPECT_THROW(service::RunRequest(
                     obtained, service::ReleaseCloseThenAbortIfFaulted,
                     service::Ladder<bool>(service::ServiceKind::IO, "GetIOSetting", "op", false),
                     [&](IO::IAPIServiceIO&) {
                       if (callFails)
                         throw TimeoutFailure();
                       return true;
                     }),
                 api::CommunicationException);
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(channel->aborts, 1);
    // The ladder logs the timeout of the call; the failure of the close adds no record, since it
    // is raised outside the ladder.
    EXPECT_EQ(log.Count(), callFails ? 1u : 0u);
  }
}

// The whole route for an IO request: the target carries the override flag and object, and the
// frame calls that object exactly once with a null channel to release.
TEST(RequestFrame, AnIORequestWithTheOverrideCallsTheObjectWithoutAChannel) {
  LogCapture log;
  auto io = std::make_shared<MockAPIServiceIO>();
  EXPECT_CALL(*io, SetNeedIOStatus(OptionalString("id"), true)).WillOnce(::testing::Return(true));
  const std::string address = "host";
  const service::IOTarget target{{true, io, nullptr}, address, 19001};
  EXPECT_TRUE(service::RunIORequest(
      target, service::Ladder<bool>(service::ServiceKind::IO, "SetNeedIOStatus", "op", false),
      [](IO::IAPIServiceIO& s) { return s.SetNeedIOStatus("id", true); }));
  EXPECT_EQ(log.Count(), 0u);
}

// An IPv6 address needs brackets, as its colons would otherwise run into the port: "::1" becomes
// "[::1]", while an address that already has brackets stays as it is.
TEST(ServiceAccess, EndpointsCarryTheServerAddressAndPort) {
  EXPECT_EQ(service::WeighingEndpoint("10.0.0.5", 19001), "net.tcp://10.0.0.5:19001/APIService");
  EXPECT_EQ(service::IOEndpoint("terminal", 4000), "net.tcp://terminal:4000/APIServiceIO");
  EXPECT_EQ(service::WeighingEndpoint("::1", 19001), "net.tcp://[::1]:19001/APIService");
  EXPECT_EQ(service::IOEndpoint("[fe80::1]", 19001), "net.tcp://[fe80::1]:19001/APIServiceIO");
  // A server address that is not a host alone forms no address.
  for (const char* bad : {"10.0.0.5/x", "10.0.0.5:19001", "net.tcp://10.0.0.5", "host\\x", ""})
    EXPECT_THROW(service::WeighingEndpoint(bad, 19001), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tessel::test
