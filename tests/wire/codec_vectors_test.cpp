// Every captured vector (Mono's and .NET's bytes) decodes to the XML its .xml file holds: through
// tessel-wiredump --xml, and through the frame decoder and reader in process, also when the
// bytes arrive in two pieces split anywhere. The decoded envelopes written again decode back to
// the same XML.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/XmlText.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/framing/FrameDecoder.hpp"

namespace tessel::transport {
namespace {

namespace fs = std::filesystem;

struct Vector {
  std::string bin;  // path of the .bin
  std::string xml;  // path of its .xml
};

void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.bin;
}

std::vector<Vector> AllVectors() {
  std::vector<Vector> out;
  const fs::path root = test::VectorsDir();
  if (!fs::exists(root))
    return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".bin")
      continue;
    auto xml = entry.path();
    xml.replace_extension(".xml");
    if (fs::exists(xml))
      out.push_back({entry.path().string(), xml.string()});
  }
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.bin < b.bin; });
  return out;
}

std::string NameOf(const Vector& v) {
  std::string s = fs::relative(v.bin, test::VectorsDir()).string();
  for (auto& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  }
  return s;
}

std::vector<std::byte> Bytes(const std::string& path) {
  const std::string s = test::ReadFile(path);
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// The envelopes of a client or server stream, decoded in process; `pieces` splits the input.
std::vector<binxml::Document> DecodeStream(const std::vector<std::span<const std::byte>>& pieces) {
  framing::FrameDecoder decoder(framing::StreamSide::Unknown);
  binxml::ReaderSession session;
  binxml::Reader reader;  // the platform's default quotas: the vectors keep to them
  std::vector<binxml::Document> docs;
  for (auto rest : pieces) {
    while (!rest.empty()) {
      std::error_code ec;
      rest = rest.subspan(decoder.Put(rest, ec));
      if (ec == WireErrc::NeedMore)
        break;
      if (ec)
        throw WireError(ec, "framing");
      const auto& r = decoder.Record();
      if (r.type != framing::RecordType::SizedEnvelope)
        continue;
      std::span<const std::byte> document;
      ThrowIfError(session.Apply(r.payload, document));
      reader.Reset(document, &session);
      docs.emplace_back();
      if (auto e = binxml::ReadDocument(reader, docs.back()))
        throw WireError(e, "envelope");
    }
  }
  EXPECT_FALSE(decoder.InsideRecord());
  return docs;
}

void ExpectEnvelopes(const std::vector<std::string>& expected,
                     const std::vector<std::string>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string error;
    const auto e = test::ParseXml(expected[i], &error);
    ASSERT_TRUE(e) << what << " expected envelope " << i + 1 << ": " << error;
    const auto a = test::ParseXml(actual[i], &error);
    ASSERT_TRUE(a) << what << " envelope " << i + 1 << ": " << error << "\n" << actual[i];
    EXPECT_EQ("", test::DiffXml(*e, *a)) << what << " envelope " << i + 1;
  }
}

std::vector<std::string> Render(const std::vector<binxml::Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs)
    out.push_back(binxml::ToXml(d, {.indent = false}));
  return out;
}

class CodecVector : public ::testing::TestWithParam<Vector> {};

TEST(CodecVectors, AreThere) {
  // The copies must be found: a missing folder is a failure, not a silent skip.
  const auto all = AllVectors();
  EXPECT_GE(all.size(), 100u) << test::VectorsDir();
}

#ifdef TESSEL_WIREDUMP
TEST_P(CodecVector, WiredumpXmlMatchesTheDecodedXml) {
  const auto& v = GetParam();
  const std::string command = std::string("'") + TESSEL_WIREDUMP + "' --xml '" + v.bin + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.size();) {
    const auto end = output.find('\n', at);
    lines.push_back(output.substr(at, end - at));
    at = end == std::string::npos ? output.size() : end + 1;
  }
  ExpectEnvelopes(test::SplitEnvelopes(test::ReadFile(v.xml)), lines, v.bin);
}
#endif

