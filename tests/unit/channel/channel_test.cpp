// The duplex session channel over a scripted stream with the plain-text message layer: the
// preamble, matching replies, faults without RelatesTo, framing faults, time-outs, close, abort,
// callbacks on workers and their back-pressure, and every failure of the stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "ChannelTestSupport.hpp"

namespace tessel::transport::channel::testing {
namespace {

using test::Script;

using test::ManualClock;

// Ties a script, a scripted server and a channel together for one test. Members are built in
// declaration order, so the script exists before the server hooks into it, and the channel is made
// last in the constructor body. The channel does not connect here, so a test can still change the
// server's answers or queue records before the first call.
struct Fixture {
  std::shared_ptr<Script> script = Script::Make();
  // The script's write hook holds only a weak pointer to the server, so this member is what keeps
  // the server answering. Without it the client's records would go unseen and no request would get
  // a reply.
  std::shared_ptr<ScriptedServer> server = ScriptedServer::Make(script);
  // Atomic because the Faulted handler adds to it on a thread other than the one that reads it.
  std::atomic<int> faulted{0};
  std::shared_ptr<ManualClock> clock;  // the channel's, if it has one
  std::shared_ptr<DuplexSessionChannel> channel;

  // With no manual clock the time limits run in real time. With one, a limit is reached only when
  // the test advances the clock, so a test can check the millisecond before a time-out as well as
  // the time-out itself.
  explicit Fixture(std::chrono::milliseconds limit = 2000ms, ChannelHandlers handlers = {},
                   std::shared_ptr<ManualClock> manual = nullptr)
      : clock(std::move(manual)) {
    // Counts faults only when the caller brought no Faulted handler. A test that passes its own
    // has to keep its own count, since `faulted` then stays 0.
    if (!handlers.Faulted)
      handlers.Faulted = [this] { ++faulted; };
    channel = DuplexSessionChannel::Create(TestEndpoint(), TestSettings(script, limit, clock),
                                           std::move(handlers));
  }
  // The default handler holds `this`, so a copy would leave the handler counting into the
  // original.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  // The abort ends what is still running, then the handlers are detached, because they may point
  // into this fixture or into locals of the test. Both come before the members are destroyed.
  ~Fixture() {
    channel->Abort();
    channel->DetachHandlers();
  }
  // Polls in real time for at most 200 x 10 ms = 2 s. The final test is for equality, so two
  // faults where one was expected also give false; a fault that comes after the return is not
  // seen.
  bool WaitFaulted(int times = 1) {
    for (int i = 0; i < 200 && faulted.load() < times; ++i)
      std::this_thread::sleep_for(10ms);
    return faulted.load() == times;
  }
};

// The end of `call`. One that does not end (a hang) fails the test and is aborted, so that the
// test does not wait for ever.
template <class T>
T Await(std::future<T>& call, DuplexSessionChannel& channel) {
  // Real time, not the channel's clock: with a manual clock that nobody advances, a lost wake-up
  // would otherwise never end.
  if (call.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end";
    // The abort makes the blocked operation return with an error, which lets the get() below
    // finish.
    channel.Abort();
  }
  return call.get();
}

// A push carries neither an id nor a RelatesTo: Push(3) encodes as "a=urn:svc/DoPush3 f=0". With
// nothing to match it to a request, the channel hands it to the Callback handler.
TextMessage Push(int i) {
  return TextMessage::Named("urn:svc/DoPush" + std::to_string(i));
}

TEST(DuplexSessionChannel, OpensWithTheDuplexPreambleAndMatchesRepliesByRelatesTo) {
  Fixture f;
  EXPECT_EQ(f.channel->State(), ChannelState::Created);
  // The empty body writer is skipped by the text codec, so the message consists of its headers
  // alone.
  auto outcome = f.channel->Request(Action("urn:x/Op"), {});  // opens on first use
  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  EXPECT_EQ(f.channel->State(), ChannelState::Opened);
  EXPECT_EQ(outcome.reply.Headers().action, "urn:x/OpResponse");
  EXPECT_EQ(f.server->Via(), "net.tcp://127.0.0.1:19001/APIService");
  EXPECT_EQ(f.server->Encoding(), 0x08);
  const auto written = f.script->Written();
  // Both strings are built with an explicit length of 6, since the bytes include zeros at which a
  // plain C string would end.
  const std::string start(reinterpret_cast<const char*>(written.data()), 6);
  EXPECT_EQ(start, std::string("\x00\x01\x00\x01\x02\x02", 6));  // version 1.0, duplex, via
  const auto requests = f.server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].messageId.has_value());
  // Echo copies the request's id into the reply's RelatesTo, so equality here shows that the id on
  // the wire is the one the reply was matched by.
  EXPECT_EQ(*requests[0].messageId, *outcome.reply.Headers().relatesTo);
}

TEST(DuplexSessionChannel, ConcurrentRequestsGetTheirOwnRepliesAnsweredInReverse) {
  Fixture f;
  std::mutex m;
  std::vector<TextMessage> held;
  // The server calls this function while it holds its own mutex, so an answer must not call back
  // into the server, for example through Requests(). Replies are queued on the script after that
  // mutex is released.
  f.server->SetAnswer([&](const TextMessage& r) -> Records {
    std::lock_guard lock(m);
    // Arrival order decides who is held[0], and either thread may win. The first request gets no
    // answer at once; the second one releases both replies, the later request's first. Matching by
    // arrival order would therefore swap the two results.
    held.push_back(r);
    if (held.size() < 2)
      return {};
    // Both arrived: answer the second first.
    return {Envelope(TextMessage::Reply(held[1].action + "Response", held[1].messageId)),
            Envelope(TextMessage::Reply(held[0].action + "Response", held[0].messageId))};
  });
  // Opening first leaves the two threads to race only on their requests, not on the open.
  ASSERT_FALSE(f.channel->Open());
  auto a = std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:A"), {}); });
  auto b = std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:B"), {}); });
  EXPECT_EQ(a.get().reply.Headers().action, "urn:AResponse");
  EXPECT_EQ(b.get().reply.Headers().action, "urn:BResponse");
}

TEST(DuplexSessionChannel, DropsAReplyThatMatchesNothingAndStaysOpen) {
  // Declared before the fixture and so destroyed after it: the sink is still in place while the
  // channel shuts down.
  DebugCapture debug;
  Fixture f;
  f.server->SetAnswer([](const TextMessage& r) {
    // IdFrom fills only the bytes it has digits for, so "00ff" gives 00, ff and then zeros, an id
    // that no request here uses. The stray goes ahead of the real reply, so it has been dealt with
    // by the time the request returns and its debug message can be counted.
    return Records{Envelope(TextMessage::Reply("urn:Stray", IdFrom("00ff"))),
                   Envelope(TextMessage::Reply(r.action + "Response", r.messageId))};
  });
  const auto outcome = f.channel->Request(Action("urn:Op"), {});
  ASSERT_FALSE(outcome.error) << outcome.error.Message();
  EXPECT_EQ(outcome.reply.Headers().action, "urn:OpResponse");
  EXPECT_EQ(f.channel->State(), ChannelState::Opened);
  const auto messages = debug.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("urn:Stray"), std::string::npos);
  EXPECT_EQ(f.faulted.load(), 0);
}

