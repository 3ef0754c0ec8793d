/*
 * Checks how values are rendered as text and how strings map to numeric ids. The rendering
 * functions append to a string the caller owns, so small helpers and lambdas give each case a
 * fresh one and compare the whole result. The dictionary test compares the table with a check file
 * read at run time, then goes from id to string and back.
 */
#include "transport/binxml/Text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/XmlText.hpp"
#include "transport/binxml/StaticDictionary.hpp"

namespace tessel::transport::binxml {
namespace {

std::string D(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

std::string F(float v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

TEST(TextRendering, DoublesAsThePlatformsRoundTripFormat) {
  // Plain notation gives way to an exponent between 1e14 and 1e15 at the top and between 0.0001
  // and 0.00001 at the bottom. Exponents have a sign and at least two digits.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {12.345, "12.345"},
      {0.005, "0.005"},
      {-60.0, "-60"},
      {0.1, "0.1"},
      {1e14, "100000000000000"},
      {1e15, "1E+15"},
      {1e20, "1E+20"},
      {123456789012345680.0, "1.2345678901234568E+17"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1.5e-7, "1.5E-07"},
      {5e-324, "5E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(D(value), text) << text;
  // The float must be shortened as a float: widened to double first, it would show as
  // 1.100000023841858.
  EXPECT_EQ(F(1.1f), "1.1");
  EXPECT_EQ(F(150.25f), "150.25");
  EXPECT_EQ(F(std::numeric_limits<float>::max()), "3.4028235E+38");
  // Floats switch to an exponent sooner than doubles, yet the seven digits of 1234567 stay plain.
  EXPECT_EQ(F(1e7f), "1E+07");
  EXPECT_EQ(F(1234567.0f), "1234567");
}

TEST(TextRendering, DecimalsDatesDurationsGuidsAndBase64) {
  auto dec = [](std::uint64_t lo, std::uint8_t scale, bool negative) {
    std::string s;
    AppendDecimal(s, DecimalValue{lo, 0, scale, negative});
    return s;
  };
  EXPECT_EQ(dec(150, 2, false), "1.50");  // the scale is kept, as the platform does
  EXPECT_EQ(dec(5, 2, true), "-0.05");
  // A zero drops its sign but keeps its scale.
  EXPECT_EQ(dec(0, 1, true), "0.0");
  EXPECT_EQ(dec(7, 0, false), "7");

  auto date = [](std::int64_t ticks, DateTimeKind kind) {
    std::string s;
    AppendDateTime(s, DateTimeValue{ticks, kind});
    return s;
  };
  EXPECT_EQ(date(0, DateTimeKind::Unspecified), "0001-01-01T00:00:00");
  // Ticks are 100 ns counted from year 1, so 15 extra ticks are 1.5 microseconds and need all
  // seven fraction digits.
  EXPECT_EQ(date(621355968000000000 + 15, DateTimeKind::Utc), "1970-01-01T00:00:00.0000015Z");
  EXPECT_EQ(date(630873792000000000, DateTimeKind::Utc), "2000-02-29T00:00:00Z");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Local rendering depends on the zone set just above; even at UTC it carries a numeric offset
  // and not Z.
  EXPECT_EQ(date(630873792000000000, DateTimeKind::Local), "2000-02-29T00:00:00+00:00");

  auto span = [](std::int64_t ticks) {
    std::string s;
    AppendTimeSpan(s, ticks);
    return s;
  };
  EXPECT_EQ(span(0), "PT0S");
  EXPECT_EQ(span(15000000), "PT1.5S");
  // 26 hours split into a day and two hours; a whole day, as in the next case, has no T part.
  EXPECT_EQ(span(936000000000), "P1DT2H");
  EXPECT_EQ(span(864000000000), "P1D");
  // The minimum has no positive counterpart in 64 bits, so plain negation would overflow.
  EXPECT_EQ(span(std::numeric_limits<std::int64_t>::min()), "-P10675199DT2H48M5.4775808S");

  std::string b;
  AppendBase64(b, std::as_bytes(std::span("\x01\x02\x03\xFF", 4)));
  EXPECT_EQ(b, "AQID/w==");

  std::string x;
  AppendEscaped(x, "a<b>&\"\t\x01", true);
  EXPECT_EQ(x, "a&lt;b&gt;&amp;&quot;&#x9;&#1;");
}

TEST(TextRendering, Utf16ConversionsRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  std::vector<std::byte> utf16;
  AppendUtf8AsUtf16Le(utf16, text);
  EXPECT_EQ(utf16.size(), 2 * Utf16Length(text));
  std::string back;
  ASSERT_TRUE(AppendUtf16LeAsUtf8(back, utf16));
  EXPECT_EQ(back, text);
  std::size_t units = 0;
  EXPECT_TRUE(ValidateUtf8(text, units));
  // One unit for each of the first three characters and a surrogate pair for the emoji.
  EXPECT_EQ(units, 5u);
}

// The table agrees with the platform's except where DICTIONARY-CHECK.txt says it differs, and
// there it holds the document's strings.
TEST(StaticDictionary, MatchesTheCheckedTable) {
  const std::string check = test::ReadFile(test::VectorsDir() + "/mono/DICTIONARY-CHECK.txt");
  EXPECT_NE(check.find("487 strings, ids 0x00..0x3CC"), std::string::npos);
  EXPECT_EQ(StaticDictionary::Size(), 487u);
  EXPECT_EQ(*StaticDictionary::Lookup(0x3CC), "detail");
  // Ids are even, so 487 strings end at 2 * 486 = 0x3CC; 0x3CE is past the end and 3 is odd.
  EXPECT_FALSE(StaticDictionary::Lookup(0x3CE));
  EXPECT_FALSE(StaticDictionary::Lookup(3));
  std::size_t differences = 0;
  for (std::size_t at = check.find("(id 0x"); at != std::string::npos;
       at = check.find("(id 0x", at + 1)) {
    const auto id = static_cast<std::uint32_t>(std::strtoul(check.c_str() + at + 6, nullptr, 16));
    const auto doc = check.find("document \"", at) + 10;
    const std::string expected = check.substr(doc, check.find('"', doc) - doc);
    EXPECT_EQ(*StaticDictionary::Lookup(id), expected) << std::hex << id;
    ++differences;
  }
  // Without this count the loop would pass with nothing compared if the file's wording changed.
  EXPECT_EQ(differences, 5u);
  for (std::uint32_t id = 0; id < 2 * StaticDictionary::Size(); id += 2) {
    // Going back from the string to the same id also shows that no two entries hold the same
    // string.
    const auto s = *StaticDictionary::Lookup(id);
    EXPECT_EQ(StaticDictionary::Find(s), id) << s;
  }
  // Strings next to the table's: a prefix, an extension, the same head and tail with another
  // middle, another case, and names only a session dictionary has.
  for (const std::string_view miss :
       {"Envelop", "Envelopes", "http://www.w3.org/2005/09/addressing", "envelope", "GetScaleWeight",
        "urn:uuid:", "zz"}) {
    EXPECT_FALSE(StaticDictionary::Find(miss)) << miss;
  }
}

}  // namespace
}  // namespace tessel::transport::binxml
