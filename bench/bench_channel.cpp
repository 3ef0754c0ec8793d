// The duplex session channel against a canned-reply server in this process: one call on a kept
// channel, one call on a fresh channel (connect, preamble, call, close) and callback delivery,
// each next to a raw socket exchange of the same bytes with the same server; and the threads
// and memory of 100 open duplex channels.
//
// The server runs on an io_context and thread of its own. It acknowledges the preamble, answers
// every request with a canned reply (its RelatesTo patched to the request's MessageID) and the
// end record with its own; a ShowSetupUI request first gets a burst of canned DoScaleZeroed
// callbacks, a SetNeedWeightData request a burst of weight pushes (DoWeighingDataReceived from
// the captured vectors, two scales each). The weight pushes use session strings: the first burst
// on a connection starts with the push that announces them, the others only refer to them. The
// other messages use no session strings.
//
// Microsoft's WCF client runs against the same server as an anchor (BM_Wcf*, see
// bench/wcf-anchor), where the check with that client is built.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.hpp"
#include "VectorEnvelopes.hpp"
#include "cost/Callgrind.hpp"
#include "tessel/client/APIServiceClient.hpp"
#include "tessel/client/ClientNotify.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Reader.hpp"
#include "transport/channel/Asio.hpp"
#include "transport/channel/Runtime.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/soap/Message.hpp"