TEST(DuplexSessionChannel, GivesAFaultWithoutRelatesToTheRequestWhoseActionBeginsIt) {
  Fixture f;
  std::mutex m;
  int seen = 0;
  f.server->SetAnswer([&](const TextMessage&) -> Records {
    std::lock_guard lock(m);
    // Nothing is answered until both requests are outstanding; with only one waiting there would
    // be no choice to make between them.
    if (++seen < 2)
      return {};
    // Both waiting actions are a beginning of this one: "urn:svc/Switch" and the longer
    // "urn:svc/SwitchUnit". The longer has to win. If the shorter took it, the second fault,
    // "urn:svc/Switch", would not begin with "urn:svc/SwitchUnit" and that request would be left
    // without an answer.
    const auto fault = TextMessage::Fault("urn:svc/SwitchUnitUnitIsNotSupportExceptionFaultFault");
    // The request's own action, as internal errors have it.
    const auto internal = TextMessage::Fault("urn:svc/Switch");
    return {Envelope(fault), Envelope(internal)};
  });
  ASSERT_FALSE(f.channel->Open());
  auto unit = std::async(std::launch::async,
                         [&] { return f.channel->Request(Action("urn:svc/SwitchUnit"), {}); });
  auto sw = std::async(std::launch::async,
                       [&] { return f.channel->Request(Action("urn:svc/Switch"), {}); });
  const auto u = unit.get();
  const auto s = sw.get();
  // A fault message is a reply like others as far as the transport goes: `error` stays empty and
  // `isFault` tells the caller.
  ASSERT_FALSE(u.error);
  ASSERT_FALSE(s.error);
  EXPECT_TRUE(u.reply.isFault);
  EXPECT_EQ(u.reply.Headers().action, "urn:svc/SwitchUnitUnitIsNotSupportExceptionFaultFault");
  EXPECT_EQ(s.reply.Headers().action, "urn:svc/Switch");
}

TEST(DuplexSessionChannel, AFramingFaultRecordFailsTheOpenNamingTheFault) {
  auto script = Script::Make();
  // No ack is queued, so the fault record below is the first thing the client reads after its
  // preamble.
  auto server = ScriptedServer::Make(script, false);
  const std::string fault =
      "http://schemas.microsoft.com/ws/2006/05/framing/faults/EndpointNotFound";
  script->Inbound(FaultRecord(fault), 1);
  std::atomic<int> faulted{0};
  auto channel = DuplexSessionChannel::Create(TestEndpoint(), TestSettings(script),
                                              {nullptr, [&] { ++faulted; }});
  const auto error = channel->Open();
  EXPECT_EQ(error.code, WireErrc::FramingFault);
  EXPECT_NE(error.Message().find(fault), std::string::npos);
  EXPECT_EQ(channel->State(), ChannelState::Faulted);
  // A later call learns that the channel is faulted, and why.
  const auto later = channel->Request(Action("urn:Op"), {});
  // The open itself reports FramingFault, but later calls get ChannelFaulted, with the first cause
  // kept in the text. A faulted channel is not opened again by a request.
  EXPECT_EQ(later.error.code, WireErrc::ChannelFaulted);
  EXPECT_NE(later.error.Message().find("EndpointNotFound"), std::string::npos);
  // WaitFor serves here as a timed wait on any condition; the handler runs on another thread and
  // may come after Open has returned.
  EXPECT_TRUE(script->WaitFor(2s, [&](Script&) { return faulted.load() == 1; }));
  // Aborting a faulted channel still moves it to Closed, so the first call reports true and the
  // second, with nothing left to end, false.
  EXPECT_TRUE(channel->Abort());
  EXPECT_FALSE(channel->Abort());
  EXPECT_EQ(channel->State(), ChannelState::Closed);
  // The handler refers to the local `faulted`. Detaching comes before the last check, which shows
  // that the abort raised no second fault.
  channel->DetachHandlers();
  EXPECT_EQ(faulted.load(), 1);
}

// Each row: how the exchange fails, and the code the waiting call sees.
struct FailureCase {
  // Becomes the suffix of the generated test's name, so it has to be unique among the rows and
  // made of characters valid in an identifier.
  const char* name;
  // Runs after the fixture has queued the preamble ack and before the request, so it can change
  // the answers or make a stream operation fail.
  std::function<void(Script&, ScriptedServer&)> arrange;
  WireErrc expected;
  // Set only for the row in which nothing else would end the call; there the test itself moves the
  // clock to the limit.
  bool byTimeOut = false;  // the call ends at the send time-out
};

class ChannelFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ChannelFailure, EndsTheCallWithItsCauseAndFaultsOnce) {
  // The channel's clock stands still unless the row waits for the send time-out: the other
  // rows end by their cause alone, the time-out row at its time limit and not a step before.
  constexpr auto kLimit = 300ms;
  // The same 300 ms is used for each of the three time limits, and the manual clock keeps them
  // from passing on their own.
  Fixture f(kLimit, {}, ManualClock::Make());
  GetParam().arrange(*f.script, *f.server);
  auto call =
      std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:Op"), {}); });
  if (GetParam().byTimeOut) {
    // The clock may move only once the request has reached the server. An earlier advance could
    // run out during the open, which is a different time-out.
    EXPECT_TRUE(f.script->WaitFor(5s, [&](Script&) { return f.server->Requests().size() == 1; }));
    // 299 ms must leave the call waiting and the one further millisecond ends it, which pins the
    // limit at exactly 300 ms.
    f.clock->Advance(kLimit - 1ms);
    EXPECT_FALSE(Ended(call));
    f.clock->Advance(1ms);
  }
  const auto outcome = Await(call, *f.channel);
  EXPECT_EQ(outcome.error.code, GetParam().expected) << outcome.error.Message();
  EXPECT_EQ(f.channel->State(), ChannelState::Faulted);
  // Exactly one Faulted, whatever mixture of failed read, failed write and time-out the row sets
  // off.
  EXPECT_TRUE(f.WaitFaulted(1));
  EXPECT_TRUE(f.script->WaitFor(2s, [](Script& s) { return s.Closed(); }));
}

