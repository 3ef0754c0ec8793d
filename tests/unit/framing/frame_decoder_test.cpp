#include <gtest/gtest.h>

#include "support/TestBytes.hpp"
#include "transport/Error.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::framing {
namespace {

using test::Hex;
using test::ToHex;

TEST(MultiByteInt31, EncodesAndDecodesTheBoundaries) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "00"},
      {0x7F, "7F"},
      {0x80, "80 01"},
      {0x3FFF, "FF 7F"},
      {0x4000, "80 80 01"},
      {0x1FFFFF, "FF FF 7F"},
      {0x200000, "80 80 80 01"},
      {0x7FFFFFFF, "FF FF FF FF 07"},
  };
  for (const auto& [value, hex] : cases) {
    std::vector<std::byte> out;
    AppendMultiByteInt31(out, value);
    EXPECT_EQ(ToHex(out), hex);
    std::byte encoded[kMultiByteInt31MaxBytes];
    EXPECT_EQ(std::vector<std::byte>(encoded, encoded + EncodeMultiByteInt31(value, encoded)), out);
    EXPECT_EQ(out.size(), MultiByteInt31Size(value));
    std::uint32_t back = 0;
    std::error_code ec;
    EXPECT_EQ(DecodeMultiByteInt31(out, back, ec), out.size());
    EXPECT_FALSE(ec);
    EXPECT_EQ(back, value);
  }
  std::uint32_t v = 0;
  std::error_code ec;
  EXPECT_EQ(DecodeMultiByteInt31(Hex("FF FF"), v, ec), 0u);
  EXPECT_EQ(ec, WireErrc::NeedMore);
  EXPECT_EQ(DecodeMultiByteInt31(Hex("FF FF FF FF 08"), v, ec), 0u);
  EXPECT_EQ(ec, WireErrc::LyingLength);
}

// Feeds all of `bytes` and collects the records (type and payload or text as hex/text).
std::vector<std::string> Records(FrameDecoder& d, std::span<const std::byte> bytes,
                                 std::error_code& ec) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    // Put returns how many bytes it took, and the rest is offered again. On an error the loop ends
    // without adding a record, and the code is left for the caller to check.
    bytes = bytes.subspan(d.Put(bytes, ec));
    if (ec)
      break;
    const auto& r = d.Record();
    std::string s(RecordTypeName(r.type));
    if (!r.text.empty())
      s += " " + std::string(r.text);
    if (!r.payload.empty())
      s += " " + ToHex(r.payload);
    out.push_back(s);
  }
  return out;
}

TEST(FrameDecoder, DecodesAClientStreamAndItsEncodersProduceIt) {
  std::vector<std::byte> stream;
  // One call writes five records: version, mode, via, encoding and preamble end. The 0D before the
  // address in the expected bytes is its length, 13. The encoders return an error that is false on
  // success.
  ASSERT_FALSE(AppendPreamble(stream, "net.tcp://h/x"));
  ASSERT_FALSE(AppendSizedEnvelope(stream, Hex("AA BB")));
  AppendEnd(stream);
  EXPECT_EQ(ToHex(stream),
            "00 01 00 01 02 02 0D 6E 65 74 2E 74 63 70 3A 2F 2F 68 2F 78 03 08 0C 06 02 AA BB 07");

  FrameDecoder d;
  std::error_code ec;
  const auto records = Records(d, stream, ec);
  EXPECT_FALSE(ec);
  const std::vector<std::string> expected = {"Version",
                                             "Mode",
                                             "Via net.tcp://h/x",
                                             "Known Encoding",
                                             "Preamble End",
                                             "Sized Envelope AA BB",
                                             "End"};
  EXPECT_EQ(records, expected);
  // No side was passed to the constructor. After a stream that opens with a preamble, the decoder
  // reports the initiator.
  EXPECT_EQ(d.Side(), StreamSide::Initiator);
  EXPECT_EQ(d.Offset(), stream.size());
  EXPECT_FALSE(d.InsideRecord());
}

