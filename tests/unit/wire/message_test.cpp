// SOAP envelopes: the request form WCF writes, the session strings of a connection, decoded
// messages that outlive the session, faults in Mono's and the SOAP 1.2 form, and payloads that
// are no message.
#include <gtest/gtest.h>

#include <algorithm>

#include "WireTestSupport.hpp"
#include "transport/soap/Error.hpp"

namespace tessel::transport::soap {
namespace {

using test::wire::BinaryXml;
using test::wire::PayloadXml;
using test::wire::RoundTrip;
using test::wire::WriteXml;
using test::wire::XmlDifferences;

// The GUID in the byte order .NET uses: the first three fields are little-endian, the last eight
// bytes stand in text order. So bf 14 2e 8f reads as 8f2e14bf, 88 ed as ed88 and fd 48 as 48fd,
// which gives the urn:uuid:8f2e14bf-ed88-48fd-98ad-f923800adc62 that the tests below expect.
constexpr binxml::GuidBytes kId = {0xbf, 0x14, 0x2e, 0x8f, 0x88, 0xed, 0xfd, 0x48,
                                   0x98, 0xad, 0xf9, 0x23, 0x80, 0x0a, 0xdc, 0x62};

// relatesTo stays unset, which is what lets a test tell a request from a reply by its headers. The
// fault test fills in its own headers instead.
MessageHeaders Request(std::string action) {
  MessageHeaders h;
  h.action = std::move(action);
  h.messageId = kId;
  h.replyToAnonymous = true;
  h.to = "net.tcp://127.0.0.1:19001/APIService";
  return h;
}

// The lambda owns its copy of the text, so the writer can be kept and used for several messages.
// The text is parsed each time the body is written, so malformed XML shows as
// std::invalid_argument out of the encoding call and not here.
BodyWriter Xml(std::string xml) {
  return [xml = std::move(xml)](binxml::Writer& w) { WriteXml(w, xml); };
}

TEST(SoapMessages, RequestsAreWrittenAsWcfWritesThem) {
  binxml::WriterSession out;
  binxml::ReaderSession in;
  const auto payload = EncodeMessage(out, Request("http://tempuri.org/IAPIService/ShowSetupUI"),
                                     Xml("<ShowSetupUI xmlns='http://tempuri.org/'>"
                                         "<clientID>c1</clientID></ShowSetupUI>"));
  const std::string expected = R"(
    <s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://www.w3.org/2005/08/addressing">
      <s:Header>
        <a:Action s:mustUnderstand="1">http://tempuri.org/IAPIService/ShowSetupUI</a:Action>
        <a:MessageID>urn:uuid:8f2e14bf-ed88-48fd-98ad-f923800adc62</a:MessageID>
        <a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>
        <a:To s:mustUnderstand="1">net.tcp://127.0.0.1:19001/APIService</a:To>
      </s:Header>
      <s:Body><ShowSetupUI xmlns="http://tempuri.org/"><clientID>c1</clientID></ShowSetupUI></s:Body>
    </s:Envelope>)";
  // The comparison is by infoset, not by bytes: PayloadXml first applies the payload's string
  // table to the session, then renders the document behind it.
  EXPECT_EQ(XmlDifferences(expected, PayloadXml(in, payload)), "");