// The server still records the request before it asks for an answer, so tests can wait on
// Requests() even though nothing goes back.
const auto NoAnswer = [](const TextMessage&) { return Records{}; };

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelFailure,
    ::testing::Values(
        FailureCase{"ConnectRefused", [](Script& s, ScriptedServer&) { s.RefuseConnect(); },
                    WireErrc::ConnectionRefused},
        FailureCase{"ConnectUnreachable",
                    [](Script& s, ScriptedServer&) { s.RefuseConnect(StreamError(EHOSTUNREACH)); },
                    WireErrc::ConnectionFailed},
        FailureCase{"NoReply", [](Script&, ScriptedServer& srv) { srv.SetAnswer(NoAnswer); },
                    WireErrc::TimedOut, true},
        FailureCase{"ServerClosesDuringTheCall",
                    [](Script& s, ScriptedServer& srv) {
                      // Silence keeps the request outstanding, so the end of the stream meets a
                      // waiting call and not an idle session.
                      srv.SetAnswer(NoAnswer);
                      // The preamble is the client's first write and the request its second, so
                      // the stream ends just after the request has gone out.
                      s.InboundEnd(2);
                    },
                    WireErrc::ConnectionClosed},
        FailureCase{"ServerResetsDuringTheCall",
                    [](Script& s, ScriptedServer& srv) {
                      srv.SetAnswer(NoAnswer);
                      // Operations count from 0: connect 0, preamble write 1, ack read 2, request
                      // write 3, and 4 is the read that waits for the reply.
                      s.FailAt(4);  // connect, preamble write, read (ack), request write, read
                    },
                    WireErrc::ConnectionClosed},
        FailureCase{"ServerEndsTheSession",
                    [](Script&, ScriptedServer& srv) {
                      // The server's end record arrives while a request is unanswered. The
                      // connection is still up, yet no reply can follow, so the call ends as if it
                      // had closed.
                      srv.SetAnswer([](const TextMessage&) { return Records{EndRecord()}; });
                    },
                    WireErrc::ConnectionClosed},
        FailureCase{"MalformedReply",
                    [](Script&, ScriptedServer& srv) {
                      // The framing is valid but the payload does not start with "a=", so the text
                      // codec refuses it and returns MalformedXml. A message that does not decode
                      // costs the whole session, not just one call.
                      srv.SetAnswer([](const TextMessage&) { return Records{Envelope("<bad")}; });
                    },
                    WireErrc::MalformedXml},
        FailureCase{"UnknownFramingRecord",
                    [](Script&, ScriptedServer& srv) {
                      srv.SetAnswer([](const TextMessage&) {
                        // A single byte that is not a record type the decoder accepts at this
                        // point; it fails without waiting for a size or a payload.
                        return Records{std::vector<std::byte>{std::byte{0x0D}}};
                      });
                    },
                    WireErrc::UnknownRecord},
        FailureCase{"FaultRecordAfterOpen",
                    [](Script&, ScriptedServer& srv) {
                      srv.SetAnswer([](const TextMessage&) {
                        // The same kind of record that can refuse an open, here as the answer to a
                        // request: it reaches the waiting call as its error.
                        return Records{FaultRecord("urn:fault/MaxMessageSizeExceededFault")};
                      });
                    },
                    WireErrc::FramingFault}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DuplexSessionChannel, NoPreambleAckFailsAtTheOpenTimeout) {
  auto script = Script::Make();
  auto server = ScriptedServer::Make(script, false);
  auto clock = ManualClock::Make();
  auto settings = TestSettings(script, 2000ms, clock);
  // Only the open limit is lowered; the others stay at 2000 ms. A time-out at 100 ms can therefore
  // come from no other limit.
  settings.Time.OpenTimeout = 100ms;
  auto channel = DuplexSessionChannel::Create(TestEndpoint(), settings, {});
  auto open = std::async(std::launch::async, [&] { return channel->Open(); });
  // The clock is held back until the preamble is out, so the open is known to be under way and
  // waiting for its answer when time starts to pass.
  EXPECT_TRUE(script->WaitFor(5s, [](Script& s) { return s.Writes() >= 1; }));  // the preamble
  clock->Advance(99ms);
  EXPECT_FALSE(Ended(open));
  clock->Advance(1ms);
  const auto error = Await(open, *channel);
  EXPECT_EQ(error.code, WireErrc::TimedOut);
  EXPECT_NE(error.Message().find("opening the channel"), std::string::npos) << error.Message();
  channel->Abort();
}

// A sized envelope's record type and size field: 0x06 and the size as a MultiByteInt31.
std::vector<std::byte> SizePrefix(std::uint32_t size) {
  // The size goes out seven bits per byte, low bits first, with the top bit set on each byte but
  // the last. So 100 gives 06 64, 2048 gives 06 80 10, and 2147483647 needs five size bytes: ff ff
  // ff ff 07.
  std::vector<std::byte> out{std::byte{0x06}};
  AppendMultiByteInt31(out, size);
  return out;
}

TEST(DuplexSessionChannel, ASizeFieldOverTheMessageLimitFaultsBeforeAnythingIsAllocated) {
  struct Case {
    // The limit set on the channel and the size the record's header claims. In both rows the claim
    // is above the limit: 2048 against 1024, and 2147483647 against the default.
    std::size_t limit;
    std::uint32_t claimed;
  };
  // A set limit, and the default against the largest size the field can hold.
  for (const Case c : {Case{1024, 2048}, Case{kDefaultMaxReceivedMessageSize, 2147483647}}) {
    auto script = Script::Make();
    auto server = ScriptedServer::Make(script);
    server->SetAnswer([&](const TextMessage&) {
      // The header claims far more than is ever sent. A channel that waited for the full payload
      // would hang here, as the clock never moves, and Await would report it.
      auto record = SizePrefix(c.claimed);
      record.resize(record.size() + 10, std::byte{0x41});  // of which only 10 bytes follow
      return Records{record};
    });
    // The clock stands still: the call ends by the limit, never by a time-out.
    auto settings = TestSettings(script, 2000ms, ManualClock::Make());
    settings.MaxReceivedMessageSize = c.limit;
    auto channel = DuplexSessionChannel::Create(TestEndpoint(), settings, {});
    auto call =
        std::async(std::launch::async, [&] { return channel->Request(Action("urn:Op"), {}); });
    const auto outcome = Await(call, *channel);
    EXPECT_EQ(outcome.error.code, WireErrc::EnvelopeTooLarge) << outcome.error.Message();
    // The text names the configured limit and not the claimed size: the first row looks for
    // "larger than the limit of 1024", though the record claimed 2048.
    EXPECT_NE(outcome.error.Message().find("larger than the limit of " + std::to_string(c.limit)),
              std::string::npos)
        << outcome.error.Message();
    channel->Abort();
  }
}