namespace {

namespace api = ::Korvax::Tessel::APIClient;
namespace W = api::APIServiceReference;
using namespace tessel::transport;
using asio::ip::tcp;

constexpr int kFloodSize = 100;
constexpr int kWeightFlood = 200;
const std::string kClientID = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

// An envelope payload written by the message layer with a fresh session, as a canned answer;
// `relatesToAt` is the offset of its RelatesTo GUID (0 when it has none).
struct Canned {
  std::vector<std::byte> frame;
  std::size_t relatesToAt = 0;
};

Canned MakeCanned(const std::string& action, bool reply, const soap::BodyWriter& body) {
  binxml::WriterSession session(0);  // nothing goes into the session: the envelope stands alone
  constexpr binxml::GuidBytes kMark = {0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5,
                                       0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5};
  soap::MessageHeaders h;
  h.action = action;
  if (reply)
    h.relatesTo = kMark;
  else
    h.messageId = kMark;
  const auto payload = soap::EncodeMessage(session, h, body);
  Canned c;
  (void)framing::AppendSizedEnvelope(c.frame, payload);
  if (reply) {
    const auto* mark = reinterpret_cast<const std::byte*>(kMark.data());
    const auto it = std::search(c.frame.begin(), c.frame.end(), mark, mark + kMark.size());
    c.relatesToAt = static_cast<std::size_t>(it - c.frame.begin());
  }
  return c;
}

void ModeReplyBody(binxml::Writer& w) {
  w.StartElement("", "GetScaleWeighingModeResponse");
  w.WriteXmlnsAttribute("", "http://tempuri.org/");
  w.StartElement("", "GetScaleWeighingModeResult");
  w.WriteString("GROSS_MODE");
  w.EndElement();
  w.EndElement();
}

void WeightsReplyBody(binxml::Writer& w) {
  w.StartElement("", "SetNeedWeightDataResponse");
  w.WriteXmlnsAttribute("", "http://tempuri.org/");
  w.EndElement();
}

void SetupReplyBody(binxml::Writer& w) {
  w.StartElement("", "ShowSetupUIResponse");
  w.WriteXmlnsAttribute("", "http://tempuri.org/");
  w.EndElement();
}

void ZeroedBody(binxml::Writer& w) {
  w.StartElement("", "DoScaleZeroed");
  w.WriteXmlnsAttribute("", "http://tempuri.org/");
  w.StartElement("", "sourceClientID");
  w.WriteString(kClientID);
  w.EndElement();
  w.StartElement("", "scaleNo");
  w.WriteInt32(1);
  w.EndElement();
  w.EndElement();
}

// One connection of the canned server.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  explicit ServerConnection(tcp::socket socket)
      : socket_(std::move(socket)), decoder_(framing::StreamSide::Initiator) {}
  void Start() { Read(); }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (!ec)
                                self->Received(n);
                            });
  }

  void Received(std::size_t n) {
    std::vector<std::byte> out;
    std::span<const std::byte> in(buffer_.data(), n);
    while (!in.empty()) {
      std::error_code ec;
      in = in.subspan(decoder_.Put(in, ec));
      if (ec == WireErrc::NeedMore)
        break;
      if (ec)
        return;  // drop the connection
      const auto& r = decoder_.Record();
      if (r.type == framing::RecordType::PreambleEnd) {
        out.push_back(std::byte{0x0B});
      } else if (r.type == framing::RecordType::End) {
        out.push_back(std::byte{0x07});
      } else if (r.type == framing::RecordType::SizedEnvelope) {
        Answer(r.payload, out);
      }
    }
    if (out.empty()) {
      Read();
      return;
    }
    auto bytes = std::make_shared<std::vector<std::byte>>(std::move(out));
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](std::error_code ec, std::size_t) {
                        if (!ec)
                          self->Read();
                      });
  }

  void Answer(std::span<const std::byte> request, std::vector<std::byte>& out) {
    // The MessageID: <a:MessageID> (PrefixDictionaryElementA, id 0x1A), UniqueIdText.
    const std::byte pattern[] = {std::byte{0x44}, std::byte{0x1A}, std::byte{0xAD}};
    const auto at =
        std::search(request.begin(), request.end(), std::begin(pattern), std::end(pattern));
    if (request.end() - at < 3 + 16)
      return;
    const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
    const bool setup = IsShowSetupUI(request);
    const bool weights = text.find("SetNeedWeightData") != std::string_view::npos;
    if (setup) {
      for (int i = 0; i < kFloodSize; ++i)
        out.insert(out.end(), Push().frame.begin(), Push().frame.end());
    }
    if (weights) {
      if (!primed_) {
        out.insert(out.end(), WeightPrimer().begin(), WeightPrimer().end());
        primed_ = true;
      }
      for (int i = 0; i < kWeightFlood; ++i)
        out.insert(out.end(), WeightPush().begin(), WeightPush().end());
    }
    const Canned& reply = setup ? SetupReply() : weights ? WeightsReply() : ModeReply();
    const std::size_t start = out.size();
    out.insert(out.end(), reply.frame.begin(), reply.frame.end());
    std::copy(at + 3, at + 3 + 16,
              out.begin() + static_cast<std::ptrdiff_t>(start + reply.relatesToAt));
  }

  // Whether a request calls ShowSetupUI. The library's requests name the operation inline; a
  // .NET client announces the name in its session table once and then refers to it, so there
  // the body is read with the session to find its element.
  bool IsShowSetupUI(std::span<const std::byte> request) {
    std::span<const std::byte> document;
    if (session_.Apply(request, document))
      return false;
    const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
    if (text.find("ShowSetupUI") != std::string_view::npos) {
      setupInSession_ = setupInSession_ || session_.LastAddedCount() > 0;
      return true;
    }
    if (!setupInSession_)
      return false;
    binxml::Reader reader(binxml::ReaderQuotas::Max());
    reader.Reset(document, &session_);
    bool inBody = false;
    while (!reader.Read() && reader.Type() != binxml::NodeType::EndOfDocument) {
      if (reader.Type() != binxml::NodeType::Element)
        continue;
      if (inBody)
        return reader.LocalName() == "ShowSetupUI";
      inBody = reader.LocalName() == "Body";
    }
    return false;
  }

  static const Canned& ModeReply() {
    static const Canned c = MakeCanned(
        "http://tempuri.org/IAPIService/GetScaleWeighingModeResponse", true, ModeReplyBody);
    return c;
  }
  static const Canned& SetupReply() {
    static const Canned c =
        MakeCanned("http://tempuri.org/IAPIService/ShowSetupUIResponse", true, SetupReplyBody);
    return c;
  }
  static const Canned& WeightsReply() {
    static const Canned c = MakeCanned("http://tempuri.org/IAPIService/SetNeedWeightDataResponse",
                                       true, WeightsReplyBody);
    return c;
  }
  static const tessel::bench::SteadyMessage& Weights() {
    static const auto m = tessel::bench::LoadSteady(
        "01-register-callbacks.s2c.bin", "http://tempuri.org/IAPIService/DoWeighingDataReceived");
    return m;
  }
  static const std::vector<std::byte>& WeightPrimer() {
    static const auto f = Frame(Weights().primer);
    return f;
  }
  static const std::vector<std::byte>& WeightPush() {
    static const auto f = Frame(Weights().payload);
    return f;
  }
  static std::vector<std::byte> Frame(const std::vector<std::byte>& payload) {
    std::vector<std::byte> frame;
    (void)framing::AppendSizedEnvelope(frame, payload);
    return frame;
  }
  static const Canned& Push() {
    static const Canned c =
        MakeCanned("http://tempuri.org/IAPIService/DoScaleZeroed", false, ZeroedBody);
    return c;
  }

  tcp::socket socket_;
  framing::FrameDecoder decoder_;
  std::array<std::byte, 16 * 1024> buffer_;
  bool primed_ = false;  // the weight pushes' session strings were sent
  binxml::ReaderSession session_;  // the strings the client announced
  bool setupInSession_ = false;
};

