// The Structure Examples of MC-NBFX, MC-NBFS and MC-NBFSE: each decodes to its XML, and what the
// writer makes of the decoded infoset decodes back to the same XML.
#include <gtest/gtest.h>

#include <map>

#include "support/TestBytes.hpp"
#include "support/XmlText.hpp"
#include "transport/binxml/Document.hpp"

namespace tessel::transport::binxml {
namespace {

using test::Hex;

// MC-NBFX leaves the dictionary to the producer and consumer; its examples call string N "strN".
class NumberedDictionary final : public Dictionary {
 public:
  // Makes a string up on the first request, so Lookup(14) gives "str14". No id is refused, which
  // means that an example using this dictionary cannot fail for an unknown string.
  std::optional<std::string_view> Lookup(std::uint32_t id) const override {
    // Does nothing when the id is already present, so one search serves both the first and the
    // repeated lookup.
    auto [it, inserted] = strings_.try_emplace(id);
    // Filled in only once; assigning again would write to a string that earlier callers may still
    // hold a view of.
    if (inserted)
      it->second = "str" + std::to_string(id);
    // The view points into the map's node. Nodes of a std::map stay where they are as it grows, so
    // earlier views remain valid until the dictionary is destroyed.
    return std::string_view(it->second);
  }

 private:
  // Mutable because Lookup is const yet adds entries. There is no lock, so one dictionary must not
  // be used from several threads at once.
  mutable std::map<std::uint32_t, std::string> strings_;
};

// Tells Decode how to resolve string ids. Numbered installs NumberedDictionary, Static leaves the
// reader with the dictionary it already has, and Session does the same but first applies the
// string table that opens the payload.
enum class Dict { Numbered, Static, Session };

// Holds pointers to string literals only, so the copies that gtest makes of the rows are cheap and
// stay valid for the whole run.
struct Example {
  // Serves as the last part of the test's name, so no two rows may share one and only letters and
  // digits belong in it.
  const char* name;
  Dict dict;
  // Hex for the whole payload, including the string table for Dict::Session. Long rows are split
  // into adjacent literals that the compiler joins; Hex ignores the spaces, so a split may fall
  // between any two bytes.
  const char* bytes;
  // Need not be a complete document: the Array row has three top-level elements and the Comment
  // row has none. Line breaks and indentation between elements do not matter, as in the two
  // envelope rows.
  const char* xml;
};

// The bytes of each example without the record-type column of the document's table. (The
// doubles of the DoubleText examples are not e and pi exactly; their shortest round-trip forms
// have 15 digits, which is what the table shows.)
const Example kExamples[] = {
    {"EndElement", Dict::Numbered, "40 03 64 6F 63 01", "<doc></doc>"},
    {"Comment", Dict::Numbered, "02 07 63 6F 6D 6D 65 6E 74", "<!--comment-->"},
    {"Array", Dict::Numbered, "03 40 03 61 72 72 01 8B 03 33 33 88 88 DD DD",
     "<arr>13107</arr><arr>-30584</arr><arr>-8739</arr>"},
    {"ShortAttribute", Dict::Numbered, "40 03 64 6F 63 04 04 61 74 74 72 84 01",
     R"(<doc attr="false"></doc>)"},
    {"Attribute", Dict::Numbered,
     "40 03 64 6F 63 09 03 70 72 65 0A 68 74 74 70 3A 2F 2F 61 62 63 05 03 70 72 65 04 61 74 74 72 "
     "84 01",
     R"(<doc xmlns:pre="http://abc" pre:attr="false"></doc>)"},
    {"ShortDictionaryAttribute", Dict::Numbered, "40 03 64 6F 63 06 08 86 01",
     R"(<doc str8="true"></doc>)"},
    {"DictionaryAttribute", Dict::Numbered,
     "40 03 64 6F 63 09 03 70 72 65 0A 68 74 74 70 3A 2F 2F 61 62 63 07 03 70 72 65 00 86 01",
     R"(<doc xmlns:pre="http://abc" pre:str0="true"></doc>)"},
    {"ShortXmlnsAttribute", Dict::Numbered, "40 03 64 6F 63 08 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<doc xmlns="http://abc"></doc>)"},
    {"XmlnsAttribute", Dict::Numbered,
     "40 03 64 6F 63 09 01 70 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<doc xmlns:p="http://abc"></doc>)"},
    {"ShortDictionaryXmlnsAttribute", Dict::Numbered, "40 03 64 6F 63 0A 04 01",
     R"(<doc xmlns="str4"></doc>)"},
    {"DictionaryXmlnsAttribute", Dict::Numbered, "40 03 64 6F 63 0B 01 70 04 01",
     R"(<doc xmlns:p="str4"></doc>)"},
    {"PrefixDictionaryAttributeF", Dict::Numbered,
     "40 03 64 6F 63 09 01 66 0A 68 74 74 70 3A 2F 2F 61 62 63 11 0B 98 05 68 65 6C 6C 6F 01",
     R"(<doc xmlns:f="http://abc" f:str11="hello"></doc>)"},
    {"PrefixDictionaryAttributeX", Dict::Numbered,
     "40 03 64 6F 63 09 01 78 0A 68 74 74 70 3A 2F 2F 61 62 63 23 15 98 05 77 6F 72 6C 64 01",
     R"(<doc xmlns:x="http://abc" x:str21="world"></doc>)"},
    {"PrefixAttributeK", Dict::Numbered,
     "40 03 64 6F 63 09 01 6B 0A 68 74 74 70 3A 2F 2F 61 62 63 30 04 61 74 74 72 86 01",
     R"(<doc xmlns:k="http://abc" k:attr="true"></doc>)"},
    {"PrefixAttributeZ", Dict::Numbered,
     "40 03 64 6F 63 09 01 7A 0A 68 74 74 70 3A 2F 2F 61 62 63 3F 03 61 62 63 98 03 78 79 7A 01",
     R"(<doc xmlns:z="http://abc" z:abc="xyz"></doc>)"},
    {"ShortElement", Dict::Numbered, "40 03 64 6F 63 01", "<doc></doc>"},
    {"Element", Dict::Numbered,
     "41 03 70 72 65 03 64 6F 63 09 03 70 72 65 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<pre:doc xmlns:pre="http://abc"></pre:doc>)"},
    {"ShortDictionaryElement", Dict::Numbered, "42 0E 01", "<str14></str14>"},
    {"DictionaryElement", Dict::Numbered,
     "43 03 70 72 65 0E 09 03 70 72 65 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<pre:str14 xmlns:pre="http://abc"></pre:str14>)"},
    {"PrefixDictionaryElementA", Dict::Numbered,
     "44 0A 09 01 61 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<a:str10 xmlns:a="http://abc"></a:str10>)"},
    {"PrefixDictionaryElementS", Dict::Numbered,
     "56 26 09 01 73 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<s:str38 xmlns:s="http://abc"></s:str38>)"},
    {"PrefixElementA", Dict::Numbered,
     "5E 05 68 65 6C 6C 6F 09 01 61 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<a:hello xmlns:a="http://abc"></a:hello>)"},
    {"PrefixElementS", Dict::Numbered,
     "70 09 4D 79 4D 65 73 73 61 67 65 09 01 73 0A 68 74 74 70 3A 2F 2F 61 62 63 01",
     R"(<s:MyMessage xmlns:s="http://abc"></s:MyMessage>)"},
    {"ZeroText", Dict::Numbered, "40 03 64 6F 63 06 A0 03 80 01", R"(<doc str416="0"></doc>)"},
    {"ZeroTextWithEndElement", Dict::Numbered, "40 03 61 62 63 81", "<abc>0</abc>"},
    {"OneText", Dict::Numbered, "40 03 64 6F 63 06 00 82 01", R"(<doc str0="1"></doc>)"},
    {"OneTextWithEndElement", Dict::Numbered, "40 03 61 62 63 83", "<abc>1</abc>"},
    {"FalseText", Dict::Numbered, "40 03 64 6F 63 06 00 84 01", R"(<doc str0="false"></doc>)"},
    {"FalseTextWithEndElement", Dict::Numbered, "40 03 61 62 63 85", "<abc>false</abc>"},
    {"TrueText", Dict::Numbered, "40 03 64 6F 63 06 00 86 01", R"(<doc str0="true"></doc>)"},
    {"TrueTextWithEndElement", Dict::Numbered, "40 03 61 62 63 87", "<abc>true</abc>"},
    {"Int8Text", Dict::Numbered, "40 03 64 6F 63 06 EC 01 88 DE 01", R"(<doc str236="-34"></doc>)"},
    {"Int8TextWithEndElement", Dict::Numbered, "42 9A 01 89 7F", "<str154>127</str154>"},
    {"Int16Text", Dict::Numbered, "40 03 64 6F 63 06 EC 01 8A 00 80 01",
     R"(<doc str236="-32768"></doc>)"},
    {"Int16TextWithEndElement", Dict::Numbered, "42 9A 01 8B FF 7F", "<str154>32767</str154>"},
    {"Int32Text", Dict::Numbered, "40 03 64 6F 63 06 EC 01 8C 15 CD 5B 07 01",
     R"(<doc str236="123456789"></doc>)"},
    {"Int32TextWithEndElement", Dict::Numbered, "42 9A 01 8D FF FF FF 7F",
     "<str154>2147483647</str154>"},
    {"Int64Text", Dict::Numbered, "40 03 64 6F 63 06 EC 01 8E 00 00 00 80 00 00 00 00 01",
     R"(<doc str236="2147483648"></doc>)"},
    {"Int64TextWithEndElement", Dict::Numbered, "42 9A 01 8F 00 00 00 00 00 01 00 00",
     "<str154>1099511627776</str154>"},
    {"FloatText", Dict::Numbered, "40 03 64 6F 63 04 01 61 90 CD CC 8C 3F 01",
     R"(<doc a="1.1"></doc>)"},
    {"FloatTextWithEndElement", Dict::Numbered, "40 05 50 72 69 63 65 91 CD CC 01 42",
     "<Price>32.45</Price>"},
    {"DoubleText", Dict::Numbered, "40 03 64 6F 63 04 01 61 92 74 57 14 8B 0A BF 05 40 01",
     R"(<doc a="2.71828182845905"></doc>)"},
    {"DoubleTextWithEndElement", Dict::Numbered, "40 02 50 49 93 11 2D 44 54 FB 21 09 40",
     "<PI>3.14159265358979</PI>"},
    {"DecimalText", Dict::Numbered,
     "40 03 64 6F 63 04 03 69 6E 74 94 00 00 06 00 00 00 00 00 80 2D 4E 00 00 00 00 00 01",
     R"(<doc int="5.123456"></doc>)"},
    {"DecimalTextWithEndElement", Dict::Numbered,
     "40 08 4D 61 78 56 61 6C 75 65 95 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF",
     "<MaxValue>79228162514264337593543950335</MaxValue>"},
    {"DateTimeText", Dict::Numbered, "40 03 64 6F 63 06 6E 96 FF 3F 37 F4 75 28 CA 2B 01",
     R"(<doc str110="9999-12-31T23:59:59.9999999"></doc>)"},
    {"DateTimeTextWithEndElement", Dict::Numbered, "42 6C 97 00 40 8E F9 5B 47 C8 08",
     "<str108>2006-05-17T00:00:00</str108>"},
    {"Chars8Text", Dict::Numbered, "40 03 64 6F 63 98 05 68 65 6C 6C 6F 01", "<doc>hello</doc>"},
    {"Chars8TextWithEndElement", Dict::Numbered, "40 01 61 99 05 68 65 6C 6C 6F", "<a>hello</a>"},
    {"Chars16Text", Dict::Numbered, "40 03 64 6F 63 9A 05 00 68 65 6C 6C 6F 01",
     "<doc>hello</doc>"},
    {"Chars16TextWithEndElement", Dict::Numbered, "40 01 61 9B 05 00 68 65 6C 6C 6F",
     "<a>hello</a>"},
    {"Chars32Text", Dict::Numbered, "40 03 64 6F 63 9C 05 00 00 00 68 65 6C 6C 6F 01",
     "<doc>hello</doc>"},
    {"Chars32TextWithEndElement", Dict::Numbered, "40 01 61 9D 05 00 00 00 68 65 6C 6C 6F",
     "<a>hello</a>"},
    {"Bytes8Text", Dict::Numbered, "40 03 64 6F 63 9E 08 00 01 02 03 04 05 06 07 01",
     "<doc>AAECAwQFBgc=</doc>"},
    {"Bytes8TextWithEndElement", Dict::Numbered,
     "40 06 42 61 73 65 36 34 9F 08 00 01 02 03 04 05 06 07", "<Base64>AAECAwQFBgc=</Base64>"},
    {"Bytes16Text", Dict::Numbered, "40 03 64 6F 63 A0 08 00 00 01 02 03 04 05 06 07 01",
     "<doc>AAECAwQFBgc=</doc>"},
    {"Bytes16TextWithEndElement", Dict::Numbered,
     "40 06 42 61 73 65 36 34 A1 08 00 00 01 02 03 04 05 06 07", "<Base64>AAECAwQFBgc=</Base64>"},
    {"Bytes32Text", Dict::Numbered, "40 03 64 6F 63 A2 08 00 00 00 00 01 02 03 04 05 06 07 01",
     "<doc>AAECAwQFBgc=</doc>"},
    {"Bytes32TextWithEndElement", Dict::Numbered,
     "40 06 42 61 73 65 36 34 A3 08 00 00 00 00 01 02 03 04 05 06 07",
     "<Base64>AAECAwQFBgc=</Base64>"},
    {"StartListText", Dict::Numbered,
     "40 03 64 6F 63 04 01 61 A4 88 7B 98 05 68 65 6C 6C 6F 86 A6 01",
     R"(<doc a="123 hello true"></doc>)"},
    {"EmptyText", Dict::Numbered, "40 03 64 6F 63 04 01 61 A8 01", R"(<doc a=""></doc>)"},
    {"EmptyTextWithEndElement", Dict::Numbered, "40 03 64 6F 63 A9", "<doc></doc>"},
    {"DictionaryText", Dict::Numbered, "40 03 64 6F 63 04 02 6E 73 AA 38 01",
     R"(<doc ns="str56"></doc>)"},
    {"DictionaryTextWithEndElement", Dict::Numbered, "40 04 54 79 70 65 AB C4 01",
     "<Type>str196</Type>"},
    {"UniqueIdText", Dict::Numbered,
     "40 03 64 6F 63 AC 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01",
     "<doc>urn:uuid:33221100-5544-7766-8899-aabbccddeeff</doc>"},
    {"UniqueIdTextWithEndElement", Dict::Numbered,
     "42 1A AD 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
     "<str26>urn:uuid:33221100-5544-7766-8899-aabbccddeeff</str26>"},
    {"TimeSpanText", Dict::Numbered, "40 03 64 6F 63 AE 00 C4 F5 32 FF FF FF FF 01",
     "<doc>-PT5M44S</doc>"},
    {"TimeSpanTextWithEndElement", Dict::Numbered, "42 94 07 AF 00 B0 8E F0 1B 00 00 00",
     "<str916>PT3H20M</str916>"},
    {"UuidText", Dict::Numbered,
     "40 03 64 6F 63 B0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 01",
     "<doc>03020100-0504-0706-0809-0a0b0c0d0e0f</doc>"},
    {"UuidTextWithEndElement", Dict::Numbered,
     "40 02 49 44 B1 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     "<ID>03020100-0504-0706-0809-0a0b0c0d0e0f</ID>"},
    {"UInt64Text", Dict::Numbered, "40 03 64 6F 63 B2 FF FF FF FF FF FF FF FF 01",
     "<doc>18446744073709551615</doc>"},
    {"UInt64TextWithEndElement", Dict::Numbered, "42 9A 01 B3 FE FF FF FF FF FF FF FF",
     "<str154>18446744073709551614</str154>"},
    {"BoolText", Dict::Numbered, "40 03 64 6F 63 B4 01 01", "<doc>true</doc>"},
    {"BoolTextWithEndElement", Dict::Numbered, "03 40 03 61 72 72 01 B5 05 01 00 01 00 01",
     "<arr>true</arr><arr>false</arr><arr>true</arr><arr>false</arr><arr>true</arr>"},
    {"UnicodeChars8Text", Dict::Numbered, "40 03 64 6F 63 04 01 75 B6 06 75 00 6E 00 69 00 01",
     R"(<doc u="uni"></doc>)"},
    {"UnicodeChars8TextWithEndElement", Dict::Numbered, "40 01 55 B7 06 75 00 6E 00 69 00",
     "<U>uni</U>"},
    {"UnicodeChars16Text", Dict::Numbered,
     "40 03 64 6F 63 04 03 75 31 36 B8 08 00 75 00 6E 00 69 00 32 00 01",
     R"(<doc u16="uni2"></doc>)"},
    {"UnicodeChars16TextWithEndElement", Dict::Numbered,
     "40 03 55 31 36 B9 08 00 75 00 6E 00 69 00 32 00", "<U16>uni2</U16>"},
    {"UnicodeChars32Text", Dict::Numbered,
     "40 03 64 6F 63 04 03 75 33 32 BA 04 00 00 00 33 00 32 00 01", R"(<doc u32="32"></doc>)"},
    {"UnicodeChars32TextWithEndElement", Dict::Numbered,
     "40 03 55 33 32 BB 04 00 00 00 33 00 32 00", "<U32>32</U32>"},
    {"QNameDictionaryText", Dict::Numbered, "40 03 64 6F 63 06 F0 06 BC 08 8E 07 01",
     R"(<doc str880="i:str910"></doc>)"},
    {"QNameDictionaryTextWithEndElement", Dict::Numbered, "40 04 54 79 70 65 BD 12 90 07",
     "<Type>s:str912</Type>"},
    // MC-NBFS: the SOAP example with the static dictionary.
    {"NbfsSoapEnvelope", Dict::Static,
     "56 02 0B 01 61 06 0B 01 73 04 56 08 44 0A 1E 00 82 99 06 61 63 74 69 6F 6E 01 56 0E 40 09 49 "
     "6E 76 65 6E 74 6F 72 79 81 01 01",
     R"(<s:Envelope xmlns:a="http://www.w3.org/2005/08/addressing"
          xmlns:s="http://www.w3.org/2003/05/soap-envelope">
        <s:Header><a:Action s:mustUnderstand="1">action</a:Action></s:Header>
        <s:Body><Inventory>0</Inventory></s:Body></s:Envelope>)"},
    // MC-NBFSE: the same document, its two strings announced in a string table.
    {"NbfseStringTable", Dict::Session,
     "11 06 61 63 74 69 6F 6E 09 49 6E 76 65 6E 74 6F 72 79 "
     "56 02 0B 01 61 06 0B 01 73 04 56 08 44 0A 1E 00 82 AB 01 01 56 0E 42 03 81 01 01",
     R"(<s:Envelope xmlns:a="http://www.w3.org/2005/08/addressing"
          xmlns:s="http://www.w3.org/2003/05/soap-envelope">
        <s:Header><a:Action s:mustUnderstand="1">action</a:Action></s:Header>
        <s:Body><Inventory>0</Inventory></s:Body></s:Envelope>)"},
};

// Decodes `payload` (with a string table first for Dict::Session) and renders it on one line.
std::string Decode(std::span<const std::byte> payload, Dict dict, ReaderSession& session,
                   std::error_code& ec) {
  // Declared before the reader, which is given a pointer to it. Locals are destroyed in reverse
  // order, so the dictionary outlives both reader and doc.
  NumberedDictionary numbered;
  Reader reader;
  // Covers the whole payload at first; for Dict::Session, Apply narrows it to the bytes after the
  // string table.
  std::span<const std::byte> document = payload;
  if (dict == Dict::Session) {
    ec = session.Apply(payload, document);
    // A refused table leaves no document to read. The caller finds the reason in ec, next to an
    // empty string.
    if (ec)
      return {};
  }
  // The session is passed in every mode. For Numbered and Static the tests hand in a new one with
  // no strings in it.
  reader.Reset(document, &session);
  if (dict == Dict::Numbered)
    reader.SetDictionary(&numbered);
  Document doc;
  // A failure here does not stop the rendering below, so the returned text means something only
  // after the caller has checked ec.
  ec = ReadDocument(reader, doc);
  // Without indentation the output gains no line breaks, which the direct text comparison of the
  // Comment row relies on. The result is an owned string, so nothing in it depends on the locals
  // that end here.
  return ToXml(doc, {.indent = false});
}

// Compares as XML; a document of several elements is compared inside a common parent.
void ExpectSameXml(const std::string& expected, const std::string& actual) {
  // ParseXml drops comments, so a comparison as XML would find two different comments equal. An
  // example that starts with a comment is therefore compared letter by letter.
  if (expected.rfind("<!--", 0) == 0) {
    EXPECT_EQ(expected, actual);
    return;
  }
  std::string error;
  // ParseXml accepts one root only, and the three <arr> elements of the Array row would fail as
  // content after the root. Both sides get the same wrapper, so it adds no difference of its own.
  const auto e = test::ParseXml("<root>" + expected + "</root>", &error);
  // ASSERT macros need a function returning void and leave only that function: after a failure
  // here the calling test still runs on to its next step.
  ASSERT_TRUE(e) << error;
  const auto a = test::ParseXml("<root>" + actual + "</root>", &error);
  ASSERT_TRUE(a) << error << " in " << actual;
  // Comparing with "" rather than testing for emptiness makes a failure print the list of
  // differences, each with its path.
  EXPECT_EQ("", test::DiffXml(*e, *a)) << "decoded: " << actual;
}

// Adds nothing to the gtest base; it gives the suite its name and the type of its parameter.
class StructureExample : public ::testing::TestWithParam<Example> {};

// Runs in two halves: the bytes must decode to the listed XML, and the tree built from them, once
// written and decoded again, must give that XML too. The written bytes are not compared with the
// original ones, so the writer may choose other records for the same content.
TEST_P(StructureExample, DecodesToItsXmlAndRoundTrips) {
  const Example& ex = GetParam();
  const auto bytes = Hex(ex.bytes);
  ReaderSession session;
  std::error_code ec;
  const std::string xml = Decode(bytes, ex.dict, session, ec);
  // Stops before the XML is compared, since the text is of no use after a failed decode.
  ASSERT_FALSE(ec) << ec.message();
  ExpectSameXml(ex.xml, xml);

  // Decode again into a tree, write it (names into a fresh session), and decode what was written.
  ReaderSession first;
  // Decode returns only text, while the writer needs the tree, so its steps are repeated here. The
  // dictionary, the session and the bytes stay alive until the tree has been written, so strings
  // that the tree may refer to are still there.
  NumberedDictionary numbered;
  Reader reader;
  std::span<const std::byte> document = bytes;
  if (ex.dict == Dict::Session) {
    // Fills the session and moves document past the table, in that order before Reset. Otherwise
    // the reader would take the table for records and find no strings for the session ids.
    ASSERT_FALSE(first.Apply(bytes, document));
  }
  reader.Reset(document, &first);
  if (ex.dict == Dict::Numbered)
    reader.SetDictionary(&numbered);
  Document doc;
  ASSERT_FALSE(ReadDocument(reader, doc));
  // Declared ahead of the writer that gets its address, so it is destroyed after the writer. It
  // starts empty, just as the session that reads the result does.
  WriterSession writerSession;
  Writer writer(&writerSession);
  WriteDocument(writer, doc);
  std::vector<std::byte> written;
  // The test looks for a writing error only here; the calls before it are not checked.
  ASSERT_FALSE(writer.Finish(written));
  // A new session is needed because ids are handed out in order of arrival. The string table
  // example has already put two strings into first, so a reused session would number the written
  // strings from 5 instead of 1.
  ReaderSession second;
  // Dict::Session holds for every example, whatever its own dictionary was, because the writer was
  // given a session and its output opens with a string table. Names such as str14 must by now be
  // written as strings: NumberedDictionary is not installed for this decode and could not supply
  // them.
  const std::string again = Decode(written, Dict::Session, second, ec);
  // The written bytes exist nowhere in the source, so a failure prints them in the same hex
  // notation as the table and they can be pasted back into a test.
  ASSERT_FALSE(ec) << ec.message() << " in " << test::ToHex(written);
  // Compared with the listed XML and not with the first decoded text, so both halves are held to
  // the same reference.
  ExpectSameXml(ex.xml, again);
}

// Makes one test per row, named after it, such as
// Documents/StructureExample.DecodesToItsXmlAndRoundTrips/Array, so a single example can be run
// with a filter.
INSTANTIATE_TEST_SUITE_P(Documents, StructureExample, ::testing::ValuesIn(kExamples),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tessel::transport::binxml