TEST(DuplexSessionChannel, NothingArrivingWithinTheReceiveTimeoutFaultsTheSession) {
  struct Case {
    // Shown by SCOPED_TRACE when a check fails, as the rows share one test body.
    const char* name;
    std::vector<std::byte> inbound;  // after the preamble ack
    // Whether a request is outstanding when time runs out; the session has to fault either way,
    // and the call, if there is one, has to end with it.
    bool callWaiting;
  };
  // The header 06 64 promises 100 payload bytes and 10 arrive, so the decoder is left in the
  // middle of a frame.
  auto stalled = SizePrefix(100);
  stalled.resize(stalled.size() + 10, std::byte{0x41});
  auto huge = SizePrefix(2147483647);
  huge.resize(huge.size() + 10, std::byte{0x41});
  const Case cases[] = {
      {"silence", {}, false},
      {"silence while a call waits", {}, true},
      {"a frame that stalls", stalled, false},
      {"a size field of 2^31-1 and 10 bytes", huge, false},
  };
  constexpr auto kReceive = 200ms;  // well within the send time-out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2000ms, {}, ManualClock::Make());
    auto settings = TestSettings(f.script, 2000ms, f.clock);
    settings.Time.ReceiveTimeout = kReceive;
    // Raised to the largest message size so that the frame claiming 2147483647 bytes is not
    // refused as too large. It has to get past the size check and then stall.
    settings.MaxReceivedMessageSize = kMaxMessageSize;
    settings.MaxBufferSize = kMaxMessageSize;
    // Replaces the fixture's own channel, which was never opened, because settings are fixed when
    // a channel is created. The new one needs its own Faulted handler to keep f.faulted counting.
    f.channel =
        DuplexSessionChannel::Create(TestEndpoint(), settings, {nullptr, [&f] { ++f.faulted; }});
    f.server->SetAnswer(NoAnswer);
    if (!c.inbound.empty())
      f.script->Inbound(c.inbound, 1);
    ASSERT_FALSE(f.channel->Open());  // the receive time-out runs from the preamble's answer
    std::future<ReplyOutcome> call;
    if (c.callWaiting) {
      call =
          std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:Op"), {}); });
      // Without this wait the clock could pass the receive limit before the request was on its
      // way, and the row would not test a waiting call.
      EXPECT_TRUE(f.script->WaitFor(5s, [&](Script&) { return f.server->Requests().size() == 1; }));
    }
    // The frame's bytes are in before the clock moves (the channel handles a read before it
    // looks at its deadlines again).
    EXPECT_TRUE(f.script->WaitFor(
        5s, [&](Script& s) { return s.BytesRead() == AckRecord().size() + c.inbound.size(); }));
    // Measured from the last bytes that arrived: still open after 199 ms, faulted at 200 ms.
    f.clock->Advance(kReceive - 1ms);
    EXPECT_EQ(f.channel->State(), ChannelState::Opened);
    if (call.valid()) {
      EXPECT_FALSE(Ended(call));
    }
    f.clock->Advance(1ms);
    EXPECT_EQ(f.channel->State(), ChannelState::Faulted);
    if (call.valid()) {
      const auto outcome = Await(call, *f.channel);
      // The call that was waiting gets the cause itself, TimedOut. A call made afterwards gets
      // ChannelFaulted with that cause in its text.
      EXPECT_EQ(outcome.error.code, WireErrc::TimedOut) << outcome.error.Message();
      EXPECT_NE(outcome.error.Message().find("receive time-out"), std::string::npos);
    }
    ASSERT_TRUE(f.WaitFaulted(1));
    const auto later = f.channel->Request(Action("urn:Op"), {});
    EXPECT_EQ(later.error.code, WireErrc::ChannelFaulted);
    EXPECT_NE(later.error.Message().find("receive time-out"), std::string::npos)
        << later.error.Message();
    // Compares two truths: the text speaks of a stalled frame exactly when the row sent part of
    // one. Plain silence must not be reported as a stall.
    EXPECT_EQ(later.error.Message().find("a frame began and stalled") != std::string::npos,
              !c.inbound.empty())
        << later.error.Message();
    EXPECT_TRUE(f.script->WaitFor(2s, [](Script& s) { return s.Closed(); }));
  }
}

TEST(TcpStream, KeepAliveSetsTheSocketsProbes) {
  // Socket options can be set and read without a connection, so no peer is needed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const auto option = [fd](int level, int name) {
    // If getsockopt wrote nothing, -1 would remain and match none of the values expected below.
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  // Three different numbers, so that an idle time, interval or count set in the wrong place shows
  // up when read back. A false result means no error.
  EXPECT_FALSE(ApplyKeepAlive(fd, {true, 7s, 3s, 5}));
  // Only non-zero is asked for, since a socket flag that is on need not read back as 1.
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_FALSE(ApplyKeepAlive(fd, {false, 7s, 3s, 5}));
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(fd);
}

TEST(DuplexSessionChannel, MessagesArrivingWithinTheReceiveTimeoutKeepTheSessionOpen) {
  constexpr auto kReceive = 800ms;
  std::atomic<int> delivered{0};
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) { ++delivered; };
  Fixture f(2000ms, {}, ManualClock::Make());
  auto settings = TestSettings(f.script, 2000ms, f.clock);
  settings.Time.ReceiveTimeout = kReceive;
  // The fixture's channel is replaced to get the shorter receive limit. Its successor gets
  // handlers without Faulted, so f.faulted does not count for it and the checks go by State().
  f.channel = DuplexSessionChannel::Create(TestEndpoint(), settings, handlers);
  ASSERT_FALSE(f.channel->Open());
  for (int i = 0; i < 20; ++i) {  // 14 s of pushes, one every 700 ms
    // Each step stays below the 800 ms limit, but two steps together, 1400 ms, exceed it. The
    // session lives on only if each push starts the wait afresh.
    f.clock->Advance(700ms);
    f.script->Inbound(Envelope(Push(i)));
    // The push has to be read before the clock moves again; otherwise two steps could add up with
    // no record seen between them.
    ASSERT_TRUE(f.script->WaitFor(5s, [&](Script&) { return delivered.load() == i + 1; }));
  }
  EXPECT_EQ(f.channel->State(), ChannelState::Opened);
  EXPECT_FALSE(f.channel->Request(Action("urn:Op"), {}).error);
  // From the last record (the reply) on, silence faults the session at the time-out.
  f.clock->Advance(kReceive - 1ms);
  EXPECT_EQ(f.channel->State(), ChannelState::Opened);
  f.clock->Advance(1ms);
  EXPECT_EQ(f.channel->State(), ChannelState::Faulted);
}

TEST(DuplexSessionChannel, EveryFailingStreamOperationEndsTheExchangeCleanly) {
  // Operation n of the stream fails; the exchange open-call-close either completes (n is past
  // the last operation) or ends in an error, never in a hang.
  for (std::size_t n = 0;; ++n) {
    // A fresh fixture for each n, because a failed operation leaves its channel unusable. The
    // limits run in real time here, so an operation whose failure is not noticed ends after 500
    // ms.
    Fixture f(500ms);
    f.script->FailAt(n);
    const auto outcome = f.channel->Request(Action("urn:Op"), {});
    // Called even after a failed request: closing a faulted channel has to return as well.
    const auto closed = f.channel->Close();
    if (!outcome.error && !closed.error) {
      // A complete exchange takes at least connect, preamble write, ack read and request write,
      // operations 0 to 3. Success with n at 3 or below would mean that the failure had been
      // swallowed.
      EXPECT_GT(n, 3u);
      break;
    }
    EXPECT_TRUE(outcome.error || closed.error);
    // Ends the loop if the exchange never completes; nothing else bounds n.
    ASSERT_LT(n, 20u) << "the exchange should complete once no operation fails";
  }
}