TEST_P(CodecVector, DecodesInProcessAndRoundTripsThroughTheWriter) {
  const auto& v = GetParam();
  const auto bytes = Bytes(v.bin);
  const auto expected = test::SplitEnvelopes(test::ReadFile(v.xml));
  const auto docs = DecodeStream({bytes});
  ExpectEnvelopes(expected, Render(docs), v.bin);

  // Write every envelope again on one writer session and read them back on one reader session.
  binxml::WriterSession writerSession;
  binxml::ReaderSession readerSession;
  binxml::Reader reader;
  std::vector<binxml::Document> again;
  for (const auto& d : docs) {
    binxml::Writer writer(&writerSession);
    binxml::WriteDocument(writer, d);
    std::vector<std::byte> payload;
    ASSERT_FALSE(writer.Finish(payload));
    std::span<const std::byte> document;
    ASSERT_FALSE(readerSession.Apply(payload, document));
    reader.Reset(document, &readerSession);
    again.emplace_back();
    ASSERT_FALSE(binxml::ReadDocument(reader, again.back()));
  }
  ExpectEnvelopes(expected, Render(again), v.bin + " (written again)");
}

INSTANTIATE_TEST_SUITE_P(Captures, CodecVector, ::testing::ValuesIn(AllVectors()),
                         [](const auto& c) { return NameOf(c.param); });

// Split at every byte: the result must not depend on how the bytes arrive.
TEST(CodecVectors, SplitAnywhereDecodesTheSame) {
  for (const char* name : {"mono/01-register-callbacks.s2c.bin", "mono/02-weighing-calls.c2s.bin",
                           "dotnet/echo-session.s2c.bin", "dotnet/session-messages.c2s.bin"}) {
    const auto bytes = Bytes(test::VectorsDir() + "/" + name);
    const auto whole = Render(DecodeStream({bytes}));
    const std::size_t step = bytes.size() > 4000 ? 7 : 1;
    for (std::size_t cut = 1; cut < bytes.size(); cut += step) {
      const std::span<const std::byte> all(bytes);
      ASSERT_EQ(Render(DecodeStream({all.first(cut), all.subspan(cut)})), whole)
          << name << " @" << cut;
    }
  }
}

// The .NET session messages are payloads without framing: applying them in order on one session
// gives the same envelopes as the framed stream.
TEST(CodecVectors, DotnetSessionPayloadsShareOneSession) {
  binxml::ReaderSession session;
  binxml::Reader reader;
  std::vector<binxml::Document> docs;
  for (int i = 1; i <= 3; ++i) {
    const auto payload =
        Bytes(test::VectorsDir() + "/dotnet/session-message-" + std::to_string(i) + ".bin");
    std::span<const std::byte> document;
    ASSERT_FALSE(session.Apply(payload, document));
    reader.Reset(document, &session);
    docs.emplace_back();
    ASSERT_FALSE(binxml::ReadDocument(reader, docs.back()));
  }
  ExpectEnvelopes(
      test::SplitEnvelopes(test::ReadFile(test::VectorsDir() + "/dotnet/session-messages.c2s.xml")),
      Render(docs), "session-message-N.bin");
}

// A truncated or corrupted capture is reported, never a crash or a hang.
TEST(CodecVectors, TruncatedAndCorruptStreamsFailCleanly) {
  const auto bytes = Bytes(test::VectorsDir() + "/mono/01-register-callbacks.c2s.bin");
  for (std::size_t cut = 1; cut < bytes.size(); cut += 13) {
    framing::FrameDecoder d;
    std::error_code ec;
    std::span<const std::byte> rest = std::span(bytes).first(cut);
    while (!rest.empty()) {
      rest = rest.subspan(d.Put(rest, ec));
      if (ec)
        break;
    }
    EXPECT_TRUE(ec == WireErrc::NeedMore || !ec || ec == WireErrc::InvalidRecordSequence) << cut;
  }
  auto corrupt = bytes;
  for (std::size_t at = 0; at < corrupt.size(); at += 11) {
    corrupt[at] ^= std::byte{0x5A};
    try {
      (void)DecodeStream({corrupt});
    } catch (const WireError&) {
    }
    corrupt[at] ^= std::byte{0x5A};
  }
}

}  // namespace
}  // namespace tessel::transport
