// Fuzz target: the bytes a server sends, played to a duplex session channel over a scripted
// stream in reads whose size comes from the input, while the channel opens, makes two requests
// and closes. Replies, faults, callbacks (their bodies read on the worker, also through the
// operation codec with the connection's record forms), framing faults and every malformed record
// go through the channel's receive path; each exchange ends, at the latest, at the end of the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "../tests/support/ScriptedStream.hpp"
#include "CallbackTarget.hpp"
#include "transport/binxml/Reader.hpp"
#include "transport/channel/DuplexSessionChannel.hpp"

using namespace tessel::transport;
using namespace std::chrono_literals;

namespace {

channel::EndpointUri Endpoint() {
  channel::EndpointUri e;
  (void)channel::EndpointUri::Parse("net.tcp://127.0.0.1:19001/APIService", e);
  return e;
}

// Reads a message's body to its end, as a callback's decoder would.
void ReadBody(const soap::IncomingMessage& message) {
  binxml::Reader reader;
  if (message.OpenBody(reader))
    return;
  while (!reader.Read() && reader.Type() != binxml::NodeType::EndOfDocument) {
  }
}

// A channel that is never opened keeps the I/O and worker threads alive between inputs.
const std::shared_ptr<channel::DuplexSessionChannel> kKeepRuntime =
    channel::DuplexSessionChannel::Create(Endpoint(), {}, {});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto script = tessel::test::Script::Make();
  script->SetReadSize(1 + size % 97);
  script->Inbound(std::vector<std::byte>(reinterpret_cast<const std::byte*>(data),
                                         reinterpret_cast<const std::byte*>(data) + size),
                  1);  // after the preamble
  script->InboundEnd(1);

  channel::ChannelSettings settings;
  settings.Time = {200ms, 200ms, 200ms};
  settings.MaxReceivedMessageSize = 1 << 20;
  settings.Stream = script->Factory();
  // MessageIDs 1 and 2 (in the first byte), so that an input can answer a request.
  settings.NewMessageId = [n = 0]() mutable {
    binxml::GuidBytes id{};
    id[0] = static_cast<std::uint8_t>(++n);
    return id;
  };
  channel::ChannelHandlers handlers;
  // The callbacks also go through the operation codec, as the service's channel reads them:
  // with the connection's record forms they must read as without them.
  handlers.Callback =
      [shapes = std::make_shared<serialization::RecordShapes>()](channel::InboundMessage& m) {
        ReadBody(m.message);
        if (!tessel::fuzz::ReadsTheSameByForms(m.message, *shapes)) {
          std::fprintf(stderr, "a callback reads otherwise by the forms of its records\n");
          std::abort();
        }
      };
  auto ch = channel::DuplexSessionChannel::Create(Endpoint(), settings, handlers);
  soap::MessageHeaders headers;
  headers.action = "http://tempuri.org/IAPIService/GetTerminalSetting";
  for (int i = 0; i < 2; ++i) {
    auto outcome = ch->Request(headers, {});
    if (!outcome.error)
      ReadBody(outcome.reply.message);
  }
  (void)ch->Close();
  ch->Abort();
  ch->DetachHandlers();
  return 0;
}