TEST(DuplexSessionChannel, WorksWhenEveryReadReturnsOneByte) {
  Fixture f;
  // Each record is now spread over many reads, its size field included, so the decoder has to
  // carry its state from one read to the next.
  f.script->SetReadSize(1);
  for (int i = 0; i < 3; ++i) {
    const auto outcome = f.channel->Request(Action("urn:Op" + std::to_string(i)), {});
    ASSERT_FALSE(outcome.error) << outcome.error.Message();
    EXPECT_EQ(outcome.reply.Headers().action, "urn:Op" + std::to_string(i) + "Response");
  }
  EXPECT_FALSE(f.channel->Close().error);
}

TEST(DuplexSessionChannel, RequestsGoOutWholeOrInPiecesFromTheSendingThreads) {
  // What the socket takes at once goes out on the caller's thread, the rest through the strand;
  // concurrent requests stay whole and in order either way.
  for (const std::size_t direct : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE("direct write size " + std::to_string(direct));
    Fixture f;
    // With 0 nothing is taken at once, with 5 each record is cut after its first bytes, and with 1
    // MiB a whole record goes out on the caller's thread.
    f.script->SetTryWriteSize(direct);
    std::vector<std::future<ReplyOutcome>> calls;
    for (int i = 0; i < 8; ++i) {
      // `i` is captured by value, since the loop goes on changing it while the threads start.
      calls.push_back(std::async(std::launch::async, [&f, i] {
        return f.channel->Request(Action("urn:Op" + std::to_string(i)), {});
      }));
    }
    for (int i = 0; i < 8; ++i) {
      const auto outcome = calls[static_cast<std::size_t>(i)].get();
      ASSERT_FALSE(outcome.error) << outcome.error.Message();
      EXPECT_EQ(outcome.reply.Headers().action, "urn:Op" + std::to_string(i) + "Response");
    }
    // The server decodes one continuous stream, so bytes of one request landing inside another
    // would break the framing and the count would not reach 8.
    EXPECT_EQ(f.server->Requests().size(), 8u);
    EXPECT_FALSE(f.channel->Close().error);
  }
}

TEST(DuplexSessionChannel, GracefulCloseExchangesEndRecords) {
  Fixture f;
  ASSERT_FALSE(f.channel->Request(Action("urn:Op"), {}).error);
  const auto closed = f.channel->Close();
  EXPECT_FALSE(closed.error) << closed.error.Message();
  EXPECT_TRUE(closed.closedByThisCall);
  EXPECT_TRUE(f.server->SawEnd());
  EXPECT_EQ(f.channel->State(), ChannelState::Closed);
  EXPECT_TRUE(f.script->WaitFor(2s, [](Script& s) { return s.Closed(); }));
  // The outcome tells who closed the channel, not whether it is closed: a repeated Close has no
  // error but reports false.
  EXPECT_FALSE(f.channel->Close().closedByThisCall);  // closing again does nothing
  // Closed is final. A request opens a channel that was only created, but not one that has been
  // closed.
  EXPECT_EQ(f.channel->Request(Action("urn:Op"), {}).error.code, WireErrc::ChannelClosed);
  EXPECT_FALSE(f.channel->Abort());
  EXPECT_EQ(f.faulted.load(), 0);
}

TEST(DuplexSessionChannel, CloseCountsTheServerClosingTheConnectionAsItsAnswer) {
  Fixture f;
  // The server now stays silent on the end record, so only the connection's end is left to
  // complete the close.
  f.server->SetAnswerEnd(false);
  ASSERT_FALSE(f.channel->Open());
  // The writes are the preamble and then the end record; no request is sent in between, so the
  // second write is the end.
  f.script->InboundEnd(2);  // after the end record
  EXPECT_FALSE(f.channel->Close().error);
  EXPECT_EQ(f.channel->State(), ChannelState::Closed);
}

TEST(DuplexSessionChannel, CloseWithoutTheServersEndTimesOutAndFaults) {
  constexpr auto kLimit = 200ms;
  Fixture f(kLimit, {}, ManualClock::Make());
  f.server->SetAnswerEnd(false);  // as Mono's own TCP host does
  ASSERT_FALSE(f.channel->Open());
  auto close = std::async(std::launch::async, [&] { return f.channel->Close(); });
  // The clock starts only after the end record has reached the server, so that the time-out
  // measured is the wait for the server's end.
  EXPECT_TRUE(f.script->WaitFor(5s, [&](Script&) { return f.server->SawEnd(); }));
  f.clock->Advance(kLimit - 1ms);
  EXPECT_FALSE(Ended(close));
  // Closing lasts as long as the answer is missing. It turns into Faulted and not Closed, because
  // the session was never ended by both sides.
  EXPECT_EQ(f.channel->State(), ChannelState::Closing);
  f.clock->Advance(1ms);
  const auto closed = Await(close, *f.channel);
  EXPECT_EQ(closed.error.code, WireErrc::TimedOut);
  EXPECT_NE(closed.error.Message().find("closing the channel"), std::string::npos)
      << closed.error.Message();
  EXPECT_EQ(f.channel->State(), ChannelState::Faulted);
  EXPECT_TRUE(f.WaitFaulted(1));
}

TEST(DuplexSessionChannel, CloseWaitsForTheOutstandingRequestThenSendsTheEnd) {
  Fixture f;
  // Carries the request out of the server's answer function to the test. It can be set only once,
  // so this server can take a single request.
  std::promise<TextMessage> seen;
  f.server->SetAnswer([&](const TextMessage& r) {
    seen.set_value(r);
    return Records{};
  });
  ASSERT_FALSE(f.channel->Open());
  auto call =
      std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:Op"), {}); });
  // Blocks until the server has decoded the request, so Close below certainly meets an outstanding
  // call.
  const TextMessage request = seen.get_future().get();
  auto close = std::async(std::launch::async, [&] { return f.channel->Close(); });
  // Gives an end record sent too early the time to show itself; its absence afterwards means that
  // Close is waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.server->SawEnd());
  // The reply is made by hand with the saved id. It completes the call, and only that lets Close
  // send its end record.
  f.script->Inbound(Envelope(TextMessage::Reply("urn:OpResponse", request.messageId)));
  EXPECT_FALSE(call.get().error);
  EXPECT_FALSE(close.get().error);
  EXPECT_TRUE(f.server->SawEnd());
}

TEST(DuplexSessionChannel, AbortWakesAWaitingCallAndNeverFails) {
  Fixture f;
  f.server->SetAnswer(NoAnswer);
  ASSERT_FALSE(f.channel->Open());
  auto call =
      std::async(std::launch::async, [&] { return f.channel->Request(Action("urn:Op"), {}); });
  // The second write is the request, after the preamble, so the abort finds a call that is waiting
  // for its reply.
  ASSERT_TRUE(f.script->WaitFor(2s, [](Script& s) { return s.Writes() >= 2; }));
  EXPECT_TRUE(f.channel->Abort());
  EXPECT_EQ(call.get().error.code, WireErrc::ChannelAborted);
  EXPECT_EQ(f.channel->State(), ChannelState::Closed);
  EXPECT_TRUE(f.script->WaitFor(2s, [](Script& s) { return s.Closed(); }));
  // An abort is a chosen end and not a failure: the call gets ChannelAborted, but Faulted is not
  // raised.
  EXPECT_EQ(f.faulted.load(), 0);
}