class CannedServer {
 public:
  CannedServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedServer() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string Address() const {
    return "net.tcp://127.0.0.1:" + std::to_string(Port()) + "/APIService";
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<ServerConnection>(std::move(s))->Start();
      }
      Accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

CannedServer& Server() {
  static CannedServer server;
  return server;
}

// --- the library's side ---------------------------------------------------------------------

std::shared_ptr<api::APIServiceClient> NewClient(std::shared_ptr<api::ClientNotify> notify = {}) {
  if (!notify)
    notify = std::make_shared<api::ClientNotify>();
  return std::make_shared<api::APIServiceClient>(notify, api::NetTcpBinding(),
                                                 api::EndpointAddress(Server().Address()));
}

// CPU time of the whole process (all threads, the in-process server's too), in microseconds.
double ProcessCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Reports the process CPU per iteration since `start` as the counter process_cpu_us.
void ReportProcessCpu(benchmark::State& state, double start) {
  state.counters["process_cpu_us"] =
      (ProcessCpuMicros() - start) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// Keeps the library's threads alive, as an application's registration channel does.
std::shared_ptr<api::APIServiceClient>& Idle() {
  static auto idle = NewClient();
  return idle;
}

void BM_KeptChannelCall(benchmark::State& state) {
  auto c = NewClient();
  c->GetScaleWeighingMode(kClientID, 1);
  const double cpu = ProcessCpuMicros();
  for (auto _ : state)
    benchmark::DoNotOptimize(c->GetScaleWeighingMode(kClientID, 1));
  ReportProcessCpu(state, cpu);
  c->Close();
}
BENCHMARK(BM_KeptChannelCall)->UseRealTime();

void BM_FreshChannelCall(benchmark::State& state) {
  (void)Idle()->State();
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    auto c = NewClient();
    benchmark::DoNotOptimize(c->GetScaleWeighingMode(kClientID, 1));
    c->Close();
  }
  ReportProcessCpu(state, cpu);
}
BENCHMARK(BM_FreshChannelCall)->UseRealTime();

void BM_CallbackDelivery(benchmark::State& state) {
  auto notify = std::make_shared<api::ClientNotify>();
  std::atomic<int> delivered{0};
  auto sub = notify->ScaleZeroed.Subscribe([&](auto&, const auto&) { ++delivered; });
  auto c = NewClient(notify);
  c->GetScaleWeighingMode(kClientID, 1);
  for (auto _ : state) {
    const int target = delivered.load() + kFloodSize;
    c->ShowSetupUI(kClientID);  // the server pushes first, then replies
    while (delivered.load() < target)
      std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kFloodSize);
  c->Abort();
}
BENCHMARK(BM_CallbackDelivery)->UseRealTime();

// The pushes of the timed loops of every run of a push benchmark in this process so far, as its
// counter pushes_measured: run under callgrind with --instr-atstart=no, which counts only the
// instructions of those loops (on every thread), bench/callgrind-push divides by it.
void CountMeasuredPushes(benchmark::State& state, benchmark::IterationCount pushes) {
  static std::atomic<std::int64_t> total{0};
  state.counters["pushes_measured"] = static_cast<double>(total += pushes);
}

// Weight pushes into the client's WeighingDataReceived event, through the channel, the decoder
// and the callback dispatcher: the server sends a burst of pushes, then the reply.
void BM_WeightPushDelivery(benchmark::State& state) {
  // The benchmark's thread sleeps until a burst has arrived, so that the process CPU is the
  // library's and the server's, not a waiting loop's.
  std::atomic<int> delivered{0};
  std::atomic<int> target{kWeightFlood + 1};
  std::mutex mutex;
  std::condition_variable arrived;
  auto notify = std::make_shared<api::ClientNotify>();
  auto sub = notify->WeighingDataReceived.Subscribe([&](auto&, const auto&) {
    if (++delivered >= target.load()) {
      std::lock_guard lock(mutex);
      arrived.notify_one();
    }
  });
  const auto waitForTarget = [&] {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return delivered.load() >= target.load(); });
  };
  auto c = NewClient(notify);
  c->SetNeedWeightData(kClientID, true);  // the first burst announces the session strings
  waitForTarget();
  const double cpu = ProcessCpuMicros();
  const std::size_t allocations = tessel::bench::Allocations();
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : state) {
    target = delivered.load() + kWeightFlood;
    c->SetNeedWeightData(kClientID, true);
    waitForTarget();
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  const auto pushes = static_cast<double>(state.iterations() * kWeightFlood);
  CountMeasuredPushes(state, state.iterations() * kWeightFlood);
  state.counters["allocations_per_push"] =
      static_cast<double>(tessel::bench::Allocations() - allocations) / pushes;
  state.counters["process_cpu_us_per_push"] = (ProcessCpuMicros() - cpu) / pushes;
  state.SetItemsProcessed(state.iterations() * kWeightFlood);
  c->Abort();
}
BENCHMARK(BM_WeightPushDelivery)->UseRealTime();