TEST(FrameDecoder, APayloadWrappedInPlaceIsTheSizedEnvelopeRecord) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{0x7F}, std::size_t{0x80},
                                 std::size_t{0x4000}}) {
    std::vector<std::byte> payload(size);
    for (std::size_t i = 0; i < size; ++i)
      payload[i] = static_cast<std::byte>(i * 7);
    std::vector<std::byte> appended;
    ASSERT_FALSE(AppendSizedEnvelope(appended, payload));
    ASSERT_FALSE(WrapSizedEnvelope(payload));
    EXPECT_EQ(payload, appended) << size;
  }
  std::vector<std::byte> empty;
  EXPECT_EQ(WrapSizedEnvelope(empty), WireErrc::InvalidArgument);
  EXPECT_TRUE(empty.empty());
}

TEST(FrameDecoder, ServerStreamWithFaultAndUnsizedEnvelope) {
  FrameDecoder d(StreamSide::Receiver);
  std::error_code ec;
  // The unsized envelope (05) comes in chunks of two bytes and one byte, closed by a chunk of size
  // 0. The decoder joins them into the single payload 01 02 03.
  const auto records = Records(d, Hex("0B 05 02 01 02 01 03 00 06 01 04 07"), ec);
  EXPECT_FALSE(ec);
  const std::vector<std::string> expected = {"Preamble Ack", "Unsized Envelope 01 02 03",
                                             "Sized Envelope 04", "End"};
  EXPECT_EQ(records, expected);

  // The first decoder has already seen its End record, so the fault needs a new one. Its size byte
  // 10 is hexadecimal for the 16 letters of the text.
  FrameDecoder f;
  const auto fault = Records(f, Hex("08 10 45 6E 64 70 6F 69 6E 74 4E 6F 74 46 6F 75 6E 64"), ec);
  EXPECT_FALSE(ec);
  ASSERT_EQ(fault.size(), 1u);
  EXPECT_EQ(fault[0], "Fault EndpointNotFound");
}

// One broken stream with the error it must give. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct BadStream {
  const char* name;
  StreamSide side;
  const char* bytes;
  WireErrc error;
};

// The streams are valid up to the spot the row's name points at, so a different error means an
// earlier check went wrong. In EnvelopeOverLimit the size 81 80 04 is 1 + 4 * 16384 = 65537,
// refused by the default limits before any payload arrives.
const BadStream kBad[] = {
    {"UnknownRecord", StreamSide::Unknown, "0D", WireErrc::UnknownRecord},
    {"EnvelopeBeforePreamble", StreamSide::Unknown, "06 01 00", WireErrc::InvalidRecordSequence},
    {"ServerSendsPreamble", StreamSide::Receiver, "00 01 00", WireErrc::InvalidRecordSequence},
    {"EnvelopeBeforePreambleEnd", StreamSide::Initiator, "00 01 00 01 02 02 01 61 03 08 06 01 00",
     WireErrc::InvalidRecordSequence},
    {"UnsizedInDuplexMode", StreamSide::Initiator, "00 01 00 01 02 02 01 61 03 08 0C 05",
     WireErrc::InvalidRecordSequence},
    {"MajorVersion2", StreamSide::Initiator, "00 02 00", WireErrc::InvalidRecord},
    {"Mode5", StreamSide::Initiator, "00 01 00 01 05", WireErrc::InvalidRecord},
    {"Encoding9", StreamSide::Initiator, "00 01 00 01 02 02 01 61 03 09", WireErrc::InvalidRecord},
    {"EmptyVia", StreamSide::Initiator, "00 01 00 01 02 02 00", WireErrc::InvalidRecord},
    {"ViaNotUtf8", StreamSide::Initiator, "00 01 00 01 02 02 01 FF", WireErrc::InvalidUtf8},
    {"ZeroSizedEnvelope", StreamSide::Receiver, "0B 06 00", WireErrc::InvalidRecord},
    {"SizeOver31Bits", StreamSide::Receiver, "0B 06 FF FF FF FF 0F", WireErrc::LyingLength},
    {"EnvelopeOverLimit", StreamSide::Receiver, "0B 06 81 80 04", WireErrc::EnvelopeTooLarge},
    {"DataAfterEnd", StreamSide::Receiver, "0B 07 06 01 00", WireErrc::InvalidRecordSequence},
};