TEST(DuplexSessionChannel, AnEncodingFailureFailsOnlyThatRequest) {
  Fixture f;
  const auto outcome = f.channel->Request(Action("urn:Op"), [](binxml::Writer&) {
    // The text codec runs the body writer before it builds any bytes, so the exception leaves
    // nothing half written on the stream. That is why the session can stay open.
    throw WireError(WireErrc::InvalidUtf8, "bad string");
  });
  EXPECT_EQ(outcome.error.code, WireErrc::InvalidUtf8);
  EXPECT_EQ(f.channel->State(), ChannelState::Opened);
  EXPECT_FALSE(f.channel->Request(Action("urn:Op"), {}).error);
}

TEST(DuplexSessionChannel, ACreatedChannelClosesWithoutConnecting) {
  auto script = Script::Make();
  auto channel = DuplexSessionChannel::Create(TestEndpoint(), TestSettings(script), {});
  const auto closed = channel->Close();
  EXPECT_FALSE(closed.error);
  EXPECT_TRUE(closed.closedByThisCall);
  // No write at all, not even a preamble: there is no session whose end would have to be
  // announced.
  EXPECT_EQ(script->Writes(), 0u);
  EXPECT_EQ(channel->Open().code, WireErrc::ChannelClosed);
}

// --- callbacks ------------------------------------------------------------------------------

TEST(DuplexSessionChannel, CallbacksOfOneChannelRunOneAtATimeInArrivalOrder) {
  // Pushes arrive in one piece and byte by byte; each is delivered once, on a worker, never
  // beside another of the same channel, in the order of the stream.
  for (const std::size_t readSize : {std::size_t{1} << 20, std::size_t{1}}) {
    constexpr int kPushes = 200;
    // How many callbacks of this channel are inside the handler at the moment; it should never go
    // above 1.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false}, offWorker{false};
    std::mutex m;
    std::vector<std::string> actions;
    ChannelHandlers handlers;
    handlers.Callback = [&](InboundMessage& message) {
      // fetch_add returns the value before the addition, so anything but 0 means that another
      // callback had not yet left.
      if (running.fetch_add(1) != 0)
        overlapped = true;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string_view(name) != "tessel-worker")
        offWorker = true;
      // True at sizes 0, 16, 32 and so on up to 192, so 13 of the 200 callbacks pause.
      if (actions.size() % 16 == 0)
        std::this_thread::sleep_for(1ms);  // let the reader get ahead
      {
        std::lock_guard lock(m);
        actions.emplace_back(message.Headers().action);
      }
      running.fetch_sub(1);
    };
    // Declared after the variables the handler refers to and so destroyed before them: the
    // fixture's abort and detach come while they still exist.
    Fixture f(2000ms, handlers);
    f.script->SetReadSize(readSize);
    std::vector<std::byte> flood;
    for (int i = 0; i < kPushes; ++i) {
      const auto e = Envelope(Push(i));
      flood.insert(flood.end(), e.begin(), e.end());
    }
    // Queued ahead of the open, so the pushes follow directly on the preamble's ack and may be
    // read together with it.
    f.script->Inbound(flood, 1);
    ASSERT_FALSE(f.channel->Open());
    ASSERT_TRUE(f.script->WaitFor(10s, [&](Script&) {
      std::lock_guard lock(m);
      return actions.size() == kPushes;
    }));
    std::this_thread::sleep_for(20ms);  // none comes twice
    std::lock_guard lock(m);
    ASSERT_EQ(actions.size(), std::size_t{kPushes});
    for (int i = 0; i < kPushes; ++i)
      ASSERT_EQ(actions[static_cast<std::size_t>(i)], Push(i).action) << "read size " << readSize;
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(offWorker.load());
  }
}

TEST(DuplexSessionChannel, CallbacksOfDifferentChannelsRunAtOnce) {
  // Each handler returns only when the other channel's runs too: a blocked handler holds up
  // its own channel only.
  std::latch bothRunning(2);
  std::atomic<int> delivered{0};
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) {
    // A thread passes the latch only when two have arrived. If one channel's handler held up the
    // other's, neither would get through and `delivered` would stay at 0.
    bothRunning.arrive_and_wait();
    ++delivered;
  };
  // Both channels get copies of the same handlers, which share one latch and one counter through
  // their references.
  Fixture a(2000ms, handlers), b(2000ms, handlers);
  a.script->Inbound(Envelope(Push(1)), 1);
  b.script->Inbound(Envelope(Push(2)), 1);
  ASSERT_FALSE(a.channel->Open());
  ASSERT_FALSE(b.channel->Open());
  EXPECT_TRUE(a.script->WaitFor(5s, [&](Script&) { return delivered.load() == 2; }));
}

TEST(DuplexSessionChannel, ACallbackBlockedInACallOnItsOwnChannelGetsItsReplyBeforeLaterPushes) {
  // The first push calls on its own channel; the pushes behind it wait, the reply does not.
  std::shared_ptr<DuplexSessionChannel> channel;
  std::mutex m;
  std::vector<std::string> seen;
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage& message) {
    {
      std::lock_guard lock(m);
      seen.emplace_back(message.Headers().action);
    }
    // Only Push(0) makes a nested call. Each such call brings three more pushes, so calling from
    // those too would never come to an end.
    if (message.Headers().action == Push(0).action) {
      const auto reply = channel->Request(Action("urn:Nested"), {});
      // The lock is not held during the call above, only around each change of `seen`, so the
      // test's own check can go on reading the list meanwhile.
      std::lock_guard lock(m);
      seen.emplace_back(reply.error ? "error" : reply.reply.Headers().action);
    }
  };
  auto script = Script::Make();
  auto server = ScriptedServer::Make(script);
  server->SetAnswer([](const TextMessage& r) {
    Records out;
    // The three pushes stand before the reply in the stream, so the reader has to go past them to
    // find it, with Push(0)'s callback still blocked.
    for (int i = 1; i < 4; ++i)  // pushes ahead of the reply in the stream
      out.push_back(Envelope(Push(i)));
    out.push_back(Envelope(TextMessage::Reply(r.action + "Response", r.messageId)));
    return out;
  });
  auto settings = TestSettings(script);
  // One callback is already the whole allowance, and that one is waiting for a reply. The reader
  // must not stop at the limit here.
  settings.MaxPendingCallbacks = 1;
  channel = DuplexSessionChannel::Create(TestEndpoint(), settings, handlers);
  script->Inbound(Envelope(Push(0)), 1);
  ASSERT_FALSE(channel->Open());
  ASSERT_TRUE(script->WaitFor(5s, [&](Script&) {
    std::lock_guard lock(m);
    // Five entries: Push(0), the nested reply, then the three pushes held back until Push(0)'s
    // callback has finished.
    return seen.size() == 5;
  }));
  {
    std::lock_guard lock(m);
    const std::vector<std::string> expected = {Push(0).action, "urn:NestedResponse", Push(1).action,
                                               Push(2).action, Push(3).action};
    EXPECT_EQ(seen, expected);
  }
  channel->Abort();
  channel.reset();
}