// --- raw sockets with the same bytes --------------------------------------------------------

// What the library sends for one call, recorded once: the preamble, the first request (with
// its string table) and a later one; every request of the raw client reuses a later one.
struct Recorded {
  std::vector<std::byte> preamble, first, again;
};

std::vector<std::byte> ReadRecordBytes(int fd, framing::FrameDecoder& d,
                                       std::vector<std::byte>& pending, framing::RecordType until) {
  std::vector<std::byte> got;
  thread_local std::array<std::byte, 16 * 1024> buf;  // not cleared per read
  for (;;) {
    while (!pending.empty()) {
      std::error_code ec;
      const auto used = d.Put(pending, ec);
      got.insert(got.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (ec == WireErrc::NeedMore)
        break;
      if (ec)
        throw std::runtime_error("raw client: bad framing");
      if (d.Record().type == until)
        return got;
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0)
      throw std::runtime_error("raw client: connection closed");
    pending.insert(pending.end(), buf.begin(), buf.begin() + n);
  }
}

void SendAll(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      throw std::runtime_error("raw client: send failed");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

class RawClient {
 public:
  RawClient() : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                  static_cast<unsigned short>(Server().Port())));
    socket_.set_option(tcp::no_delay(true));
  }
  int fd() { return socket_.native_handle(); }
  framing::FrameDecoder decoder{framing::StreamSide::Receiver};
  std::vector<std::byte> pending;

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Builds the library's bytes with the message layer, as the channel does.
Recorded Record(const std::string& action) {
  Recorded r;
  (void)framing::AppendPreamble(r.preamble, Server().Address());
  binxml::WriterSession session;
  soap::MessageHeaders h;
  h.action = action;
  h.to = Server().Address();
  h.replyToAnonymous = true;
  h.messageId = binxml::GuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto body = [](binxml::Writer& w) {
    w.StartElement("", "GetScaleWeighingMode");
    w.WriteXmlnsAttribute("", "http://tempuri.org/");
    w.StartElement("", "clientID");
    w.WriteString(kClientID);
    w.EndElement();
    w.StartElement("", "scaleNo");
    w.WriteInt32(1);
    w.EndElement();
    w.EndElement();
  };
  (void)framing::AppendSizedEnvelope(r.first, soap::EncodeMessage(session, h, body));
  (void)framing::AppendSizedEnvelope(r.again, soap::EncodeMessage(session, h, body));
  return r;
}

void BM_KeptRawExchange(benchmark::State& state) {
  const auto rec = Record("http://tempuri.org/IAPIService/GetScaleWeighingMode");
  RawClient raw;
  SendAll(raw.fd(), rec.preamble);
  ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::PreambleAck);
  SendAll(raw.fd(), rec.first);
  ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope);
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    SendAll(raw.fd(), rec.again);
    benchmark::DoNotOptimize(
        ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope));
  }
  ReportProcessCpu(state, cpu);
}
BENCHMARK(BM_KeptRawExchange)->UseRealTime();

void BM_FreshRawExchange(benchmark::State& state) {
  const auto rec = Record("http://tempuri.org/IAPIService/GetScaleWeighingMode");
  const std::vector<std::byte> end{std::byte{0x07}};
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    RawClient raw;
    SendAll(raw.fd(), rec.preamble);
    ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::PreambleAck);
    SendAll(raw.fd(), rec.first);
    ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope);
    SendAll(raw.fd(), end);
    ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::End);
  }
  ReportProcessCpu(state, cpu);
}
BENCHMARK(BM_FreshRawExchange)->UseRealTime();

