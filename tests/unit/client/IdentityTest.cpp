// The client ID's form and the registration credential: the worked example,
// a credential captured from a registration, surrogate handling, absent values.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "client/Identity.hpp"
#include "tessel/client/Exceptions.hpp"

namespace tessel::client {
namespace {

// UTF-8 of a u8 literal.
std::string Utf8(const char8_t* text) {
  return reinterpret_cast<const char*>(text);
}

TEST(ClientID, IsALowerCaseVersion4GuidAndNewEachTime) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewClientID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CredentialTravelsAsXml, RefusesCharactersThatXmlCannotCarry) {
  EXPECT_TRUE(CredentialTravelsAsXml(RegistrationCredential("a", "b", "c")));
  // the second unit of this digest is U+000F
  EXPECT_FALSE(CredentialTravelsAsXml(RegistrationCredential("id491", "127.0.0.1", "")));
  EXPECT_FALSE(CredentialTravelsAsXml("ab\tc"));
  EXPECT_FALSE(CredentialTravelsAsXml(Utf8(u8"a\uFFFE")));
  EXPECT_FALSE(CredentialTravelsAsXml(Utf8(u8"a\uFFFF")));
  EXPECT_TRUE(CredentialTravelsAsXml(Utf8(u8" \uFFFD\U000220FD")));
}

// About one registration in 250 would need such a character: among a few
// thousand client IDs made for one host and description, none does.
TEST(ClientID, IsMadeSoThatItsFirstCredentialTravelsAsXml) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 4000; ++i) {
    const std::string id = NewClientIDFor("127.0.0.1", "line 3");
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(CredentialTravelsAsXml(RegistrationCredential(id, "127.0.0.1", "line 3"))) << id;
  }
  EXPECT_TRUE(std::regex_match(NewClientIDFor(std::string(), "d"), form));
}

struct CredentialCase {
  const char* name;
  std::string clientID;
  std::string hostAddress;
  api::OptionalString description;
  std::string credential;  // UTF-8 of the eight code units
};

class Credential : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(Credential, IsTheDigestReadAsUtf16) {
  const auto& c = GetParam();
  EXPECT_EQ(RegistrationCredential(c.clientID, c.hostAddress, c.description), c.credential);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Credential,
    ::testing::Values(
        // digest ce 14 73 cf 80 c6 b3 fd a8 e3 df c0 06 ad c3 15
        CredentialCase{"Example", "a", "b", "c",
                       Utf8(u8"\u14CE\uCF73\uC680\uFDB3\uE3A8\uC0DF\uAD06\u15C3")},
        // as a registration of the captured wire vectors sent it
        CredentialCase{"Captured", "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", "127.0.0.1",
                       "Line 3 filling station",
                       Utf8(u8"\uB173\u7BDB\u5F58\uB54C\u9C1B\uE60A\u4150\uEFC1")},
        // the second unit, 0xDD3A, is a lone low surrogate
        CredentialCase{"LoneSurrogate", "id", "host", "5",
                       Utf8(u8"\u9A09\uFFFD\u1CA7\u812F\u5670\u276A\u1736\u265E")},
        // units 0xD848 0xDCFD form a pair: one character, U+220FD
        CredentialCase{"SurrogatePair", "id", "host", "281",
                       Utf8(u8"\u46AC\u392B\U000220FD\u14C1\uF3D9\u03CA\u49EB")},
        // an absent description counts as empty: the digest of "a" "b" alone
        CredentialCase{"AbsentDescription", "a", "b", std::nullopt,
                       RegistrationCredential("a", "b", std::string())}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Credential, RefusesAnAbsentOrEmptyClientIDOrHostAddress) {
  EXPECT_THROW((void)RegistrationCredential(std::nullopt, "h", "d"), api::ArgumentNullError);
  EXPECT_THROW((void)RegistrationCredential("", "h", "d"), api::ArgumentNullError);
  EXPECT_THROW((void)RegistrationCredential("id", std::nullopt, "d"), api::ArgumentNullError);
  EXPECT_THROW((void)RegistrationCredential("id", "", "d"), api::ArgumentNullError);
  EXPECT_NO_THROW((void)RegistrationCredential("id", "h", ""));
}

TEST(Credential, TextOutsideAsciiIsDigestedAsUtf16) {
  // "é" is one UTF-16 unit (e9 00), "😀" a pair (3d d8 00 de).
  EXPECT_EQ(Utf8ToUtf16(Utf8(u8"\u00E9\U0001F600")), u"\u00E9\U0001F600");
  EXPECT_NE(RegistrationCredential("id", "h", Utf8(u8"\u00E9")),
            RegistrationCredential("id", "h", "e"));
}

TEST(TextConversion, IllFormedUtf8BecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"\x80", u"\uFFFD"},                                // a lone continuation byte
      {"\xC3", u"\uFFFD"},                                // cut short at the end
      {"\xE2\x82x", u"\uFFFDx"},                          // cut short before an ASCII letter
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE2\x82\xAC", u"a\u20AC"},                      // well-formed
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << ::testing::PrintToString(c.utf8);
}

TEST(TextConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(Utf16ToUtf8(u"\xD800"), Utf8(u8"\uFFFD"));
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00\xD800"), Utf8(u8"\uFFFD\uFFFD"));
  EXPECT_EQ(Utf16ToUtf8(u"a\xD83D\xDE00z"), Utf8(u8"a\U0001F600z"));
  EXPECT_EQ(Utf16ToUtf8(u"\xD83Dz"), Utf8(u8"\uFFFDz"));
}

}  // namespace
}  // namespace tessel::client
