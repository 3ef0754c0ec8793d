/*
 * Checks the exact bytes that the binary XML writer puts out. Written runs a body against a new
 * Writer, calls Finish and returns the output as hex or the error as text, so both outcomes
 * compare as strings. Single values go through one parameterized test; the other tests cover
 * names, session strings, misuse, lists and comments. A WriterSession shared by several documents
 * keeps its strings, so the order of those calls changes the expected bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/TestBytes.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"

namespace tessel::transport::binxml {
namespace {

using test::Hex;
using test::ToHex;

// Mistakes made in the body surface only through Finish. With a null session, names outside the
// static dictionary are written inline.
std::string Written(const std::function<void(Writer&)>& body, WriterSession* session = nullptr) {
  Writer w(session);
  body(w);
  std::vector<std::byte> out;
  if (auto ec = w.Finish(out))
    return "error: " + ec.message();
  return ToHex(out);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct ValueCase {
  const char* name;
  std::function<void(Writer&)> write;
  const char* bytes;  // of <a>value</a>
};

// Each expectation starts with 40 01 78, the element x, and its text record has an odd code, which
// also closes the element. Numbers take the smallest record that keeps the value: 127 fits a
// signed byte (89), but 200 and 240 need two bytes (8B), low byte first. Integral floating values
// go as integers, so 300.0 becomes 2C 01, while 1.5 fits a float and 12.345 keeps all eight bytes.
const ValueCase kValues[] = {
    {"IntZero", [](Writer& w) { w.WriteInt32(0); }, "40 01 78 81"},
    {"IntOne", [](Writer& w) { w.WriteInt32(1); }, "40 01 78 83"},
    {"IntMinusOne", [](Writer& w) { w.WriteInt32(-1); }, "40 01 78 89 FF"},
    {"Int16", [](Writer& w) { w.WriteInt32(240); }, "40 01 78 8B F0 00"},
    {"Int32", [](Writer& w) { w.WriteInt32(-2147483647 - 1); }, "40 01 78 8D 00 00 00 80"},
    {"Int64", [](Writer& w) { w.WriteInt64(1LL << 40); }, "40 01 78 8F 00 00 00 00 00 01 00 00"},
    {"UInt64Small", [](Writer& w) { w.WriteUInt64(127); }, "40 01 78 89 7F"},
    {"UInt64Max", [](Writer& w) { w.WriteUInt64(~0ULL); }, "40 01 78 B3 FF FF FF FF FF FF FF FF"},
    {"UInt8", [](Writer& w) { w.WriteUInt8(200); }, "40 01 78 8B C8 00"},
    {"DoubleIntegral", [](Writer& w) { w.WriteDouble(300.0); }, "40 01 78 8B 2C 01"},
    {"DoubleExactInFloat", [](Writer& w) { w.WriteDouble(1.5); }, "40 01 78 91 00 00 C0 3F"},
    {"DoubleInexact", [](Writer& w) { w.WriteDouble(12.345); },
     "40 01 78 93 71 3D 0A D7 A3 B0 28 40"},
    {"DoubleInfinity", [](Writer& w) { w.WriteDouble(std::numeric_limits<double>::infinity()); },
     "40 01 78 91 00 00 80 7F"},
    {"DoubleNaN", [](Writer& w) { w.WriteDouble(std::numeric_limits<double>::quiet_NaN()); },
     "40 01 78 93 00 00 00 00 00 00 F8 7F"},
    {"FloatIntegral", [](Writer& w) { w.WriteFloat(-2.0f); }, "40 01 78 89 FE"},
    {"FloatFraction", [](Writer& w) { w.WriteFloat(2.5f); }, "40 01 78 91 00 00 20 40"},
    {"Bool", [](Writer& w) { w.WriteBool(true); }, "40 01 78 87"},
    {"StringUtf8", [](Writer& w) { w.WriteString("h\xC3\xA9"); }, "40 01 78 99 03 68 C3 A9"},
    // Mostly three-byte characters are shorter in UTF-16, as Mono writes them.
    {"StringUtf16", [](Writer& w) { w.WriteString("\xEB\x85\xB3\xE7\xAF\x9B"); },
     "40 01 78 B7 04 73 B1 DB 7B"},
    {"EmptyString", [](Writer& w) { w.WriteString(""); }, "40 01 78 A9"},
    {"Bytes", [](Writer& w) { w.WriteBytes(Hex("01 02 03")); }, "40 01 78 9F 03 01 02 03"},
    {"UniqueId",
     [](Writer& w) {
       GuidBytes g{};
       g[0] = 0xAB;
       w.WriteUniqueId(g);
     },
     "40 01 78 AD AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"StaticDictionaryText",
     [](Writer& w) { w.WriteDictionaryString("http://www.w3.org/2005/08/addressing/anonymous"); },
     "40 01 78 AB 14"},
    {"TimeSpan", [](Writer& w) { w.WriteTimeSpan(-3440000000); },
     "40 01 78 AF 00 C4 F5 32 FF FF FF FF"},
};

class WriterValue : public ::testing::TestWithParam<ValueCase> {};

// The value comes last in the element, so no separate 01 follows it. Passing the expected text
// through Hex and ToHex gives both sides the same format.
TEST_P(WriterValue, UsesTheSmallestRecordAndTheWithEndElementForm) {
  EXPECT_EQ(Written([&](Writer& w) {
              w.StartElement("", "x");
              GetParam().write(w);
              w.EndElement();
            }),
            ToHex(Hex(GetParam().bytes)));
}

INSTANTIATE_TEST_SUITE_P(Texts, WriterValue, ::testing::ValuesIn(kValues),
                         [](const auto& c) { return std::string(c.param.name); });

// Static names have even ids and session names odd ones. The first output starts with 18, the 24
// bytes of new strings: 1 + 9 for Inventory and 1 + 13 for urn:inventory. They get ids 1 and 3,
// seen in 42 01 and 0A 03, while Envelope is 56 02.
TEST(Writer, NamesFromTheStaticDictionaryAndTheSession) {
  WriterSession session;
  auto envelope = [](Writer& w) {
    w.StartElement("s", "Envelope");
    w.WriteXmlnsAttribute("s", "http://www.w3.org/2003/05/soap-envelope");
    w.StartElement("", "Inventory");
    w.WriteXmlnsAttribute("", "urn:inventory");
    w.WriteAttribute("s", "mustUnderstand", TextView::String("1"));
    w.WriteInt32(0);
    w.EndElement();
    w.EndElement();
  };
  // The first envelope announces its new strings; the second refers to them only.
  EXPECT_EQ(Written(envelope, &session),
            "18 09 49 6E 76 65 6E 74 6F 72 79 0D 75 72 6E 3A 69 6E 76 65 6E 74 6F 72 79 "
            "56 02 0B 01 73 04 42 01 0A 03 1E 00 98 01 31 81 01");
  // The leading 00 is an empty string table; the rest repeats the first body because the session
  // kept both ids.
  EXPECT_EQ(Written(envelope, &session), "00 56 02 0B 01 73 04 42 01 0A 03 1E 00 98 01 31 81 01");

  // Without a session, strings go inline; long prefixes use the general records.
  EXPECT_EQ(Written([](Writer& w) {
              w.StartElement("pre", "x");
              w.WriteXmlnsAttribute("pre", "urn:p");
              // An empty attribute value is A8, which ends no element, so a separate 01 has to
              // follow.
              w.WriteAttribute("pre", "y", TextView::String(""));
              w.EndElement();
            }),
            "41 03 70 72 65 01 78 09 03 70 72 65 05 75 72 6E 3A 70 05 03 70 72 65 01 79 A8 01");
}

TEST(Writer, SessionFullWritesNamesInline) {
  // With its length, abcdef takes 7 of the 8 bytes, so ghijkl finds no room and goes inline after
  // 40, without an error.
  WriterSession session(8);
  EXPECT_EQ(Written(
                [](Writer& w) {
                  w.StartElement("", "abcdef");
                  w.StartElement("", "ghijkl");  // would pass the 8 bytes
                  w.EndElement();
                  w.EndElement();
                },
                &session),
            "07 06 61 62 63 64 65 66 42 01 40 06 67 68 69 6A 6B 6C 01 01");
}

TEST(WriterSession, CountsEachStringWithItsLengthPrefix) {
  // As a .NET reader counts the session: "abcdef" takes 6 bytes and a 1-byte prefix.
  WriterSession fits(7);
  // The limit is inclusive: 7 bytes fit in 7.
  EXPECT_TRUE(fits.FindOrAdd("abcdef").has_value());
  WriterSession full(6);
  EXPECT_FALSE(full.FindOrAdd("abcdef").has_value());
  // A string of 128 bytes has a 2-byte prefix.
  const std::string long128(128, 'x');
  EXPECT_FALSE(WriterSession(129).FindOrAdd(long128).has_value());
  EXPECT_TRUE(WriterSession(130).FindOrAdd(long128).has_value());
}

TEST(Writer, MisuseIsReportedByFinish) {
  const std::function<void(Writer&)> misuses[] = {
      [](Writer& w) { w.EndElement(); },
      [](Writer& w) { w.StartElement("", "a"); },
      [](Writer& w) { w.WriteString("text outside an element"); },
      [](Writer& w) {
        // Text closes the start tag, so an attribute can't follow it.
        w.StartElement("", "a");
        w.WriteString("x");
        w.WriteAttribute("", "b", TextView::String("late"));
        w.EndElement();
      },
      [](Writer& w) { w.StartElement("", ""); },
      [](Writer& w) {
        w.StartElement("", "a");
        // C3 opens a two-byte sequence that is never completed.
        w.WriteString("\xC3");
        w.EndElement();
      },
      [](Writer& w) {
        w.StartElement("", "a");
        // Only the default namespace may be set to empty; a prefix may not.
        w.WriteXmlnsAttribute("p", "");
        w.EndElement();
      },
      // Names that are not UTF-8, in each place a name goes.
      [](Writer& w) { w.StartElement("", "\xC3"); },
      [](Writer& w) { w.StartElement("\xFF\xFF", "a"); },
      [](Writer& w) {
        w.StartElement("", "a");
        w.WriteAttribute("", "\xC3", TextView::String("v"));
        w.EndElement();
      },
      [](Writer& w) {
        w.StartElement("", "a");
        w.WriteXmlnsAttribute("p", "urn:\xC3");
        w.EndElement();
      },
      [](Writer& w) {
        w.StartElement("", "a");
        // The xmlns prefix is reserved and can't be declared.
        w.WriteXmlnsAttribute("xmlns", "urn:x");
        w.EndElement();
      },
  };
  for (const auto& misuse : misuses) {
    WriterSession session;
    EXPECT_EQ(Written(misuse), "error: " + make_error_code(WireErrc::InvalidArgument).message());
    EXPECT_EQ(Written(misuse, &session),
              "error: " + make_error_code(WireErrc::InvalidArgument).message());
    // A failed document must leave no string pending, or the next one would announce strings it
    // doesn't use.
    EXPECT_EQ(session.PendingCount(), 0u);
  }
  WriterSession session;
  EXPECT_FALSE(session.FindOrAdd("\xC3").has_value());
}

TEST(Writer, ListsAndComments) {
  // The id 0xB6 needs two bytes of seven bits each, low bits first: 36 with the continuation bit
  // is B6, then 01. The list lies between A4 and A6, and its items use the even 98 because they
  // end no element; the last text, 99, does.
  EXPECT_EQ(Written([](Writer& w) {
              w.StartElement("", "a");
              const TextView items[] = {TextView::String("x"), TextView::String("y")};
              w.StartAttribute("", "l");
              w.WriteTextList(items);
              w.EndAttribute();
              w.WriteComment("c");
              w.WriteString("t");
              w.EndElement();
            }),
            "42 B6 01 04 01 6C A4 98 01 78 98 01 79 A6 02 01 63 99 01 74");  // "a" is static 0xB6
}

}  // namespace
}  // namespace tessel::transport::binxml