TEST(DuplexSessionChannel, ACallbackMayCallAndThenAbortItsOwnChannel) {
  std::shared_ptr<DuplexSessionChannel> channel;
  std::promise<ReplyOutcome> called;
  std::promise<bool> aborted;
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) {
    // The reply has to arrive while this callback still runs; the abort then ends the channel from
    // inside its own handler.
    called.set_value(channel->Request(Action("urn:FromCallback"), {}));
    aborted.set_value(channel->Abort());
  };
  Fixture f(2000ms, handlers);
  // Set before the push is queued and the channel opened, since the callback uses this variable as
  // soon as it runs.
  channel = f.channel;
  f.script->Inbound(Envelope(Push(1)), 1);
  f.channel->Open();  // the callback may already have ended the channel when this returns
  const auto reply = called.get_future().get();
  EXPECT_FALSE(reply.error) << reply.error.Message();
  EXPECT_EQ(reply.reply.Headers().action, "urn:FromCallbackResponse");
  // True means that this abort was the one that ended the channel, so nothing had closed or
  // faulted it before.
  EXPECT_TRUE(aborted.get_future().get());
  channel.reset();
}

TEST(DuplexSessionChannel, ACallbackMayCloseItsOwnChannel) {
  std::shared_ptr<DuplexSessionChannel> channel;
  std::promise<CloseOutcome> closed;
  ChannelHandlers handlers;
  // Close normally lets outstanding work finish, but it cannot wait for the callback it was called
  // from: that callback goes on only when Close returns.
  handlers.Callback = [&](InboundMessage&) { closed.set_value(channel->Close()); };
  Fixture f(2000ms, handlers);
  channel = f.channel;
  f.script->Inbound(Envelope(Push(1)), 1);
  f.channel->Open();  // the callback may already have ended the channel when this returns
  const auto outcome = closed.get_future().get();
  EXPECT_FALSE(outcome.error) << outcome.error.Message();
  EXPECT_TRUE(outcome.closedByThisCall);
  channel.reset();
}

// Callbacks that block until released, on a channel that holds at most three of them and reads
// 64 bytes at a time; the server is set up before the channel is made.
struct HeldCallbacks {
  std::atomic<bool> release{false};
  std::atomic<int> delivered{0};
  std::shared_ptr<Script> script = Script::Make();
  std::shared_ptr<ScriptedServer> server = ScriptedServer::Make(script);
  // Built by a lambda that uses `script`, so this member has to stay below it. Tests may still
  // adjust the settings before MakeChannel.
  ChannelSettings settings = [this] {
    auto s = TestSettings(script);
    s.MaxPendingCallbacks = 3;
    s.ReadBufferSize = 64;
    return s;
  }();

  // The handler refers to this object, so it has to outlive the channel's callbacks; the tests
  // declare it before the channel.
  std::shared_ptr<DuplexSessionChannel> MakeChannel() {
    ChannelHandlers handlers;
    handlers.Callback = [this](InboundMessage&) {
      while (!release.load())
        std::this_thread::sleep_for(1ms);
      // Counts callbacks that have finished, not those that have started, so it stays at 0 until
      // they are released.
      ++delivered;
    };
    return DuplexSessionChannel::Create(TestEndpoint(), settings, handlers);
  }
  // Releases the callbacks and waits until `count` have run.
  bool ReleaseAndWaitFor(int count) {
    // Stays set: later callbacks pass straight through, which lets the rest of a flood run off.
    release = true;
    return script->WaitFor(5s, [&](Script&) { return delivered.load() == count; });
  }
};

TEST(DuplexSessionChannel, AFloodOfPushesStopsTheReaderUntilCallbacksFinish) {
  constexpr int kPushes = 40;
  HeldCallbacks held;
  auto channel = held.MakeChannel();
  std::vector<std::byte> flood;
  for (int i = 0; i < kPushes; ++i) {
    const auto e = Envelope(Push(i));
    flood.insert(flood.end(), e.begin(), e.end());
  }
  held.script->Inbound(flood, 1);
  ASSERT_FALSE(channel->Open());
  // Real time for the reader to go as far as it can; without it a low byte count could simply mean
  // that it had not got there yet.
  std::this_thread::sleep_for(200ms);
  // Three callbacks held, and at most one read buffer beyond them.
  EXPECT_LE(held.script->BytesRead(),
            1 + 4 * Envelope(Push(10)).size() + held.settings.ReadBufferSize);
  // With numbers: Push(0) to Push(9) take 23 bytes each and the other thirty 24, so the flood is
  // 950 bytes. The bound above is 1 for the ack + 4 x 24 + 64 = 161, far short of that.
  EXPECT_LT(held.script->BytesRead(), flood.size());
  // Holding the reader back must only delay: all 40 pushes are delivered in the end.
  EXPECT_TRUE(held.ReleaseAndWaitFor(kPushes));
  channel->Abort();
}

TEST(DuplexSessionChannel, AWaitingCallGetsItsReplyThroughAFloodOfHeldCallbacks) {
  constexpr int kPushes = 40;
  HeldCallbacks held;
  held.server->SetAnswer([&](const TextMessage& r) {
    Records out;
    for (int i = 0; i < kPushes; ++i)  // the reply comes after a flood
      out.push_back(Envelope(Push(i)));
    out.push_back(Envelope(TextMessage::Reply(r.action + "Response", r.messageId)));
    return out;
  });
  auto channel = held.MakeChannel();
  // The callbacks are released only after this returns. If the limit of three still stopped the
  // reader while a call waits, the reply behind 40 pushes would never be read and the call would
  // time out.
  const auto outcome = channel->Request(Action("urn:Op"), {});
  EXPECT_FALSE(outcome.error) << outcome.error.Message();
  EXPECT_EQ(held.delivered.load(), 0);  // every callback still held
  EXPECT_TRUE(held.ReleaseAndWaitFor(kPushes));
  channel->Abort();
}

TEST(DuplexSessionChannel, PushesBehindTheLastReplyAreHeldToTheLimitAgain) {
  // While a call waits, only the byte bound holds the reader back; once its reply is in, the
  // callbacks behind it are held to the count again.
  constexpr int kBefore = 10, kPushes = 40;
  HeldCallbacks held;
  // Atomic because it is added to where the server handles the client's write and read by the
  // test's thread.
  std::atomic<std::size_t> upToReply{0};
  held.server->SetAnswer([&](const TextMessage& r) {
    Records out;
    for (int i = 0; i < kPushes; ++i) {
      if (i == kBefore) {
        // The reply goes in after ten pushes, and the loop then adds up all that stands before and
        // including it. Those bytes have to be read whatever the limit, so the later bound starts
        // from them.
        out.push_back(Envelope(TextMessage::Reply(r.action + "Response", r.messageId)));
        for (const auto& record : out)
          upToReply += record.size();
      }
      out.push_back(Envelope(Push(i)));
    }
    return out;
  });
  auto channel = held.MakeChannel();
  const auto outcome = channel->Request(Action("urn:Op"), {});
  EXPECT_FALSE(outcome.error) << outcome.error.Message();
  std::this_thread::sleep_for(200ms);
  // Of the 30 pushes behind the reply, 720 bytes, the bound leaves room for 4 x 24 + 64 = 160. A
  // reader that stayed unlimited after the reply would go well beyond it.
  EXPECT_LE(held.script->BytesRead(),
            1 + upToReply.load() + 4 * Envelope(Push(10)).size() + held.settings.ReadBufferSize);
  EXPECT_TRUE(held.ReleaseAndWaitFor(kPushes));
  channel->Abort();
}