  IncomingMessage m;
  // PayloadXml has already applied this payload's string table to the other session. The decode
  // starts from a fresh one, as a peer that sees the payload for the first time.
  binxml::ReaderSession peer;
  ASSERT_FALSE(IncomingMessage::Decode(peer, payload, {}, m));
  EXPECT_EQ(m.Headers().action, "http://tempuri.org/IAPIService/ShowSetupUI");
  EXPECT_EQ(m.Headers().messageId, kId);
  EXPECT_FALSE(m.Headers().relatesTo.has_value());
  EXPECT_TRUE(m.Headers().replyToAnonymous);
  EXPECT_EQ(m.Headers().to, "net.tcp://127.0.0.1:19001/APIService");
  EXPECT_FALSE(m.IsFault());
}

// Writer and reader number the session strings independently, so they agree only while the reader
// sees each table the writer counted. A message that fails while it is encoded is never sent, so
// the names it introduced must not stay in the writer's session.
TEST(SoapMessages, SessionStringsAreAnnouncedOnceAndAFailedBodyLeavesNone) {
  binxml::WriterSession out;
  binxml::ReaderSession peer;
  const auto body = Xml("<Ping xmlns='urn:x'><clientID>c1</clientID></Ping>");
  const auto first = EncodeMessage(out, Request("urn:x/Ping"), body);
  ASSERT_NE(first.front(), std::byte{0});  // a string table with the new names
  EXPECT_THROW(EncodeMessage(out, Request("urn:x/Ping"),
                             [](binxml::Writer& w) {
                               // The names are written before the throw, so that the session has
                               // new strings to drop. A body that threw at once would not show the
                               // rollback.
                               WriteXml(w, "<Other xmlns='urn:y'><unused/></Other>");
                               throw std::runtime_error("body failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(out.PendingCount(), 0u);
  const auto second = EncodeMessage(out, Request("urn:x/Ping"), body);
  EXPECT_EQ(second.front(), std::byte{0});  // nothing new to announce
  // The second payload refers to names that the first one spelled out in its table, so the same
  // message takes fewer bytes.
  EXPECT_LT(second.size(), first.size());
  // The peer reads both in order with one session.
  for (const auto* p : {&first, &second}) {
    IncomingMessage m;
    // The second payload has an empty table, so its session names resolve only through what the
    // first one left in the peer's session. Swapping the two would break the decode.
    ASSERT_FALSE(IncomingMessage::Decode(peer, *p, {}, m));
    binxml::Reader r;
    ASSERT_FALSE(m.OpenBody(r));
    EXPECT_EQ(r.LocalName(), "Ping");
  }
}

// A decoded message keeps the session strings it uses, so it reads after the connection's
// session has changed (or on another thread while the connection goes on).
TEST(SoapMessages, DecodedMessagesOutliveTheSession) {
  // Both messages go through the same pair of sessions, so the second table extends the strings
  // that the first message was decoded with.
  binxml::WriterSession out;
  binxml::ReaderSession in;
  IncomingMessage m;
  ASSERT_FALSE(
      IncomingMessage::Decode(in,
                              EncodeMessage(out, Request("urn:x/Push"),
                                            Xml("<Push xmlns='urn:x'><weight>7</weight></Push>")),
                              {}, m));
  // More strings arrive, then the session is cleared: the message keeps what it knew.
  IncomingMessage later;
  ASSERT_FALSE(IncomingMessage::Decode(
      in, EncodeMessage(out, Request("urn:y/Other"), Xml("<Other xmlns='urn:y'><a>1</a></Other>")),
      {}, later));
  in.Clear();
  // Moving the message after the clear checks two things at once: that its strings do not depend
  // on the session, and that they are still valid at the message's new place.
  IncomingMessage moved = std::move(m);
  binxml::Reader r;
  ASSERT_FALSE(moved.OpenBody(r));
  EXPECT_EQ(r.LocalName(), "Push");
  EXPECT_EQ(r.NamespaceUri(), "urn:x");
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.LocalName(), "weight");
}

TEST(SoapMessages, FaultsReadInBothForms) {
  // Each fault body is parsed as XML on its own before it is written, so it has to bind the prefix
  // s itself. WriteXml then takes s as bound by the envelope and does not declare it again.
  const std::string kS = "xmlns:s='http://www.w3.org/2003/05/soap-envelope'";
  // The expected fault is an aggregate, filled in the order code, subcode, reason, detailName,
  // detailNamespace, hasDetail.
  struct Case {
    const char* name;
    std::string body;
    SoapFault expected;
  } cases[] = {
      {"Mono's form: unqualified code, no detail",
       "<s:Fault " + kS +
           "><s:Code><s:Value>Sender</s:Value></s:Code>"
           "<s:Reason><s:Text xml:lang=''>Bad request.</s:Text></s:Reason></s:Fault>",
       {"Sender", "", "Bad request.", "", "", false}},
      {"SOAP 1.2: qualified code and subcode, two reasons, a detail",
       "<s:Fault " + kS +
           "><s:Code><s:Value>s:Receiver</s:Value><s:Subcode>"
           "<s:Value>a:DestinationUnreachable</s:Value></s:Subcode></s:Code>"
           "<s:Reason><s:Text xml:lang='en-US'>Gone.</s:Text><s:Text xml:lang='de'>Weg.</s:Text>"
           "</s:Reason><s:Detail><ScaleNotExistExceptionFault "
           "xmlns='urn:faults'><ScaleNo>9</ScaleNo>"
           "</ScaleNotExistExceptionFault></s:Detail></s:Fault>",
       {"Receiver", "DestinationUnreachable", "Gone.", "ScaleNotExistExceptionFault", "urn:faults",
        true}},
  };
  // Codes are compared without their prefix: s:Receiver gives Receiver and
  // a:DestinationUnreachable gives DestinationUnreachable, while the unqualified Sender stays as
  // it is. Of two reason texts the first one counts, so Gone. is expected and not Weg.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeaders h;
    h.action = "http://www.w3.org/2005/08/addressing/soap/fault";
    h.relatesTo = kId;
    const auto m = RoundTrip(h, Xml(c.body));
    ASSERT_TRUE(m.IsFault());
    const auto& f = m.Fault();
    EXPECT_EQ(f.code, c.expected.code);
    EXPECT_EQ(f.subcode, c.expected.subcode);
    EXPECT_EQ(f.reason, c.expected.reason);
    EXPECT_EQ(f.hasDetail, c.expected.hasDetail);
    EXPECT_EQ(f.detailName, c.expected.detailName);
    EXPECT_EQ(f.detailNamespace, c.expected.detailNamespace);
    EXPECT_EQ(m.Headers().relatesTo, kId);
    binxml::Reader r;
    // The reader stands on the element inside s:Detail, not on s:Detail itself, so its name equals
    // detailName. Without a detail the call reports an error of its own and not an empty reader.
    const auto ec = m.OpenFaultDetail(r);
    if (c.expected.hasDetail) {
      ASSERT_FALSE(ec);
      EXPECT_EQ(r.LocalName(), c.expected.detailName);
    } else {
      EXPECT_EQ(ec, SoapErrc::MissingFaultDetail);
    }
  }
}

// A payload starts with the size of its string table; a zero byte there means that no strings
// follow. That suits the output of BinaryXml, which spells all names out and refers to no session
// string.
std::vector<std::byte> WithEmptyTable(std::vector<std::byte> document) {
  document.insert(document.begin(), std::byte{0});
  return document;
}

TEST(SoapMessages, PayloadsThatAreNoMessageGiveTheirError) {
  binxml::WriterSession out;
  const auto valid = EncodeMessage(out, Request("urn:x/A"), Xml("<A xmlns='urn:x'/>"));
  // Spliced into the XML texts below, since each of them is parsed alone and has to bind s.
  const std::string env = "xmlns:s='http://www.w3.org/2003/05/soap-envelope'";
  struct Case {
    const char* name;
    std::vector<std::byte> payload;
    std::error_code expected;
  } cases[] = {
      {"not an envelope", WithEmptyTable(BinaryXml("<Envelope xmlns='urn:x'/>")),
       SoapErrc::NotAnEnvelope},
      {"SOAP 1.1",
       WithEmptyTable(BinaryXml("<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'>"
                                "<s:Body/></s:Envelope>")),
       SoapErrc::UnsupportedEnvelopeVersion},
      {"no body", WithEmptyTable(BinaryXml("<s:Envelope " + env + "><s:Header/></s:Envelope>")),
       SoapErrc::MissingBody},
      {"cut in half",
       std::vector<std::byte>(valid.begin(),
                              valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2)),
       WireErrc::Truncated},
      {"string table longer than the payload",
       {std::byte{0x40}, std::byte{0x03}},
       WireErrc::LyingLength},
      {"empty", {}, WireErrc::Truncated},
  };
  for (const auto& c : cases) {
    // Each case gets its own session, so strings taken from a payload that then fails cannot
    // affect the next case.
    binxml::ReaderSession in;
    IncomingMessage m;
    const auto ec = IncomingMessage::Decode(in, c.payload, {}, m);
    EXPECT_EQ(ec, c.expected) << c.name << ": " << ec.message();
    binxml::Reader r;
    // After a failed decode the message counts as not decoded, so asking for its body gives an
    // error and not a reader on partial data.
    EXPECT_EQ(m.OpenBody(r), SoapErrc::NotDecoded) << c.name;
  }
}

// The body is read once, by the reader of whoever takes the message: an error inside it shows
// there, and the headers still decode.
TEST(SoapMessages, TheBodyIsReadByItsReaderOnly) {
  binxml::WriterSession out;
  auto payload = EncodeMessage(out, Request("urn:x/Push"),
                               Xml("<Push xmlns='urn:x'><weight>7</weight></Push>"));
  // The weight's Chars8TextWithEndElement record ("7") becomes a record no format defines.
  const std::byte text[] = {std::byte{0x99}, std::byte{0x01}, std::byte{'7'}};
  // The three bytes are the record type, the length 1 and the character 7. Only the type byte is
  // overwritten below, so the payload keeps its size and everything before the weight stays
  // intact.
  const auto at = std::search(payload.begin(), payload.end(), std::begin(text), std::end(text));
  ASSERT_NE(at, payload.end());
  *at = std::byte{0x00};
  binxml::ReaderSession in;
  IncomingMessage m;
  ASSERT_FALSE(IncomingMessage::Decode(in, payload, {}, m));
  EXPECT_EQ(m.Headers().action, "urn:x/Push");
  binxml::Reader r;
  ASSERT_FALSE(m.OpenBody(r));
  EXPECT_EQ(r.LocalName(), "Push");
  std::error_code ec;
  // The loop ends at the first error or at the end of the document. If the changed record were
  // passed over, ec would be empty here and the check below would fail.
  while (!ec && r.Type() != binxml::NodeType::EndOfDocument)
    ec = r.Read();
  EXPECT_EQ(ec, WireErrc::UnknownRecord);
}

// OpenBody stands on the operation element as a reader that read up to it would: with its
// namespace declarations, and with its attributes where it has any.
TEST(SoapMessages, TheBodyOpensOnItsElementWithDeclarationsAndAttributes) {
  // The sessions serve both rounds: the second message may refer to strings announced by the
  // first, so the rounds have to be decoded in the order they are encoded.
  binxml::WriterSession out;
  binxml::ReaderSession in;
  for (const bool attribute : {false, true}) {
    // WriteNode declares a namespace on the element that first uses it. With the attribute, urn:b
    // is therefore bound on Op; without it, only on v. The declaration of urn:x is on Op in both
    // rounds, and that is the one checked.
    const std::string body = attribute
                                 ? "<Op xmlns='urn:x' xmlns:b='urn:b' b:n='2'><b:v>1</b:v></Op>"
                                 : "<Op xmlns='urn:x' xmlns:b='urn:b'><b:v>1</b:v></Op>";
    IncomingMessage m;
    ASSERT_FALSE(
        IncomingMessage::Decode(in, EncodeMessage(out, Request("urn:x/Op"), Xml(body)), {}, m));
    // Opening the body does not use it up: a second reader starts on the same element and can read
    // to the end again.
    for (int twice = 0; twice < 2; ++twice) {
      binxml::Reader r;
      ASSERT_FALSE(m.OpenBody(r));
      ASSERT_EQ(r.Type(), binxml::NodeType::Element);
      EXPECT_EQ(r.LocalName(), "Op");
      EXPECT_EQ(r.NamespaceUri(), "urn:x");
      const auto declarations = r.NamespaceDeclarations();
      // WriteNode hands out the prefixes, so the declaration is matched against the prefix the
      // reader reports and not against a fixed one.
      EXPECT_TRUE(std::any_of(declarations.begin(), declarations.end(), [&r](const auto& d) {
        return d.namespaceUri == "urn:x" && d.prefix == r.Prefix();
      }));
      ASSERT_EQ(r.Attributes().size(), attribute ? 1u : 0u);
      if (attribute) {
        EXPECT_EQ(r.Attributes()[0].namespaceUri, "urn:b");
      }
      ASSERT_FALSE(r.Read());
      EXPECT_EQ(r.LocalName(), "v");
      EXPECT_EQ(r.NamespaceUri(), "urn:b");
      std::error_code ec;
      while (!ec && r.Type() != binxml::NodeType::EndOfDocument)
        ec = r.Read();
      EXPECT_FALSE(ec);
    }
  }
}

// The headers' texts are views into the message where they are one piece of it, copies of its
// own where they are not (here a text broken by a comment): both last as long as the message,
// wherever it moves.
TEST(SoapMessages, HeaderTextsLastAsLongAsTheMessage) {
  std::vector<IncomingMessage> kept;
  {
    // The payload, the session and the first message object all end with this block, so the checks
    // after it can rely only on what the kept message holds itself. The spaces around both header
    // texts are not part of the expected values.
    const auto payload = WithEmptyTable(
        BinaryXml("<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'"
                  " xmlns:a='http://www.w3.org/2005/08/addressing'><s:Header>"
                  "<a:Action s:mustUnderstand='1'> urn:x/<!--split-->Push </a:Action>"
                  "<a:To s:mustUnderstand='1'> net.tcp://host/x </a:To>"
                  "</s:Header><s:Body><Push xmlns='urn:x'/></s:Body></s:Envelope>"));
    binxml::ReaderSession in;
    IncomingMessage m;
    ASSERT_FALSE(IncomingMessage::Decode(in, payload, {}, m));
    kept.push_back(std::move(m));
    kept.emplace_back();  // the vector grows: the first message moves again
  }
  EXPECT_EQ(kept[0].Headers().action, "urn:x/Push");
  EXPECT_EQ(kept[0].Headers().to, "net.tcp://host/x");
  // The headers passed in are a temporary, gone after this statement, so the message has to hold
  // their texts itself, both before and after the move.
  IncomingMessage made = IncomingMessage::WithHeaders(Request("urn:x/Made"));
  IncomingMessage moved = std::move(made);
  EXPECT_EQ(moved.Headers().action, "urn:x/Made");
  EXPECT_EQ(moved.Headers().to, "net.tcp://127.0.0.1:19001/APIService");
}

// An envelope with more namespaces in scope than the body's checkpoint keeps is read again from
// its start.
TEST(SoapMessages, BodiesUnderManyNamespacesOpen) {
  std::string xmlns;
  for (int i = 0; i < 12; ++i)
    xmlns += " xmlns:n" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
  const auto payload = WithEmptyTable(
      BinaryXml("<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'" + xmlns +
                "><s:Body><n11:Op><n3:item>1</n3:item></n11:Op></s:Body></s:Envelope>"));
  binxml::ReaderSession in;
  IncomingMessage m;
  ASSERT_FALSE(IncomingMessage::Decode(in, payload, {}, m));
  binxml::Reader r;
  ASSERT_FALSE(m.OpenBody(r));
  EXPECT_EQ(r.LocalName(), "Op");
  // The names are checked by URI: the loop above ties n11 to urn:11 and n3 to urn:3.
  EXPECT_EQ(r.NamespaceUri(), "urn:11");
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.NamespaceUri(), "urn:3");
}

// What a decode gives, as text: its error, the headers, the fault and every node of the body.
std::string Outcome(std::error_code ec, const IncomingMessage& m) {
  std::string out = ec ? "error " + ec.message() : "ok";
  // A failed decode is described by its error alone, since there are no headers or body to read.
  // Two outcomes are equal only if they fail with the same message, not merely if both fail.
  if (ec)
    return out;
  const auto& h = m.Headers();
  // An absent id becomes a dash, so it differs from any id that is present.
  const auto id = [](const std::optional<binxml::GuidBytes>& g) {
    std::string s = g ? "" : "-";
    if (g)
      binxml::AppendGuid(s, *g);
    return s;
  };
  out += "\naction " + std::string(h.action) + "\nto " + std::string(h.to) + "\nid " +
         id(h.messageId) + "\nrelates " + id(h.relatesTo) + "\nanonymous " +
         std::to_string(h.replyToAnonymous) + "\nfault " + std::to_string(m.IsFault());
  if (m.IsFault()) {
    const auto& f = m.Fault();
    out += " " + f.code + " " + f.subcode + " " + f.reason + " " + f.detailNamespace + " " +
           f.detailName;
  }
  binxml::Reader r;
  if (const auto open = m.OpenBody(r))
    return out + "\nbody " + open.message();
  // The current node is written out before the reader moves on, because OpenBody already stands on
  // the first one. The end of the document is written too, and then ends the loop.
  for (;;) {
    out += "\n" + std::to_string(static_cast<int>(r.Type())) + " " + std::string(r.Prefix()) + ":" +
           std::string(r.LocalName()) + " {" + std::string(r.NamespaceUri()) + "}";
    for (const auto& a : r.Attributes())
      out += " " + std::string(a.localName) + "{" + std::string(a.namespaceUri) + "}=" + a.Value();
    for (const auto& x : r.NamespaceDeclarations())
      out += " xmlns:" + std::string(x.prefix) + "=" + std::string(x.namespaceUri);
    for (const auto& v : r.Values())
      out += " '" + binxml::ToString(v) + "'";
    if (r.Type() == binxml::NodeType::EndOfDocument)
      return out;
    // The error comes after the nodes read so far, so two readers that fail at different places
    // give different texts.
    if (const auto read = r.Read())
      return out + "\nerror " + read.message();
  }
}

// The usual header block, which Decode reads from its bytes, gives what reading it node by node
// gives: for every captured message, and for its first envelope cut short or with a byte changed
// anywhere in its head.
TEST(SoapMessages, TheUsualHeaderBlockReadsAsNodeByNode) {
  std::vector<std::string> files = {"dotnet/echo-session.s2c.bin", "dotnet/echo-session.c2s.bin",
                                    "dotnet/session-messages.c2s.bin"};
  for (const char* name : {"01-register-callbacks", "02-weighing-calls", "03-unregister-abort",
                           "04-fault-RegisterClient-ConnectIsIllegal",
                           "14-fault-SetNeedWeightData-untyped", "16-io-GetIOBoardIOStatus",
                           "27-io-CyclicInputData", "43-fault-SwitchSecondaryUnit-unhandled"})
    files.push_back("mono/" + std::string(name) + ".s2c.bin");
  // The payload is taken by value: the first decode leaves it intact and the second may consume
  // it. Each path has its own session, since both have to apply the payload's string table.
  const auto same = [](std::vector<std::byte> payload, binxml::ReaderSession& usual,
                       binxml::ReaderSession& general, const binxml::ReaderQuotas& quotas) {
    IncomingMessage a, b;
    const auto ea = IncomingMessage::Decode(usual, payload, quotas, a);
    const auto eb = IncomingMessage::DecodeNodeByNode(general, std::move(payload), quotas, b);
    EXPECT_EQ(Outcome(ea, a), Outcome(eb, b));
  };
  // Quotas at and around what the head of a message needs: each limit from 1 up.
  std::vector<binxml::ReaderQuotas> quotas = {{}, binxml::ReaderQuotas::Max()};
  // One limit is tightened at a time, with the others back at their defaults. This gives 2 + 2 *
  // 96 + 24 + 6 = 224 quotas. The trace below shows the index: 2 is MaxNameTableCharCount 1, 3 is
  // MaxStringContentLength 1, 4 is MaxBytesPerRead 1, 5 is MaxDepth 1, and 6 is
  // MaxNameTableCharCount 2.
  for (std::int32_t k = 1; k <= 96; ++k) {
    binxml::ReaderQuotas q;
    q.MaxNameTableCharCount = k;
    quotas.push_back(q);
    q = {};
    q.MaxStringContentLength = k;
    quotas.push_back(q);
    if (k <= 24) {
      q = {};
      q.MaxBytesPerRead = k;
      quotas.push_back(q);
    }
    if (k <= 6) {
      q = {};
      q.MaxDepth = k;
      quotas.push_back(q);
    }
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const auto payloads = test::wire::Payloads(file);
    ASSERT_FALSE(payloads.empty());
    for (std::size_t i = 0; i < quotas.size(); ++i) {
      SCOPED_TRACE(i);
      // Later payloads of a capture may refer to strings of earlier ones, so each quota starts
      // with new sessions at the first payload. The default quotas go through the whole capture,
      // the others through at most four payloads, which bounds the run time.
      binxml::ReaderSession usual, general;
      for (std::size_t j = 0; j < payloads.size() && (i == 0 || j < 4); ++j)
        same(payloads[j], usual, general, quotas[i]);
    }
    const auto& first = payloads.front();
    // At each of the first 240 positions the envelope is tried once cut off before that byte,
    // starting with the empty payload, and then with the byte replaced.
    for (std::size_t at = 0; at < std::min<std::size_t>(first.size(), 240); ++at) {
      SCOPED_TRACE(at);
      binxml::ReaderSession u1, g1;
      same({first.begin(), first.begin() + static_cast<std::ptrdiff_t>(at)}, u1, g1, {});
      // Besides the fixed values, each byte is replaced by near neighbours: 0x41 becomes 0x40 and
      // 0x42. For an even byte both give the same value, so 0x40 becomes 0x41 twice.
      for (const int value :
           {0x00, 0x01, 0x02, 0x0B, 0x1E, 0x44, 0x56, 0x5E, 0x82, 0x99, 0xAB, 0xAD, 0xFF,
            static_cast<int>(first[at]) ^ 0x01, static_cast<int>(first[at]) + 1}) {
        auto changed = first;
        // The cast keeps the low eight bits, so 0xFF + 1 becomes 0x00.
        changed[at] = static_cast<std::byte>(value);
        // New sessions for each change, because a damaged payload may leave strings behind before
        // it fails, and these would carry over into the next comparison.
        binxml::ReaderSession u2, g2;
        same(changed, u2, g2, {});
      }
    }
  }
}

// Surrounding spaces, upper case and a missing urn:uuid: prefix are accepted. Half a prefix, a
// digit too few, another character in place of a dash, a digit that is not hexadecimal and any
// other URI give no id.
TEST(SoapMessages, UniqueIdsParseInTheirTextForms) {
  EXPECT_EQ(ParseUniqueId("urn:uuid:8f2e14bf-ed88-48fd-98ad-f923800adc62"), kId);
  EXPECT_EQ(ParseUniqueId(" URN:UUID:8F2E14BF-ED88-48FD-98AD-F923800ADC62 "), kId);
  EXPECT_EQ(ParseUniqueId("8f2e14bf-ed88-48fd-98ad-f923800adc62"), kId);
  for (const char* bad :
       {"", "urn:uuid:", "uuid:8f2e14bf-ed88-48fd-98ad-f923800adc62",
        "urn:uuid:8f2e14bf-ed88-48fd-98ad-f923800adc6",
        "urn:uuid:8f2e14bfxed88-48fd-98ad-f923800adc62",
        "urn:uuid:8f2e14bf-ed88-48fd-98ad-f923800adc6g", "http://example.org/id/1"})
    EXPECT_EQ(ParseUniqueId(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tessel::transport::soap