class BadFrames : public ::testing::TestWithParam<BadStream> {};

TEST_P(BadFrames, FailWithTheirErrorAndStayFailed) {
  FrameDecoder d(GetParam().side);
  std::error_code ec;
  Records(d, Hex(GetParam().bytes), ec);
  EXPECT_EQ(ec, GetParam().error);
  // An error is final: even a lone End byte is not consumed, and the first error is reported
  // again.
  EXPECT_EQ(d.Put(Hex("07"), ec), 0u);
  EXPECT_EQ(ec, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Records, BadFrames, ::testing::ValuesIn(kBad),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(FrameDecoder, ALyingSizeAllocatesOnlyWhatArrives) {
  // The largest limits are needed here, or the claimed size could be refused outright and the
  // buffer would not be tested.
  FrameDecoder d(StreamSide::Receiver, FrameLimits::Max());
  std::error_code ec;
  EXPECT_EQ(d.Put(Hex("0B"), ec), 1u);
  EXPECT_FALSE(ec);
  // Claims 2147483647 bytes, sends 3.
  EXPECT_EQ(d.Put(Hex("06 FF FF FF FF 07 01 02 03"), ec), 9u);
  // All nine bytes were taken: the record type, five bytes of size and three of payload. The
  // record stays open, and the small capacity shows that the buffer grows with the data and not
  // with the claim.
  EXPECT_EQ(ec, WireErrc::NeedMore);
  EXPECT_TRUE(d.InsideRecord());
  EXPECT_LT(d.BufferCapacity(), 1024u);
}

TEST(FrameDecoder, ByteByByteGivesTheSameRecords) {
  // The size 81 01 is 1 + 1 * 128 = 129, two bytes long, so feeding single bytes also splits the
  // size itself.
  std::vector<std::byte> bytes = Hex("0B 06 81 01");
  for (int i = 0; i < 129; ++i)
    bytes.push_back(static_cast<std::byte>(i));
  bytes.push_back(std::byte{0x07});
  FrameDecoder whole(StreamSide::Receiver);
  std::error_code ec;
  const auto expected = Records(whole, bytes, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(expected.size(), 3u);

  FrameDecoder d(StreamSide::Receiver);
  std::vector<std::string> got;
  for (auto b : bytes) {
    const std::byte one[] = {b};
    EXPECT_EQ(d.Put(one, ec), 1u);
    // NeedMore only means that this byte did not finish a record. A byte that leaves no error
    // completes one, which is then read before the next Put.
    if (ec == WireErrc::NeedMore)
      continue;
    ASSERT_FALSE(ec);
    std::string s(RecordTypeName(d.Record().type));
    if (!d.Record().payload.empty())
      s += " " + ToHex(d.Record().payload);
    got.push_back(s);
  }
  EXPECT_EQ(got, expected);
}

TEST(FrameDecoder, StopsAtAnUpgradeAndResumesWhenToldTo) {
  FrameDecoder d;
  std::error_code ec;
  // The span below only views these bytes, so they need a variable that outlives it.
  const auto bytes = Hex("00 01 00 01 02 02 01 61 03 08 09 02 74 6C 0C 06 01 AA");
  auto rest = std::span<const std::byte>(bytes);
  std::vector<RecordType> types;
  for (;;) {
    rest = rest.subspan(d.Put(rest, ec));
    if (ec)
      break;
    types.push_back(d.Record().type);
  }
  // The upgrade request itself is delivered as a normal record, and only the following Put reports
  // the stop. That Put leaves the 0C untouched, as the records read after resuming show, and the
  // request can still be read from the decoder.
  EXPECT_EQ(ec, WireErrc::StreamUpgraded);
  EXPECT_EQ(types.back(), RecordType::UpgradeRequest);
  EXPECT_EQ(d.Record().text, "tl");
  d.ResumeAfterUpgrade();  // here the upgraded protocol would yield the inner bytes
  const auto more = Records(d, rest, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(more, (std::vector<std::string>{"Preamble End", "Sized Envelope AA"}));
}

}  // namespace
}  // namespace tessel::transport::framing