TEST(DuplexSessionChannel, AReplyIsReadEvenWhileCallbacksBlockInCallsOnTheSameChannel) {
  // Every callback calls back on its own channel; with the pending-callback limit at 1 the
  // reader would stall behind them if a blocked callback kept its slot.
  std::shared_ptr<DuplexSessionChannel> channel;
  std::atomic<int> answered{0};
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) {
    // Counts only calls that got their reply, so one that ended in a time-out keeps the count
    // below 3.
    if (!channel->Request(Action("urn:Nested"), {}).error)
      ++answered;
  };
  auto script = Script::Make();
  auto server = ScriptedServer::Make(script);
  auto settings = TestSettings(script);
  settings.MaxPendingCallbacks = 1;
  channel = DuplexSessionChannel::Create(TestEndpoint(), settings, handlers);
  for (int i = 0; i < 3; ++i)
    script->Inbound(Envelope(Push(i)), 1);
  ASSERT_FALSE(channel->Open());
  EXPECT_TRUE(script->WaitFor(5s, [&](Script&) { return answered.load() == 3; }));
  channel->Abort();
  channel.reset();
}

TEST(DuplexSessionChannel, PushesAfterAnAbortAreNotDelivered) {
  std::atomic<int> delivered{0};
  std::atomic<bool> release{false};
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) {
    // Counted on entry, before the wait, so that the test can tell that a callback is running and
    // blocked.
    ++delivered;
    while (!release.load())
      std::this_thread::sleep_for(1ms);
  };
  auto script = Script::Make();
  auto server = ScriptedServer::Make(script);
  auto settings = TestSettings(script);
  // As many as there are pushes, so the limit does not keep the reader from taking in all eight
  // before the abort.
  settings.MaxPendingCallbacks = 8;
  auto channel = DuplexSessionChannel::Create(TestEndpoint(), settings, handlers);
  for (int i = 0; i < 8; ++i)
    script->Inbound(Envelope(Push(i)), 1);
  ASSERT_FALSE(channel->Open());
  ASSERT_TRUE(script->WaitFor(5s, [&](Script&) { return delivered.load() > 0; }));
  // Returns although a callback is still blocked. It cannot wait for that callback, which is
  // released only on the next line.
  channel->Abort();
  release = true;
  std::this_thread::sleep_for(100ms);
  // One callback runs at a time and the first was held until after the abort, so those still
  // queued behind it have to be dropped.
  EXPECT_LT(delivered.load(), 8);
}

TEST(DuplexSessionChannel, ACallbackThatThrowsIsLoggedAndTheChannelGoesOn) {
  DebugCapture debug;
  std::atomic<int> calls{0};
  ChannelHandlers handlers;
  handlers.Callback = [&](InboundMessage&) {
    ++calls;
    throw std::runtime_error("subscriber failed");
  };
  Fixture f(2000ms, handlers);
  f.script->Inbound(Envelope(Push(1)), 1);
  ASSERT_FALSE(f.channel->Open());
  // The exception is logged on a worker some time after the push arrives, so the test polls the
  // captured messages.
  ASSERT_TRUE(f.script->WaitFor(2s, [&](Script&) {
    for (const auto& m : debug.Messages())
      if (m.find("subscriber failed") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_FALSE(f.channel->Request(Action("urn:Op"), {}).error);
  // A callback that failed is not delivered a second time.
  EXPECT_EQ(calls.load(), 1);
}

TEST(DuplexSessionChannel, ACallbackThatDoesNotReadFaultsTheChannel) {
  std::atomic<int> faulted{0};
  ChannelHandlers handlers;
  // This exception type says that the message itself could not be read. Other than an ordinary
  // exception from a handler, which is logged and passed over, it ends the session.
  handlers.Callback = [&](InboundMessage&) { throw UnreadableCallback("no scaleNo"); };
  // The fixture keeps a handler it is given, so the count is in this local and not in f.faulted.
  handlers.Faulted = [&] { ++faulted; };
  Fixture f(2000ms, handlers);
  f.script->Inbound(Envelope(Push(1)), 1);
  // The push comes with the preamble's answer: its callback may have faulted the channel before
  // Open returns, in which case Open reports that fault.
  const auto opened = f.channel->Open();
  EXPECT_TRUE(!opened || opened.code == WireErrc::MalformedXml) << opened.Message();
  ASSERT_TRUE(f.script->WaitFor(2s, [&](Script&) { return faulted.load() == 1; }));
  EXPECT_EQ(f.channel->State(), ChannelState::Faulted);
  const auto later = f.channel->Request(Action("urn:Op"), {});
  EXPECT_TRUE(later.error);
}

TEST(DuplexSessionChannel, AFaultedHandlerMayDropItsOwnersLastReference) {
  // The owner's Faulted handler runs on a worker and may let the owner (and the channel) go.
  auto script = Script::Make();
  // The refused connection is a quick way to a fault: Open fails and the handler is called.
  script->RefuseConnect();
  std::promise<void> ran;
  // The handler needs the channel, which does not exist until the handlers have been passed in, so
  // both share this slot and it is filled afterwards. Until the handler empties it, channel and
  // handler keep each other alive.
  auto holder = std::make_shared<std::shared_ptr<DuplexSessionChannel>>();
  ChannelHandlers handlers;
  handlers.Faulted = [holder, &ran] {
    // Takes the reference out of the slot, which breaks that cycle; the handler can do this only
    // once.
    auto channel = std::move(*holder);
    channel->Abort();
    channel->DetachHandlers();  // from its own handler: must not wait for itself
    // May be the last reference, depending on whether the test has dropped its own yet, so the
    // channel can be destroyed on the very thread that runs its handler.
    channel.reset();
    ran.set_value();
  };
  *holder = DuplexSessionChannel::Create(TestEndpoint(), TestSettings(script), handlers);
  // A reference of the test's own, so that the object outlives the Open call even if the handler
  // has already emptied the slot.
  auto channel = *holder;
  EXPECT_EQ(channel->Open().code, WireErrc::ConnectionRefused);
  channel.reset();
  // A bounded wait: a handler that waited for itself in DetachHandlers would show up here as a
  // failure after 5 s.
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tessel::transport::channel::testing
