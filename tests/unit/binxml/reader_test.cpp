/*
 * Checks a binary XML reader against documents written as hex bytes. Broken documents must fail
 * with an exact error code, and limits are tried at the last value that passes and the first that
 * fails. Sound documents are turned into lists of strings, one per node, so that different ways of
 * reading can be compared: Walk does this for stepping against taking whole children or runs of
 * leaves, while Node and ReadOn do it for readers resumed from checkpoints and for the reader a
 * thread leases again. The table kBad serves both the error test and the comparison of reading
 * ways.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestBytes.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"

namespace tessel::transport::binxml {
namespace {

using test::Hex;

// Reads the whole document and drops the result, so just the error is left; an empty code, false
// in a condition, means that it was read to the end. Without a session, dictionary ids that belong
// to one cannot be resolved.
std::error_code DecodeAll(std::span<const std::byte> doc, const ReaderQuotas& quotas = {},
                          const ReaderSession* session = nullptr) {
  Reader reader(quotas);
  reader.Reset(doc, session);
  Document out;
  return ReadDocument(reader, out);
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores, as GoogleTest requires.
struct BadCase {
  const char* name;
  const char* bytes;
  WireErrc error;
};

// Each row is meant to hold one defect, and the code expected is the one for that defect. A row
// added here is also read in the four ways of Walk, which must agree on the nodes before the
// error.
const BadCase kBad[] = {
    {"EmptyNameCut", "40", WireErrc::Truncated},
    {"NameLongerThanDocument", "40 09 64 6F 63", WireErrc::LyingLength},
    {"UnclosedElement", "40 03 64 6F 63", WireErrc::Truncated},
    {"EndElementAtTopLevel", "01", WireErrc::MalformedXml},
    {"ReservedRecord", "40 03 64 6F 63 78", WireErrc::UnknownRecord},
    {"ReservedTextRecord", "40 03 64 6F 63 A5", WireErrc::UnknownRecord},
    {"RecordPastTextRange", "40 03 64 6F 63 BE", WireErrc::UnknownRecord},
    {"TextOutsideElement", "98 01 61", WireErrc::MalformedXml},
    {"AttributeInContent", "40 03 64 6F 63 98 01 61 04 01 61 86 01", WireErrc::MalformedXml},
    {"AttributeWithoutValue", "40 03 64 6F 63 04 01 61", WireErrc::Truncated},
    {"WithEndElementInAttribute", "40 03 64 6F 63 04 01 61 87", WireErrc::MalformedXml},
    {"UndeclaredElementPrefix", "5E 01 78 01", WireErrc::MalformedXml},
    {"UndeclaredAttributePrefix", "40 01 78 26 01 61 86 01", WireErrc::MalformedXml},
    {"UndeclaredDictionaryPrefix", "44 02 01", WireErrc::MalformedXml},
    {"DictionaryElementCut", "42 02", WireErrc::Truncated},
    {"DictionaryElementIdCut", "42 82", WireErrc::Truncated},
    {"DuplicateAttribute", "40 01 78 04 01 61 86 04 01 61 84 01", WireErrc::MalformedXml},
    {"DuplicateXmlnsPrefix", "40 01 78 09 01 70 01 61 09 01 70 01 62 01", WireErrc::MalformedXml},
    {"DuplicateDefaultNamespace", "40 01 78 08 01 61 0A 04 01", WireErrc::MalformedXml},
    {"DuplicateLongXmlnsPrefix", "40 01 78 09 02 70 71 01 61 0B 02 70 71 04 01",
     WireErrc::MalformedXml},
    {"DuplicateXmlnsAfterAttribute", "40 01 78 09 01 70 01 61 04 01 61 86 09 01 70 01 62 01",
     WireErrc::MalformedXml},
    {"XmlnsPrefixDeclared", "40 01 78 09 05 78 6D 6C 6E 73 01 61 01", WireErrc::MalformedXml},
    {"UndeclaredPrefixBesideDeclarations", "5E 01 78 09 01 70 01 61 01", WireErrc::MalformedXml},
    {"DeclarationCut", "42 02 0B 01 73", WireErrc::Truncated},
    {"DeclarationOfASessionIdWithoutSession", "42 02 0B 01 73 05 01",
     WireErrc::UnknownDictionaryString},
    {"EmptyPrefixedNamespace", "40 01 78 09 01 70 00 01", WireErrc::MalformedXml},
    {"UnknownStaticId", "42 D0 07 01", WireErrc::UnknownDictionaryString},
    {"SessionIdWithoutSession", "42 01 01", WireErrc::UnknownDictionaryString},
    {"DictionaryIdOver31Bits", "42 FF FF FF FF 7F 01", WireErrc::LyingLength},
    {"InvalidUtf8Name", "40 02 C3 28 01", WireErrc::InvalidUtf8},
    {"OverlongUtf8Text", "40 01 61 99 02 C0 AF", WireErrc::InvalidUtf8},
    {"SurrogateInUtf8", "40 01 61 99 03 ED A0 80", WireErrc::InvalidUtf8},
    {"OddUtf16Length", "40 01 61 B7 03 61 00 62", WireErrc::InvalidUtf16},
    {"LoneSurrogateUtf16", "40 01 61 B7 02 00 D8", WireErrc::InvalidUtf16},
    {"BoolTextTwo", "40 01 61 B5 02", WireErrc::InvalidRecord},
    {"DecimalScale29", "40 01 61 95 00 00 1D 00 00 00 00 00 01 00 00 00 00 00 00 00",
     WireErrc::InvalidRecord},
    {"DecimalBadSign", "40 01 61 95 00 00 00 01 00 00 00 00 01 00 00 00 00 00 00 00",
     WireErrc::InvalidRecord},
    {"DateTimeKind3", "40 01 61 97 00 00 00 00 00 00 00 C0", WireErrc::InvalidRecord},
    {"DateTimePastYear9999", "40 01 61 97 00 40 37 F4 75 28 CA 2B", WireErrc::InvalidRecord},
    {"Int32Cut", "40 01 61 8D 01 02", WireErrc::Truncated},
    {"Chars32NegativeLength", "40 01 61 9D FF FF FF FF", WireErrc::LyingLength},
    {"Bytes16LongerThanDocument", "40 01 61 A1 FF 00 01 02", WireErrc::LyingLength},
    {"QNamePrefixPastZ", "40 01 61 BD 1A 02", WireErrc::InvalidRecord},
    {"EndListWithoutStart", "40 01 61 A6 01", WireErrc::MalformedXml},
    {"NestedList", "40 01 61 A4 A4 A6 A6 01", WireErrc::MalformedXml},
    {"ArrayWithoutElement", "03 98 01 61", WireErrc::MalformedXml},
    {"ArrayWithoutEndElement", "03 40 01 61 8D 01 00 00 00 00", WireErrc::MalformedXml},
    {"ArrayOfChars", "03 40 01 61 01 99 01 61", WireErrc::InvalidRecord},
    {"ArrayOfZeroItems", "03 40 01 61 01 8D 00", WireErrc::InvalidRecord},
    {"ArrayLyingCount", "03 40 01 61 01 8D 03 01 00 00 00", WireErrc::LyingLength},
    {"ArrayHugeCount", "03 40 01 61 01 B5 FF FF FF FF 07 01", WireErrc::ArrayLengthQuotaExceeded},
};

class BadDocument : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDocument, FailsWithItsError) {
  // Compares the exact code, so a document refused for another reason fails the test too.
  EXPECT_EQ(DecodeAll(Hex(GetParam().bytes)), make_error_code(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Records, BadDocument, ::testing::ValuesIn(kBad),
                         [](const auto& c) { return std::string(c.param.name); });

// A nest of `depth` elements <a><a>...</a></a> (`element` is the record of one).
std::vector<std::byte> Nest(int depth, const char* element = "40 01 61") {
  // Writes the start records first and then one end byte 0x01 for each: a depth of 2 gives 40 01
  // 61 40 01 61 01 01.
  std::vector<std::byte> doc;
  for (int i = 0; i < depth; ++i) {
    for (auto b : Hex(element))
      doc.push_back(b);
  }
  doc.insert(doc.end(), static_cast<std::size_t>(depth), std::byte{0x01});
  return doc;
}

// An element <a> holding one Chars32 text of `length` bytes of 'x'.
std::vector<std::byte> LongText(std::size_t length) {
  // No end byte is added after the text, because this text record also closes <a>. The length
  // takes four bytes, lowest first: 8193, or 0x2001, becomes 01 20 00 00.
  auto doc = Hex("40 01 61 9D");
  for (int i = 0; i < 4; ++i)
    doc.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
  doc.insert(doc.end(), length, std::byte{'x'});
  return doc;
}

// How Walk reads: node by node, taking each child that PeekChild offers in one step, or taking
// runs of leaves (refusing every third one offered), as the value reader does, and also records
// of leaves in them.
enum class Take { None, Child, Leaves, Records };

// The nodes a reader goes through, one line each, and how it ends. However it reads, the nodes
// must be the same.
std::vector<std::string> Walk(std::span<const std::byte> doc, Take how,
                              const ReaderQuotas& quotas = {}) {
  Reader r(quotas);
  r.Reset(doc);
  std::vector<std::string> nodes;
  // Adds to whatever list nodes holds at that moment. The callbacks below rely on this when they
  // swap another list in.
  const auto node = [&](const char* kind, std::string_view local, std::string_view ns,
                        std::size_t depth, const std::string& text) {
    nodes.push_back(std::string(kind) + " " + std::string(local) + " {" + std::string(ns) + "} " +
                    std::to_string(depth) + " " + text);
  };
  // Counts across the whole walk, not per run, so the leaves refused fall at different places in
  // successive runs.
  int offered = 0;
  // Takes a child PeekChild offered; false on an error (the last line).
  const auto takeChild = [&](const ChildView& child) {
    // A peeked child has not moved the reader. On the parent's start the child is one level
    // deeper; on an earlier sibling's end or on a text in the same parent it has the depth of that
    // node.
    const std::size_t depth = r.Type() == NodeType::Element ? r.Depth() + 1 : r.Depth();
    // Written before the child is taken: if its text is broken, reading node by node also reports
    // the element first and then the error.
    node("element", child.localName, child.namespaceUri, depth, "");
    TextView text;
    bool hasText = false;
    if (const auto s = r.TakeChild(child, text, hasText)) {
      nodes.push_back("error " + make_error_code(s.Code()).message());
      return false;
    }
    // The child was a start, one text and its end, all taken in one step, so three nodes are due
    // and the reader stands on the end. Otherwise just the start was taken and the content is
    // still to be read.
    if (hasText) {
      EXPECT_EQ(r.Type(), NodeType::EndElement);
      node("text", "", "", r.Depth() + 1, ToString(text));
      node("end", r.LocalName(), r.NamespaceUri(), r.Depth(), "");
    } else {
      EXPECT_EQ(r.Type(), NodeType::Element);
      EXPECT_EQ(r.Depth(), depth);
    }
    return true;
  };
  // The bound ends the walk, and lets the comparison fail, if a reader stops making progress.
  for (int i = 0; i < 1000; ++i) {
    ChildView child;
    if (how == Take::Leaves || how == Take::Records) {
      const std::size_t depth = r.Type() == NodeType::Element ? r.Depth() + 1 : r.Depth();
      // Name of the last leaf or record taken in this run; it stays empty when the run took
      // nothing, and then there is no position to check.
      std::string last;
      // The nodes of what a run took, in order; a record's only once it was taken whole.
      std::vector<std::string> taken;
      // Takes leaves at `at` into `into`, refusing every `every`th one offered.
      const auto leafTaker = [&](std::size_t at, int every, std::vector<std::string>* into) {
        return [&, at, every, into](const LeafView& leaf, const TextView& text) {
          std::string_view local;
          // A leaf without a readable name is refused and not counted. With every = 3 the third,
          // sixth and ninth counted leaves are refused, which makes the reader offer them again by
          // another route.
          if (!leaf.Name(local) || ++offered % every == 0)
            return false;
          const std::string_view ns = leaf.NamespaceUri();
          // node() writes to nodes, so the target list is swapped in for three calls and swapped
          // back after them.
          std::swap(nodes, *into);
          node("element", local, ns, at, "");
          node("text", "", "", at + 1, ToString(text));
          node("end", local, ns, at, "");
          std::swap(nodes, *into);
          return true;
        };
      };
      // Refuses every third leaf; inside records the taker is made with 5 instead, on the same
      // counter.
      const auto plain = leafTaker(depth, 3, &taken);
      const auto leaves = [&](const LeafView& leaf, const TextView& text) {
        std::string_view local;
        if (!plain(leaf, text))
          return false;
        leaf.Name(local);
        last = std::string(local);
        return true;
      };
      // Takes every other record of leaves offered, its leaves as above (every fifth refused).
      int records = 0;
      // Takes the first and third record offered in a run and refuses the second and fourth; the
      // count starts again with each run.
      const auto record = [&](const LeafView& c, LeafRecord& content) {
        std::string_view local;
        if (!c.Name(local) || ++records % 2 == 0)
          return false;
        // Collects the leaves apart from the run's list. If content.Take fails halfway, they are
        // dropped with this vector, and the record's nodes are written by whichever step reads it
        // afterwards.
        std::vector<std::string> inner;
        if (!content.Take(leafTaker(depth + 1, 5, &inner)))
          return false;
        const std::string_view ns = c.NamespaceUri();
        std::swap(nodes, taken);
        node("element", local, ns, depth, "");
        nodes.insert(nodes.end(), inner.begin(), inner.end());
        node("end", local, ns, depth, "");
        std::swap(nodes, taken);
        last = std::string(local);
        return true;
      };
      // One object with both call forms, so that TakeLeaves can hand it a leaf or a record. It
      // holds references to the lambdas above and must not outlive this round of the loop.
      struct Both {
        const decltype(leaves)& leaf;
        const decltype(record)& rec;
        bool operator()(const LeafView& l, const TextView& t) const { return leaf(l, t); }
        bool operator()(const LeafView& c, LeafRecord& content) const { return rec(c, content); }
      };
      const LeafRun run = how == Take::Leaves ? r.TakeLeaves(leaves, child)
                                              : r.TakeLeaves(Both{leaves, record}, child);
      // The nodes of the run come before whatever stopped it, so they are added before the outcome
      // is looked at.
      nodes.insert(nodes.end(), taken.begin(), taken.end());
      // The run went on through the parent's own end, so the reader stands one level above the
      // leaves and the parent's end is the next node.
      if (run == LeafRun::End) {
        EXPECT_EQ(r.Type(), NodeType::EndElement);
        EXPECT_EQ(r.Depth() + 1, depth);
        node("end", r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        continue;
      }
      // The run stopped inside the parent, so the reader must still stand on the end of the last
      // thing taken.
      if (!last.empty()) {
        EXPECT_EQ(r.Type(), NodeType::EndElement);
        EXPECT_EQ(r.Depth(), depth);
        EXPECT_EQ(r.LocalName(), last);
      }
      // The run stopped at a child that it did not take, one refused or one that is no plain leaf;
      // child describes it, and it is taken like a peeked one.
      if (run == LeafRun::Child) {
        if (!takeChild(child))
          return nodes;
        continue;
      }
      // Neither a child nor the end came with the run. The parent's end is tried in one step
      // first, and when that does not apply, the ordinary Advance below reads the next node or
      // reports the error.
      if (r.TakeEndElement()) {
        node("end", r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        continue;
      }
    } else if (how == Take::Child && r.PeekChild(child)) {
      if (!takeChild(child))
        return nodes;
      continue;
    }
    // The one step used by Take::None, and the fallback of the other ways when their shortcut does
    // not apply.
    if (const auto s = r.Advance()) {
      nodes.push_back("error " + make_error_code(s.Code()).message());
      return nodes;
    }
    switch (r.Type()) {
      case NodeType::Element:
        node("element", r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        break;
      case NodeType::EndElement:
        node("end", r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        break;
      // One text node may hold several values, so they are joined; the text of a child taken whole
      // is a single value.
      case NodeType::Text: {
        std::string text;
        for (const auto& v : r.Values())
          AppendText(text, v);
        node("text", "", "", r.Depth(), text);
        break;
      }
      case NodeType::Comment:
        node("comment", "", "", r.Depth(), ToString(r.Value()));
        break;
      case NodeType::EndOfDocument:
        nodes.push_back("end of document");
        return nodes;
      case NodeType::None:
        nodes.push_back("none");
        return nodes;
    }
  }
  return nodes;
}

TEST(Reader, ChildrenTakenInOneStepAreTheNodesReadOneByOne) {
  const char* docs[] = {
      // <r xmlns:b="u"><b:[2]>1</b:[2]><b:[4] xmlns:c="v"><c:[2]>x</c:[2]></b:[4]>, then a
      // c: child whose prefix went out of scope with its sibling.
      "40 01 72 09 01 62 01 75 45 02 83 45 04 09 01 63 01 76 46 02 99 01 78 01 46 02 99 01 79 01",
      // The same without the stray child: typed texts, a two-byte id, a default namespace.
      ("40 01 72 09 01 62 01 75 08 01 64 45 02 83 45 04 09 01 63 01 76 46 02 99 01 78 01 "
       "42 02 89 FE 42 84 01 93 00 00 00 00 00 00 F0 3F 42 02 91 00 00 C0 3F 42 02 87 01"),
      // Children that are not taken whole: UTF-16, a comment, an empty element, nested ones.
      "42 02 42 04 B7 02 61 00 42 04 02 01 63 42 06 98 01 61 01 42 08 01 42 0A 42 0C 81 01 01",
      // Texts of a child that do not read.
      "42 02 42 04 99 02 C0 AF 01",
      "42 02 42 04 99 05 61 01",
      "42 02 42 04 89",
      "42 02 42 04 93 00 00",
      "42 02 42 04 AB 81",
      "42 02 44 04 83 01",
      "42 02 42 D0 07 83 01",
      "42 02 42 00 83 01",
      "42 02 42 04 04 01 61 83 01",
  };
  // Reading node by node sets the standard, error line included, and the three other ways must
  // give the same list. That list is returned so that a caller can also check how it ended.
  const auto same = [](std::span<const std::byte> doc, const ReaderQuotas& quotas = {}) {
    const auto nodes = Walk(doc, Take::None, quotas);
    EXPECT_EQ(Walk(doc, Take::Child, quotas), nodes);
    EXPECT_EQ(Walk(doc, Take::Leaves, quotas), nodes);
    EXPECT_EQ(Walk(doc, Take::Records, quotas), nodes);
    return nodes;
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    same(Hex(doc));
  }
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    same(Hex(c.bytes));
  }
  // The quotas a child taken whole passes too: depth and bytes per element record.
  auto deep = Nest(31, "42 02");
  const auto leaf = Hex("42 04 83");
  deep.insert(deep.begin() + 62, leaf.begin(), leaf.end());
  same(deep);
  ReaderQuotas shallow;
  shallow.MaxDepth = 31;
  EXPECT_EQ(same(deep, shallow).back(),
            "error " + make_error_code(WireErrc::DepthExceeded).message());
  ReaderQuotas narrow;
  // The outer start 42 02 fits in two bytes; the child's start 42 84 01, whose id takes two bytes,
  // needs three.
  narrow.MaxBytesPerRead = 2;
  EXPECT_EQ(same(Hex("42 02 42 84 01 83 42 04 83 01"), narrow).back(),
            "error " + make_error_code(WireErrc::BytesPerReadQuotaExceeded).message());
  // A run of leaves, some refused, among other children.
  same(
      Hex("42 02 42 04 83 42 06 89 02 42 08 81 42 0A 99 01 61 42 0C 42 0E 87 42 10 85 01 "
          "42 12 93 00 00 00 00 00 00 00 40 01"));
}

TEST(ReaderQuotas, EachLimitHasItsOwnErrorAndTheLimitItselfPasses) {
  // The default depth limit is 32 elements: 32 pass, 33 fail, and the same 33 pass with the limits
  // of Max().
  EXPECT_FALSE(DecodeAll(Nest(32)));
  EXPECT_EQ(DecodeAll(Nest(33)), WireErrc::DepthExceeded);
  EXPECT_FALSE(DecodeAll(Nest(33), ReaderQuotas::Max()));
  EXPECT_FALSE(DecodeAll(Nest(32, "42 02")));  // dictionary names
  EXPECT_EQ(DecodeAll(Nest(33, "42 02")), WireErrc::DepthExceeded);

  EXPECT_FALSE(DecodeAll(LongText(8192)));
  EXPECT_EQ(DecodeAll(LongText(8193)), WireErrc::StringContentQuotaExceeded);
  // Quotas count UTF-16 units, not bytes: 8192 three-byte characters are within the limit.
  auto wide = Hex("40 01 61 9D 00 60 00 00");
  for (int i = 0; i < 8192; ++i) {
    for (auto b : Hex("E2 82 AC"))
      wide.push_back(b);
  }
  EXPECT_FALSE(DecodeAll(wide));

  auto bytes = Hex("40 01 61 A3 01 40 00 00");  // 16385 bytes
  // Adds as many bytes as the length announces, so that the quota and not a lying length is what
  // fails.
  bytes.resize(bytes.size() + 16385);
  EXPECT_EQ(DecodeAll(bytes), WireErrc::ArrayLengthQuotaExceeded);

  // The count comes seven bits per byte, lowest first: 81 80 01 is 1 + 0 + (1 << 14) = 16385.
  auto array = Hex("03 40 01 61 01 B5 81 80 01");  // 16385 booleans
  array.resize(array.size() + 16385);
  EXPECT_EQ(DecodeAll(array), WireErrc::ArrayLengthQuotaExceeded);

  // An element record with its attributes may take 4096 bytes.
  auto attrs = [](std::size_t valueLength) {
    auto doc = Hex("40 01 61 04 01 62 9A");
    doc.push_back(static_cast<std::byte>(valueLength & 0xFF));
    doc.push_back(static_cast<std::byte>(valueLength >> 8));
    doc.insert(doc.end(), valueLength, std::byte{'v'});
    doc.push_back(std::byte{0x01});
    return doc;
  };
  EXPECT_FALSE(DecodeAll(attrs(4096 - 9)));
  EXPECT_EQ(DecodeAll(attrs(4096 - 8)), WireErrc::BytesPerReadQuotaExceeded);

  // Distinct literal names count once each against MaxNameTableCharCount.
  auto names = [](int distinct, int repeats) {
    auto doc = Hex("40 01 72");
    for (int i = 0; i < distinct; ++i) {
      for (int r = 0; r < repeats; ++r) {
        doc.push_back(std::byte{0x40});
        // After the record byte this is the name's length, 64: 60 times 'n' and four letters.
        doc.push_back(std::byte{0x40});
        for (int k = 0; k < 60; ++k)
          doc.push_back(std::byte{'n'});
        // Writes i as four hex digits, lowest first, with the letters a to p: 17 ends in "bbaa".
        // The names stay distinct up to 65536.
        for (int k = 0; k < 4; ++k)
          doc.push_back(static_cast<std::byte>('a' + ((i >> (4 * k)) & 15)));
        doc.push_back(std::byte{0x01});
      }
    }
    doc.push_back(std::byte{0x01});
    return doc;
  };
  // 255 * 64 + 1 = 16321 units pass; counting the repeats too would give twenty times as many
  // names. The 257 names of the next line make 16449 and fail.
  EXPECT_FALSE(DecodeAll(names(255, 20)));  // 255 * 64 + 1 units, each name seen 20 times
  EXPECT_EQ(DecodeAll(names(257, 1)), WireErrc::NameTableQuotaExceeded);

  // One-letter names too, each distinct one once: <r> with xmlns:p, then xmlns:q twice.
  const auto letters =
      Hex("40 01 72 09 01 70 01 75 40 01 78 09 01 71 01 75 40 01 79 09 01 71 01 75 01 01 01");
  ReaderQuotas small;
  // The second q and the namespace URI u add nothing to the count, so five are enough and four are
  // not.
  small.MaxNameTableCharCount = 5;  // r p x q y
  EXPECT_FALSE(DecodeAll(letters, small));
  small.MaxNameTableCharCount = 4;
  EXPECT_EQ(DecodeAll(letters, small), WireErrc::NameTableQuotaExceeded);
}

TEST(Reader, ReadWholeTextTakesATextThatEndsItsElement) {
  // <r><a>12</a><b x="1">y</b><c>z<d/></c></r>
  const auto doc = Hex(
      "40 01 72 40 01 61 89 0C 40 01 62 04 01 78 82 99 01 79 40 01 63 98 01 7A 40 01 64 01 01 01");
  Reader r;
  r.Reset(doc);
  TextView text;
  // Starts as true, so the first check shows that the call itself sets it to false.
  bool read = true;
  ASSERT_FALSE(r.Advance());
  // Not being able to take a text is no error: the call reports success, and read tells whether a
  // text was taken.
  EXPECT_FALSE(r.ReadWholeText(text, read));
  EXPECT_FALSE(read);  // <r> holds elements
  ASSERT_FALSE(r.Advance());
  ASSERT_FALSE(r.ReadWholeText(text, read));
  ASSERT_TRUE(read);
  EXPECT_EQ(text.kind, TextKind::Int);
  EXPECT_EQ(text.value.i, 12);
  // After a text is taken the reader stands on the end of the same element, so the next Advance
  // goes on with the sibling.
  EXPECT_EQ(r.Type(), NodeType::EndElement);
  EXPECT_EQ(r.LocalName(), "a");
  ASSERT_FALSE(r.Advance());
  ASSERT_EQ(r.LocalName(), "b");
  ASSERT_FALSE(r.ReadWholeText(text, read));
  ASSERT_TRUE(read);
  EXPECT_EQ(text.chars, "y");
  EXPECT_TRUE(r.Attributes().empty());  // the element's own are left behind
  EXPECT_EQ(r.LocalName(), "b");
  ASSERT_FALSE(r.Advance());
  ASSERT_EQ(r.LocalName(), "c");
  ASSERT_FALSE(r.ReadWholeText(text, read));
  EXPECT_FALSE(read);  // the text does not end <c>
  // The refused call left the text unread, so it comes as an ordinary node now.
  ASSERT_FALSE(r.Advance());
  EXPECT_EQ(r.Type(), NodeType::Text);
  EXPECT_EQ(r.Value().chars, "z");

  // A broken text is the reader's error from then on.
  const auto cut = Hex("40 01 61 8D 01 02");
  r.Reset(cut);
  ASSERT_FALSE(r.Advance());
  EXPECT_EQ(r.ReadWholeText(text, read).Code(), WireErrc::Truncated);
  EXPECT_FALSE(read);
  EXPECT_EQ(r.Read(), WireErrc::Truncated);
}

TEST(Reader, ReportsNodesNamespacesAndTypedValues) {
  // <s:Envelope xmlns:s=...><s:Body><x a="1" xmlns="urn:x">12.5</x></s:Body></s:Envelope>
  const auto doc =
      Hex("56 02 0B 01 73 04 56 0E 40 01 78 04 01 61 82 08 05 75 72 6E 3A 78 91 00 00 48 41 01 01");
  Reader r;
  r.Reset(doc);
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.Type(), NodeType::Element);
  EXPECT_EQ(r.LocalName(), "Envelope");
  EXPECT_EQ(r.NamespaceUri(), "http://www.w3.org/2003/05/soap-envelope");
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.LocalName(), "Body");
  // Depth counts from 0 at the root: Envelope 0, Body 1, x 2, and the text inside x 3.
  EXPECT_EQ(r.Depth(), 1u);
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.LocalName(), "x");
  EXPECT_EQ(r.NamespaceUri(), "urn:x");
  // The xmlns declaration is not counted as an attribute, and the attribute without a prefix has
  // no namespace although the element has the default one.
  ASSERT_EQ(r.Attributes().size(), 1u);
  EXPECT_EQ(r.Attributes()[0].namespaceUri, "");
  EXPECT_EQ(r.FindAttribute("a")->values[0].value.i, 1);
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.Type(), NodeType::Text);
  EXPECT_EQ(r.Value().kind, TextKind::Float);
  EXPECT_EQ(r.Value().value.f, 12.5f);
  EXPECT_EQ(r.Depth(), 3u);
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.Type(), NodeType::EndElement);  // from the WithEndElement form
  EXPECT_EQ(r.LocalName(), "x");
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.LocalName(), "Body");
  // The first read gives the end of Envelope, the second the end of the document.
  ASSERT_FALSE(r.Read());
  ASSERT_FALSE(r.Read());
  EXPECT_EQ(r.Type(), NodeType::EndOfDocument);
  EXPECT_FALSE(r.Read());  // stays at the end
}

TEST(Reader, SkipAndReadElementString) {
  // This is <r><a><b>x</b></a><c>y7</c></r>, where y is a string record and 7 an integer record of
  // its own.
  const auto doc = Hex("40 01 72 40 01 61 40 01 62 99 01 78 01 40 01 63 98 01 79 88 07 01 01");
  Reader r;
  r.Reset(doc);
  ASSERT_FALSE(r.Read());
  ASSERT_FALSE(r.Read());
  ASSERT_EQ(r.LocalName(), "a");
  // Passes over <b> and its text and stops on the end of the same <a>, not on the node after it.
  ASSERT_FALSE(r.Skip());
  EXPECT_EQ(r.Type(), NodeType::EndElement);
  EXPECT_EQ(r.LocalName(), "a");
  ASSERT_FALSE(r.Read());
  ASSERT_EQ(r.LocalName(), "c");
  std::string text;
  ASSERT_FALSE(r.ReadElementString(text));
  // The two text records are joined as text.
  EXPECT_EQ(text, "y7");
}

TEST(Reader, ErrorsAreSticky) {
  const auto doc = Hex("40 01 61 78");
  Reader r;
  r.Reset(doc);
  ASSERT_FALSE(r.Read());
  // Reading again must not step past the unknown record: the same error returns, and there is no
  // current node.
  EXPECT_EQ(r.Read(), WireErrc::UnknownRecord);
  EXPECT_EQ(r.Read(), WireErrc::UnknownRecord);
  EXPECT_EQ(r.Type(), NodeType::None);
}

TEST(ReaderSession, AssignsOddIdsAcrossEnvelopesAndRollsBackABadTable) {
  ReaderSession s;
  std::span<const std::byte> doc;
  // The first byte is the size of the string table, 8 = two strings of 1 + 3 bytes. The three
  // bytes after it are the document.
  const auto first = Hex("08 03 61 62 63 03 64 65 66 42 03 01");
  ASSERT_FALSE(s.Apply(first, doc));
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(*s.Lookup(1), "abc");
  EXPECT_EQ(*s.Lookup(3), "def");
  // Ids go up in odd steps, so 5 is not assigned yet, and an even id is not the session's.
  EXPECT_FALSE(s.Lookup(5));
  EXPECT_FALSE(s.Lookup(2));

  // A bad string after a good one adds neither.
  EXPECT_EQ(s.Apply(Hex("05 01 67 02 C3 28"), doc), WireErrc::InvalidUtf8);
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.Apply(Hex("05 01 67"), doc), WireErrc::LyingLength);        // size past the payload
  EXPECT_EQ(s.Apply(Hex("03 01 67 05 61"), doc), WireErrc::LyingLength);  // string past the table
  EXPECT_EQ(s.Count(), 2u);
  ASSERT_FALSE(s.Apply(Hex("02 01 67"), doc));
  // The string g gets id 5, the next free one: the failed tables before it used up none.
  EXPECT_EQ(*s.Lookup(5), "g");

  // Room for two entries and three characters in total. The string abc uses up the characters, so
  // x would need one more and is refused.
  ReaderSession small(2 * kSessionEntryOverhead + 3);
  ASSERT_FALSE(small.Apply(Hex("04 03 61 62 63"), doc));
  EXPECT_EQ(small.Apply(Hex("02 01 78 02 01 79"), doc), WireErrc::SessionTableLimitExceeded);
  EXPECT_EQ(small.Count(), 1u);
  EXPECT_EQ(*small.Lookup(1), "abc");  // what was cached stays
}

TEST(Reader, EveryTruncationOfAnEnvelopeIsAnErrorNotACrash) {
  const auto doc =
      Hex("56 02 0B 01 61 06 0B 01 73 04 56 08 44 0A 1E 00 82 99 06 61 63 74 69 6F 6E 01 56 0E 40 "
          "09 49 "
          "6E 76 65 6E 74 6F 72 79 8D 01 02 03 04 01 01");
  // Depending on where the cut falls, a record ends early or a length reaches past the end, so
  // either error is right. The whole document must pass, which shows that the cuts cause the
  // errors.
  for (std::size_t n = 1; n < doc.size(); ++n) {
    const auto ec = DecodeAll(std::span(doc).first(n));
    EXPECT_TRUE(ec == WireErrc::Truncated || ec == WireErrc::LyingLength)
        << n << ": " << ec.message() << " " << ec.value();
  }
  EXPECT_FALSE(DecodeAll(doc));
}

// The current node as text: its kind, name, namespace, depth, attributes and declarations.
std::string Node(const Reader& r) {
  // Prefixes and declarations are included, so a resumed reader that finds the right URI under the
  // wrong prefix is still caught.
  std::string out = std::to_string(static_cast<int>(r.Type())) + " " + std::string(r.Prefix()) +
                    ":" + std::string(r.LocalName()) + "{" + std::string(r.NamespaceUri()) + "} " +
                    std::to_string(r.Depth());
  for (const auto& a : r.Attributes())
    out += " " + std::string(a.prefix) + ":" + std::string(a.localName) + "{" +
           std::string(a.namespaceUri) + "}=" + a.Value();
  for (const auto& x : r.NamespaceDeclarations())
    out += " xmlns:" + std::string(x.prefix) + "=" + std::string(x.namespaceUri);
  for (const auto& v : r.Values())
    out += " '" + ToString(v) + "'";
  return out;
}

// The nodes a reader reads from where it stands to the end.
std::vector<std::string> ReadOn(Reader& r) {
  std::vector<std::string> nodes;
  // The node the reader stands on is not listed, and a reader already at the end gives an empty
  // list. Otherwise the last line is the end of the document or an error.
  while (r.Type() != NodeType::EndOfDocument) {
    if (const auto ec = r.Read()) {
      nodes.push_back("error " + ec.message());
      break;
    }
    nodes.push_back(Node(r));
  }
  return nodes;
}

// A reader resumed from a checkpoint on an element reads on as the reader that took it: after
// the element, before it (the element read again, attributes and all), or on it.
TEST(Reader, ResumedReadersReadOnAsTheReaderThatStopped) {
  // <s:E xmlns:s="u" xmlns:a="v" xmlns:b="z"><s:H><a:A s:m="1">x</a:A></s:H><s:B>
  // <O xmlns="w" xmlns:b="y"><b:K b:n="2">1</b:K><a:L/></O><b:Z/></s:B></s:E> (b:Z in z
  // again), then much the same with dictionary names.
  const char* docs[] = {
      "41 01 73 01 45 09 01 73 01 75 09 01 61 01 76 09 01 62 01 7A 70 01 48 5E 01 41 38 01 6D "
      "82 99 01 78 01 70 01 42 40 01 4F 08 01 77 09 01 62 01 79 5F 01 4B 27 01 6E 88 02 83 5E "
      "01 4C 01 01 5F 01 5A 01 01 01",
      "56 02 0B 01 73 04 0B 01 61 06 56 08 44 0A 1E 00 82 99 01 78 01 56 0E 42 04 0A 06 0B 01 62 "
      "04 45 02 0D 00 86 83 44 0C 01 01 01 01",
      // <x xmlns:p="a" p:y="true" xmlns="b"><z xmlns:pq="c" xmlns:p="d"/></x>: declarations
      // before an attribute, and a long prefix.
      "40 01 78 09 01 70 01 61 35 01 79 86 08 01 62 40 01 7A 09 02 70 71 01 63 09 01 70 01 64 01 "
      "01",
  };
  for (const char* hex : docs) {
    SCOPED_TRACE(hex);
    const auto doc = Hex(hex);
    Reader first;
    first.Reset(doc);
    const auto nodes = ReadOn(first);
    // If the document itself failed, two readers could agree on the error and the comparisons
    // below would prove little.
    ASSERT_EQ(nodes.back().rfind("error", 0), std::string::npos) << ::testing::PrintToString(nodes);
    Reader r;
    r.Reset(doc);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      // Keeps r in step with the list: after this read it stands on nodes[k], where the checkpoint
      // is taken.
      ASSERT_FALSE(r.Read());
      if (r.Type() != NodeType::Element)
        continue;
      SCOPED_TRACE(nodes[k]);
      const ReaderCheckpoint c = r.Checkpoint();
      ASSERT_TRUE(c.Valid());
      // Reading on after the element must give the nodes from k + 1; reading on before it, those
      // from k.
      const std::vector<std::string> after(nodes.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                           nodes.end());
      Reader resumed;
      resumed.Resume(doc, {}, c);
      EXPECT_EQ(ReadOn(resumed), after);
      Reader before;
      before.ResumeBefore(doc, {}, c);
      EXPECT_EQ(ReadOn(before), std::vector<std::string>(
                                    nodes.begin() + static_cast<std::ptrdiff_t>(k), nodes.end()));
      Reader on;
      on.ResumeOnElement(doc, {}, c);
      // A reader can be put on the element just when it has no attributes. With attributes the
      // request is refused, and the error shows at the next read.
      if (r.Attributes().empty()) {
        EXPECT_EQ(Node(on), nodes[k]);
        EXPECT_EQ(ReadOn(on), after);
      } else {
        EXPECT_EQ(on.Read(), WireErrc::InvalidArgument);
      }
    }
  }
}

// Namespace declarations alone on an element are read by a path of their own; followed by an
// attribute, by the general one. Both find the same declarations and every duplicate prefix,
// also among more than 64 declarations.
TEST(Reader, DeclarationsReadAsTheGeneralPathReadsThem) {
  auto many = [](std::size_t n) {
    std::vector<std::string> prefixes;
    // Two-letter prefixes counted in base 26: 0 is "aa", 25 is "az", 26 is "ba". They are distinct
    // for n up to 676.
    for (std::size_t i = 0; i < n; ++i)
      prefixes.push_back({static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)});
    return prefixes;
  };
  // Each with whether two of its prefixes are the same.
  std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"b", "i"}, false},
      {{"b", "b"}, true},
      {{"", "b", ""}, true},
      {{"pq", "b", "pq"}, true},
      {{"b", "pq", "c", "b"}, true},
      {many(64), false},
      {many(66), false},
  };
  // Repeats an early or a middle prefix as the last one, once added and once in place of the last.
  // This gives 64, 65, 66 and 67 declarations, on both sides of the 64 mark.
  for (const std::size_t dup : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
    for (const std::size_t n : {std::size_t{64}, std::size_t{66}}) {
      auto prefixes = many(n);
      prefixes.push_back(prefixes[dup]);
      cases.push_back({prefixes, true});
      prefixes = many(n);
      prefixes.back() = prefixes[dup];
      cases.push_back({prefixes, true});
    }
  }
  // Two alike among the later ones of many.
  auto later = many(70);
  later[69] = later[50];
  cases.push_back({later, true});
  auto declarations = [](const Reader& r) {
    std::string out;
    for (const auto& x : r.NamespaceDeclarations())
      out += std::string(x.prefix) + "=" + std::string(x.namespaceUri) + " ";
    return out;
  };
  for (const auto& [prefixes, duplicate] : cases) {
    SCOPED_TRACE(::testing::PrintToString(prefixes));
    std::vector<std::byte> alone = Hex("40 01 78");
    for (const auto& p : prefixes) {
      // An empty prefix takes the record without a prefix field, the default namespace; the others
      // write a length byte and their letters. The same URI id follows each, so just the prefixes
      // can clash.
      alone.push_back(std::byte{p.empty() ? std::uint8_t{0x0A} : std::uint8_t{0x0B}});
      if (!p.empty()) {
        alone.push_back(static_cast<std::byte>(p.size()));
        for (const char c : p)
          alone.push_back(static_cast<std::byte>(c));
      }
      alone.push_back(std::byte{0x04});
    }
    // The same declarations with one attribute behind them, which sends the reader down the
    // general path.
    std::vector<std::byte> withAttribute = alone;
    for (const auto b : Hex("04 01 61 86"))
      withAttribute.push_back(b);
    alone.push_back(std::byte{0x01});
    withAttribute.push_back(std::byte{0x01});
    Reader a, b;
    a.Reset(alone);
    b.Reset(withAttribute);
    const auto ea = a.Read();
    EXPECT_EQ(ea, b.Read());
    EXPECT_EQ(ea, duplicate ? make_error_code(WireErrc::MalformedXml) : std::error_code());
    // After an error there are no declarations worth comparing.
    if (!ea) {
      EXPECT_EQ(declarations(a), declarations(b));
    }
  }
}

// The thread's reader, leased again, reads as a new reader does whatever the lease before left in
// it: a document stopped at any node, or failed, and reads made before a document is started.
TEST(ScratchReader, ALeaseReadsAsANewReaderWhateverTheLeaseBeforeLeft) {
  const auto doc = Hex(
      "56 02 0B 01 73 04 0B 01 61 06 56 08 44 0A 1E 00 82 99 01 78 01 56 0E 42 04 0A 06 0B 01 62 "
      "04 45 02 0D 00 86 83 44 0C 01 01 01 01");
  const auto bad = Hex("40 01 78 09 01 70 01 61 09 01 70 01 62 01");  // xmlns:p twice
  Reader fresh;
  fresh.Reset(doc);
  const auto nodes = ReadOn(fresh);
  ASSERT_EQ(nodes.back().rfind("error", 0), std::string::npos) << ::testing::PrintToString(nodes);
  // A checkpoint on the element inside s:Body, resumed by a new reader.
  Reader taker;
  taker.Reset(doc);
  // Walks to the start of Body; the read after the loop goes to the element inside it.
  do {
    ASSERT_FALSE(taker.Read());
  } while (taker.LocalName() != "Body");
  ASSERT_FALSE(taker.Read());
  ASSERT_EQ(taker.Type(), NodeType::Element);
  const ReaderCheckpoint c = taker.Checkpoint();
  Reader resumedFresh;
  resumedFresh.ResumeOnElement(doc, {}, c);
  // Taken before ReadOn, which moves the reader off the element.
  const std::string onNode = Node(resumedFresh);
  const auto resumedNodes = ReadOn(resumedFresh);
  // A stop of 0 leaves a document started but not read, and nodes.size() leaves one read to its
  // end. The extra round uses the bad document, which fails at its first read.
  for (std::size_t stop = 0; stop <= nodes.size() + 1; ++stop) {
    SCOPED_TRACE(stop);
    {
      // The inner block ends this lease before the next one begins, so the next one gets the
      // reader as it was left here.
      ScratchReader lease;
      lease->Reset(stop <= nodes.size() ? doc : bad);
      for (std::size_t k = 0; k < stop && !lease->Read(); ++k) {
      }
    }
    {
      ScratchReader lease;
      // Before a document is started nothing of the last lease may show: no node, no prefix s
      // still bound, and no error kept.
      EXPECT_EQ(lease->Type(), NodeType::None);
      EXPECT_EQ(lease->LookupNamespace("s"), nullptr);
      EXPECT_FALSE(lease->Read());  // nothing to read yet
      lease->Reset(doc);
      EXPECT_EQ(ReadOn(*lease), nodes);
    }
    {
      ScratchReader lease;
      // This read without a document must not disturb the resume that follows.
      EXPECT_FALSE(lease->Read());
      lease->ResumeOnElement(doc, {}, c);
      EXPECT_EQ(Node(*lease), onNode);
      EXPECT_EQ(ReadOn(*lease), resumedNodes);
    }
  }
}

}  // namespace
}  // namespace tessel::transport::binxml
