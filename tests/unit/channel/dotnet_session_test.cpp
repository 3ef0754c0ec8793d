// The channel's receive path with the real message layer over bytes that Microsoft's WCF
// wrote: the .NET service's side of a two-call echo session (preamble ack, two replies whose
// headers and bodies use its session strings, and its end record), played to the channel in
// whole, in one-byte and in seven-byte reads.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChannelTestSupport.hpp"
#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Writer.hpp"

namespace tessel::transport::channel::testing {
namespace {

std::vector<std::byte> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return Bytes(bytes);
}

// The records of one direction, each as its own bytes.
Records SplitRecords(std::span<const std::byte> bytes) {
  framing::FrameDecoder decoder(framing::StreamSide::Receiver, framing::FrameLimits::Max());
  Records out;
  while (!bytes.empty()) {
    std::error_code ec;
    const std::size_t used = decoder.Put(bytes, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec)
      break;
    out.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    bytes = bytes.subspan(used);
  }
  return out;
}

// The MessageIDs of the .NET client's two requests, in wire order.
const binxml::GuidBytes kIds[] = {
    {0x86, 0x84, 0x2b, 0xc9, 0xfb, 0xce, 0x01, 0x42, 0x8a, 0x89, 0x22, 0xbc, 0xd2, 0x4b, 0x69,
     0x9e},
    {0xf2, 0xfc, 0x44, 0xe0, 0xe9, 0xf6, 0xdb, 0x49, 0xb5, 0x48, 0xc6, 0x29, 0xbf, 0xda, 0x2c,
     0xc7},
};

soap::BodyWriter Echo(const std::string& text) {
  return [text](binxml::Writer& w) {
    w.StartElement("", "Echo");
    w.WriteXmlnsAttribute("", "urn:DemoService");
    w.StartElement("", "text");
    w.WriteString(text);
    w.EndElement();
    w.EndElement();
  };
}

std::string EchoResult(const soap::IncomingMessage& reply) {
  binxml::Reader reader;
  EXPECT_FALSE(reply.OpenBody(reader));
  EXPECT_EQ(reader.LocalName(), "EchoResponse");
  EXPECT_EQ(reader.NamespaceUri(), "urn:DemoService");
  EXPECT_FALSE(reader.Read());
  EXPECT_EQ(reader.LocalName(), "EchoResult");
  std::string result;
  EXPECT_FALSE(reader.ReadElementString(result));
  return result;
}

TEST(DotnetSession, TheChannelReadsWhatWcfSentInEveryCut) {
  const auto s2c =
      ReadFile(std::string(TESSEL_SOURCE_DIR) + "/tests/data/vectors/dotnet/echo-session.s2c.bin");
  const Records records = SplitRecords(s2c);
  ASSERT_EQ(records.size(), 4u);  // ack, two sized envelopes, end
  for (const std::size_t readSize : {std::size_t{1 << 20}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("read size " + std::to_string(readSize));
    auto script = test::Script::Make();
    script->SetReadSize(readSize);
    for (std::size_t i = 0; i < records.size(); ++i)
      script->Inbound(records[i], i + 1);  // each after the client's next record
    ChannelSettings settings;
    settings.Time = {2000ms, 2000ms, 2000ms};
    settings.Stream = script->Factory();
    std::size_t next = 0;
    settings.NewMessageId = [&] { return kIds[next++ % 2]; };
    auto channel =
        DuplexSessionChannel::Create(TestEndpoint("net.tcp://localhost:8898/Demo"), settings, {});
    for (int i = 0; i < 2; ++i) {
      const std::string text = "hello" + std::to_string(i);
      auto outcome = channel->Request(Action("urn:DemoService/IDemoService/Echo"), Echo(text));
      ASSERT_FALSE(outcome.error) << outcome.error.Message();
      const auto& headers = outcome.reply.Headers();
      EXPECT_EQ(headers.action, "urn:DemoService/IDemoService/EchoResponse");
      ASSERT_TRUE(headers.relatesTo);
      EXPECT_EQ(*headers.relatesTo, kIds[i]);
      EXPECT_EQ(headers.to, "http://www.w3.org/2005/08/addressing/anonymous");
      EXPECT_FALSE(outcome.reply.isFault);
      EXPECT_EQ(EchoResult(outcome.reply.message), text);
    }
    // WCF answers the end record with its own: the close completes at once.
    const auto closed = channel->Close();
    EXPECT_FALSE(closed.error) << closed.error.Message();
    EXPECT_EQ(channel->State(), ChannelState::Closed);
  }
}

}  // namespace
}  // namespace tessel::transport::channel::testing