void BM_CallbackRaw(benchmark::State& state) {
  const auto rec = Record("http://tempuri.org/IAPIService/ShowSetupUI");
  RawClient raw;
  SendAll(raw.fd(), rec.preamble);
  ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::PreambleAck);
  for (auto _ : state) {
    SendAll(raw.fd(), rec.again);
    for (int i = 0; i <= kFloodSize; ++i) {  // the pushes, then the reply
      benchmark::DoNotOptimize(
          ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFloodSize);
}
BENCHMARK(BM_CallbackRaw)->UseRealTime();

// The same weight pushes read by a raw reader: framing only, no XML.
void BM_WeightPushRaw(benchmark::State& state) {
  const auto rec = Record("http://tempuri.org/IAPIService/SetNeedWeightData");
  RawClient raw;
  SendAll(raw.fd(), rec.preamble);
  ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::PreambleAck);
  SendAll(raw.fd(), rec.again);
  for (int i = 0; i <= kWeightFlood + 1; ++i)  // the primer, the pushes, the reply
    ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope);
  const double cpu = ProcessCpuMicros();
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : state) {
    SendAll(raw.fd(), rec.again);
    for (int i = 0; i <= kWeightFlood; ++i) {
      benchmark::DoNotOptimize(
          ReadRecordBytes(raw.fd(), raw.decoder, raw.pending, framing::RecordType::SizedEnvelope));
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  CountMeasuredPushes(state, state.iterations() * kWeightFlood);
  state.counters["process_cpu_us_per_push"] =
      (ProcessCpuMicros() - cpu) / static_cast<double>(state.iterations() * kWeightFlood);
  state.SetItemsProcessed(state.iterations() * kWeightFlood);
}
BENCHMARK(BM_WeightPushRaw)->UseRealTime();

// --- 100 open channels ----------------------------------------------------------------------

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

void BM_HundredOpenChannels(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const long threadsBefore = StatusField("Threads:");
    const long rssBefore = StatusField("VmRSS:");
    state.ResumeTiming();
    std::vector<std::shared_ptr<api::APIServiceClient>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(NewClient());
      clients.back()->GetScaleWeighingMode(kClientID, 1);  // open, and one call each
    }
    state.PauseTiming();
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_with_100"] = static_cast<double>(StatusField("Threads:"));
    state.counters["library_threads"] =
        static_cast<double>(tessel::transport::channel::Runtime::LiveThreads());
    state.counters["rss_kib_per_channel"] =
        static_cast<double>(StatusField("VmRSS:") - rssBefore) / 100.0;
    for (auto& c : clients)
      c->Abort();
    clients.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HundredOpenChannels)->Iterations(1)->UseRealTime();

// --- Microsoft's WCF client against the same server, as an anchor ----------------------------

// The bench mode of the check with Microsoft's WCF client (TESSEL_WCF_CLIENT_DLL, run with
// dotnet), run once against this server: mean kept-channel and fresh-channel call and
// callbacks per second, each measured for two seconds.
struct WcfAnchor {
  double keptUs = 0, freshUs = 0, callbacksPerSecond = 0;
  std::string error;
};

const WcfAnchor& Anchor() {
  static const WcfAnchor anchor = [] {
    WcfAnchor a;
    const std::string dll = TESSEL_WCF_CLIENT_DLL;
    if (dll.empty()) {
      a.error = "Microsoft's WCF client is not built (dotnet missing)";
      return a;
    }
    const std::string command =
        "dotnet '" + dll + "' bench 127.0.0.1 " + std::to_string(Server().Port()) + " 2";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      a.error = "cannot run " + command;
      return a;
    }
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
      char name[64] = {};
      double value = 0;
      if (std::sscanf(line.data(), "%63s %lf", name, &value) != 2)
        continue;
      const std::string_view key(name);
      if (key == "kept_channel_call_us")
        a.keptUs = value;
      else if (key == "fresh_channel_call_us")
        a.freshUs = value;
      else if (key == "callbacks_per_s")
        a.callbacksPerSecond = value;
    }
    if (::pclose(pipe) != 0 || a.keptUs <= 0 || a.freshUs <= 0 || a.callbacksPerSecond <= 0)
      a.error = "Microsoft's WCF client failed: " + command;
    return a;
  }();
  return anchor;
}

void BM_WcfKeptChannelCall(benchmark::State& state) {
  const auto& a = Anchor();
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(a.keptUs / 1e6);
}
BENCHMARK(BM_WcfKeptChannelCall)->Iterations(1)->UseManualTime();

void BM_WcfFreshChannelCall(benchmark::State& state) {
  const auto& a = Anchor();
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(a.freshUs / 1e6);
}
BENCHMARK(BM_WcfFreshChannelCall)->Iterations(1)->UseManualTime();

// Reported as one second with the callbacks of that second as items.
void BM_WcfCallbackDelivery(benchmark::State& state) {
  const auto& a = Anchor();
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(1.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(a.callbacksPerSecond));
}
BENCHMARK(BM_WcfCallbackDelivery)->Iterations(1)->UseManualTime();

}  // namespace
