// A plain-text message layer and a scripted server for the channel's tests: a message is the
// text "a=<action> m=<id> r=<relatesTo> f=<0|1>", so a test reads and writes it by eye, and the
// server answers the requests it sees on the scripted stream.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/ManualClock.hpp"
#include "support/ScriptedStream.hpp"
#include "transport/Error.hpp"
#include "transport/channel/DebugLog.hpp"
#include "transport/channel/DuplexSessionChannel.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::channel::testing {

using namespace std::chrono_literals;

// Gives two lowercase digits for each byte in array order, without dashes; the buffer has room for
// the two digits and the terminating null.
inline std::string IdText(const binxml::GuidBytes& id) {
  std::string s;
  char buf[3];
  for (auto b : id) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

// Reverses IdText. Missing digits leave zero bytes and a single last digit is ignored: "abc" gives
// AB followed by zeros. Text that is not hex makes std::stoi throw.
inline binxml::GuidBytes IdFrom(std::string_view hex) {
  binxml::GuidBytes id{};
  for (std::size_t i = 0; i < id.size() && 2 * i + 1 < hex.size(); ++i)
    id[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return id;
}

/// A message of the text layer.
struct TextMessage {
  // Must not contain white space, because Decode splits the text into words there.
  std::string action;
  // An unset id is left out of the text, so "no id" stays distinct from an id of zeros.
  std::optional<binxml::GuidBytes> messageId, relatesTo;
  bool fault = false;

  static TextMessage Named(std::string action) {
    TextMessage m;
    m.action = std::move(action);
    return m;
  }
  // Takes the request's messageId as it is; if the request had none, the reply has no r= word
  // either.
  static TextMessage Reply(std::string action, const std::optional<binxml::GuidBytes>& to) {
    TextMessage m = Named(std::move(action));
    m.relatesTo = to;
    return m;
  }
  static TextMessage Fault(std::string action) {
    TextMessage m = Named(std::move(action));
    m.fault = true;
    return m;
  }

  std::string Encode() const {
    std::string s = "a=" + action;
    if (messageId)
      s += " m=" + IdText(*messageId);
    if (relatesTo)
      s += " r=" + IdText(*relatesTo);
    s += fault ? " f=1" : " f=0";
    return s;
  }
  // Only the leading "a=" is required. The remaining words may come in any order, unknown ones are
  // skipped, and absent ones keep their defaults.
  static std::optional<TextMessage> Decode(std::string_view text) {
    if (text.substr(0, 2) != "a=")
      return std::nullopt;
    TextMessage m;
    std::istringstream in{std::string(text)};
    std::string word;
    while (in >> word) {
      const std::string value = word.substr(2);
      if (word.rfind("a=", 0) == 0)
        m.action = value;
      else if (word.rfind("m=", 0) == 0)
        m.messageId = IdFrom(value);
      else if (word.rfind("r=", 0) == 0)
        m.relatesTo = IdFrom(value);
      else if (word.rfind("f=", 0) == 0)
        m.fault = value == "1";
    }
    return m;
  }
};

class TextCodec final : public MessageCodec {
 public:
  std::vector<std::byte> Encode(const soap::MessageHeaders& headers,
                                const soap::BodyWriter& body) override {
    binxml::Writer writer;
    if (body)
      body(writer);  // may throw, as a real body writer does for bad input
    TextMessage m = TextMessage::Reply(headers.action, headers.relatesTo);
    m.messageId = headers.messageId;
    const std::string text = m.Encode();
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return {p, p + text.size()};
  }
  std::error_code Decode(std::vector<std::byte> payload, InboundMessage& out) override {
    const std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto m = TextMessage::Decode(text);
    if (!m)
      return WireErrc::MalformedXml;
    soap::MessageHeaders headers;
    headers.action = m->action;
    headers.messageId = m->messageId;
    headers.relatesTo = m->relatesTo;
    out.message = soap::IncomingMessage::WithHeaders(std::move(headers));
    out.isFault = m->fault;
    out.payloadSize = payload.size();
    return {};
  }
};

inline std::vector<std::byte> Bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

/// A sized envelope record with `payload`.
inline std::vector<std::byte> Envelope(std::string_view payload) {
  std::vector<std::byte> out;
  EXPECT_FALSE(framing::AppendSizedEnvelope(out, Bytes(payload)));
  return out;
}
inline std::vector<std::byte> Envelope(const TextMessage& m) {
  return Envelope(m.Encode());
}
inline std::vector<std::byte> FaultRecord(std::string_view text) {
  std::vector<std::byte> out{std::byte{0x08}};
  AppendMultiByteInt31(out, static_cast<std::uint32_t>(text.size()));
  const auto b = Bytes(text);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// The preamble ack and end records, made where they are sent: a global vector would be
// destroyed at the process's exit while a runtime thread may still be answering an aborted
// channel's last write.
inline std::vector<std::byte> AckRecord() { return {std::byte{0x0B}}; }
/// Framing records the scripted server sends back.
using Records = std::vector<std::vector<std::byte>>;
inline std::vector<std::byte> EndRecord() { return {std::byte{0x07}}; }

/// The server side of a scripted stream: sees the client's records as they are written and
/// answers through a function of the test.
class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
 public:
  /// What the server does with a request: the messages to send back (none: no answer).
  using Answer = std::function<Records(const TextMessage& request)>;

  /// A server that acknowledges the preamble (unless `ack` is false) and echoes requests.
  static std::shared_ptr<ScriptedServer> Make(const std::shared_ptr<test::Script>& script,
                                              bool ack = true) {
    std::shared_ptr<ScriptedServer> server(new ScriptedServer(script));
    script->OnWrite([weak = std::weak_ptr<ScriptedServer>(server)](std::span<const std::byte> b) {
      if (auto s = weak.lock())
        s->Written(b);
    });
    if (ack)
      script->Inbound(AckRecord(), 1);
    return server;
  }

  /// Replies to every request with the action + "Response", matched by RelatesTo.
  static Records Echo(const TextMessage& request) {
    return {Envelope(TextMessage::Reply(request.action + "Response", request.messageId))};
  }

  // Applies to requests decoded after the call. An empty function turns answers off, yet requests
  // are still recorded.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  /// Whether the server answers the client's end record with its own.
  void SetAnswerEnd(bool answer) {
    std::lock_guard lock(mutex_);
    answerEnd_ = answer;
  }
  // Returns a copy made under the lock, so a test can walk through it while more requests arrive.
  std::vector<TextMessage> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string Via() const {
    std::lock_guard lock(mutex_);
    return via_;
  }
  // Is -1 until the client has sent its encoding record.
  int Encoding() const {
    std::lock_guard lock(mutex_);
    return encoding_;
  }
  bool SawEnd() const {
    std::lock_guard lock(mutex_);
    return sawEnd_;
  }

 private:
  explicit ScriptedServer(std::shared_ptr<test::Script> script)
      : script_(std::move(script)), decoder_(framing::StreamSide::Initiator) {}

  void Written(std::span<const std::byte> bytes) {
    std::vector<std::vector<std::byte>> out;
    {
      std::lock_guard lock(mutex_);
      while (!bytes.empty()) {
        std::error_code ec;
        bytes = bytes.subspan(decoder_.Put(bytes, ec));
        if (ec)
          break;
        const auto& r = decoder_.Record();
        switch (r.type) {
          case framing::RecordType::Via:
            via_ = std::string(r.text);
            break;
          case framing::RecordType::KnownEncoding:
            encoding_ = r.encoding;
            break;
          case framing::RecordType::SizedEnvelope: {
            const auto m = TextMessage::Decode(std::string_view(
                reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
            if (!m)
              break;
            requests_.push_back(*m);
            if (answer_) {
              for (auto& reply : answer_(*m))
                out.push_back(std::move(reply));
            }
            break;
          }
          case framing::RecordType::End:
            sawEnd_ = true;
            if (answerEnd_)
              out.push_back(EndRecord());
            break;
          default:
            break;
        }
      }
    }
    for (auto& o : out)
      script_->Inbound(std::move(o), 0);
  }

  std::shared_ptr<test::Script> script_;
  mutable std::mutex mutex_;
  framing::FrameDecoder decoder_;
  Answer answer_ = Echo;
  bool answerEnd_ = true;
  std::vector<TextMessage> requests_;
  std::string via_;
  int encoding_ = -1;
  bool sawEnd_ = false;
};

/// Settings with the text codec, the script's stream and short time limits, measured with
/// `clock` when one is given (its time-outs happen when the test advances it).
inline ChannelSettings TestSettings(const std::shared_ptr<test::Script>& script,
                                    std::chrono::milliseconds limit = 2000ms,
                                    std::shared_ptr<test::ManualClock> clock = nullptr) {
  ChannelSettings s;
  s.Time = {limit, limit, limit};
  s.Stream = script->Factory();
  s.Codec = [] { return std::make_unique<TextCodec>(); };
  s.TimeSource = std::move(clock);
  return s;
}

/// Whether `call` (a std::future) has ended; a time-out that the clock has not reached cannot
/// end it, so after ManualClock::Advance this is settled.
template <class Future>
bool Ended(const Future& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

inline EndpointUri TestEndpoint(const std::string& uri = "net.tcp://127.0.0.1:19001/APIService") {
  EndpointUri e;
  EXPECT_FALSE(EndpointUri::Parse(uri, e));
  return e;
}

// Sets the action alone and leaves the other headers at their defaults.
inline soap::MessageHeaders Action(std::string action) {
  soap::MessageHeaders h;
  h.action = std::move(action);
  return h;
}

/// Collects the channel's debug messages while alive.
class DebugCapture {
 public:
  DebugCapture() {
    // The sink holds a pointer to this object, so it must be removed before the members go away;
    // the destructor's body does so, as members are destroyed after it. The mutex member also
    // prevents copies, which the sink would not know about.
    SetDebugSink([this](std::string_view m) {
      std::lock_guard lock(mutex_);
      // Stores its own copy of the text, since a string_view does not keep the characters alive.
      messages_.emplace_back(m);
    });
  }
  ~DebugCapture() { SetDebugSink(nullptr); }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace tessel::transport::channel::testing
