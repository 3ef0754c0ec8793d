// Fuzz target: one envelope payload (string table, then binary XML), read with the platform's
// quotas and without. A document that reads must also write and read back to the same XML.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "transport/binxml/Document.hpp"

using namespace tessel::transport::binxml;

namespace {

// The library's error results test true on failure, so the last line turns "no error" into true.
// The session and the reader both end on return, while doc goes on to be printed, written and
// compared.
bool Decode(std::span<const std::byte> payload, const ReaderQuotas& quotas, Document& doc) {
  ReaderSession session;
  std::span<const std::byte> document;
  if (session.Apply(payload, document))
    return false;
  Reader reader(quotas);
  reader.Reset(document, &session);
  return !ReadDocument(reader, doc);
}

// The writer may choose another record for a number (an integral float becomes an integer, as
// WCF writes it), so numbers compare by value and everything else by its text.
bool IsNumber(const Text& t) {
  return t.kind == TextKind::Int || t.kind == TextKind::UInt64 || t.kind == TextKind::Float ||
         t.kind == TextKind::Double;
}

// Meant for texts that IsNumber accepts: the default case reads a Double, and any other kind would
// land there too. Where long double has a 64-bit mantissa, as on x87, each 64-bit integer converts
// exactly; through double, 9007199254740993 would become 9007199254740992 and the two would pass
// as equal.
long double NumberOf(const Text& t) {
  switch (t.kind) {
    case TextKind::Int:
      return static_cast<long double>(t.value.i);
    case TextKind::UInt64:
      return static_cast<long double>(t.value.u);
    case TextKind::Float:
      return static_cast<long double>(t.value.f);
    default:
      return static_cast<long double>(t.value.d);
  }
}

bool SameTexts(const std::vector<Text>& a, const std::vector<Text>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A Float 2.0 that comes back as Int 2 is compared here as 2 == 2 and passes. A number against
    // a non-number falls to the text comparison below.
    if (IsNumber(a[i]) && IsNumber(b[i])) {
      const long double x = NumberOf(a[i]);
      const long double y = NumberOf(b[i]);
      // x != x holds only for NaN, which == never matches, so two NaNs count as the same value;
      // otherwise a document holding one would fail its own round trip. Zero and minus zero pass
      // by ==.
      if (!(x == y || (x != x && y != y)))
        return false;
    } else if (ToString(a[i].View()) != ToString(b[i].View())) {
      return false;
    }
  }
  return true;
}

// Compares two trees depth first and in order: children, attributes and namespace declarations
// must match position by position, not merely as sets.
bool Same(const std::vector<Node>& a, const std::vector<Node>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || !SameTexts(a[i].texts, b[i].texts))
      return false;
    // Only an element node has its element pointer followed; for the other kinds, kind and texts
    // settle it.
    if (a[i].kind != Node::Kind::Element)
      continue;
    const Element& x = *a[i].element;
    const Element& y = *b[i].element;
    if (x.prefix != y.prefix || x.localName != y.localName || x.namespaceUri != y.namespaceUri ||
        x.namespaces != y.namespaces || x.attributes.size() != y.attributes.size()) {
      return false;
    }
    for (std::size_t k = 0; k < x.attributes.size(); ++k) {
      const auto& p = x.attributes[k];
      const auto& q = y.attributes[k];
      if (p.prefix != q.prefix || p.localName != q.localName || p.namespaceUri != q.namespaceUri ||
          !SameTexts(p.values, q.values)) {
        return false;
      }
    }
    if (!Same(x.children, y.children))
      return false;
  }
  return true;
}

// How Walk reads: node by node; or taking the children the reader offers in one step, as the
// value reader does (runs of leaves, every third one refused, then the child where a run
// stopped, then an EndElement); or that, and taking every other record of leaves offered in a
// run as well (its leaves every fifth one refused).
enum class Take { None, Leaves, Records };

// The nodes of a document, one line each, and how reading ends.
std::vector<std::string> Walk(std::span<const std::byte> document, const ReaderSession& session,
                              Take how) {
  Reader r;
  r.Reset(document, &session);
  std::vector<std::string> nodes;
  const auto node = [&](char kind, std::string_view local, std::string_view ns, std::size_t depth,
                        const std::string& text) {
    nodes.push_back(std::string(1, kind) + std::string(local) + "{" + std::string(ns) + "}" +
                    std::to_string(depth) + " " + text);
  };
  // An error becomes the last line of the list, so comparing two walks also compares which error
  // ended them and after which node.
  const auto error = [&](detail::Status s) {
    nodes.push_back("error " + std::to_string(static_cast<int>(s.Code())));
  };
  int offered = 0;
  int records = 0;
  for (int i = 0; i < 100000; ++i) {
    if (how != Take::None) {
      // The depth of the nodes that may come next. On an Element at depth 2 they are its children,
      // at 3; on an EndElement at depth 2 they are siblings, at 2.
      const std::size_t depth = r.Type() == NodeType::Element ? r.Depth() + 1 : r.Depth();
      ChildView child;
      bool taken = false;
      // Leaves at `at`, every `every`th one refused, their nodes into `into`.
      const auto leafTaker = [&](std::size_t at, int every, std::vector<std::string>& into) {
        // at and every are copied because they are parameters of leafTaker, which has returned by
        // the time this runs. The offered count is shared by plain leaves and leaves inside
        // records: offer 5 is refused inside a record (5 % 5) but taken as a plain leaf (5 % 3 is
        // 2).
        return [&, at, every](const LeafView& leaf, const TextView& text) {
          std::string_view local;
          if (!leaf.Name(local) || ++offered % every == 0)
            return false;
          const std::string_view ns = leaf.NamespaceUri();
          // node() appends to nodes, so swapping the lists sends these three lines to into; the
          // second swap puts both back and must run before returning.
          std::swap(nodes, into);
          node('<', local, ns, at, "");
          node('t', "", "", at + 1, ToString(text));
          node('>', local, ns, at, "");
          std::swap(nodes, into);
          return true;
        };
      };
      std::vector<std::string> runNodes;
      const auto plain = leafTaker(depth, 3, runNodes);
      const auto leaves = [&](const LeafView& leaf, const TextView& text) {
        if (!plain(leaf, text))
          return false;
        taken = true;
        return true;
      };
      const auto record = [&](const LeafView& c, LeafRecord& content) {
        std::string_view local;
        if (!c.Name(local) || ++records % 2 == 0)
          return false;
        // The leaves of a record are gathered apart, so that when Take fails halfway its lines are
        // dropped with inner and none reach runNodes. For the same reason these leaves do not set
        // taken; only a whole record does.
        std::vector<std::string> inner;
        if (!content.Take(leafTaker(depth + 1, 5, inner)))
          return false;
        std::swap(nodes, runNodes);
        node('<', local, c.NamespaceUri(), depth, "");
        nodes.insert(nodes.end(), inner.begin(), inner.end());
        node('>', local, c.NamespaceUri(), depth, "");
        std::swap(nodes, runNodes);
        taken = true;
        return true;
      };
      // Joins both handlers in one object with two overloads, which lets TakeLeaves offer leaves
      // and records alike. It holds references to lambdas of this loop turn, so it must not
      // outlive the turn.
      struct Both {
        const decltype(leaves)& leaf;
        const decltype(record)& rec;
        bool operator()(const LeafView& l, const TextView& t) const { return leaf(l, t); }
        bool operator()(const LeafView& c, LeafRecord& content) const { return rec(c, content); }
      };
      const LeafRun run = how == Take::Leaves ? r.TakeLeaves(leaves, child)
                                              : r.TakeLeaves(Both{leaves, record}, child);
      // Added before looking at how the run ended, because the end tag, child or error handled
      // below comes later in the document.
      nodes.insert(nodes.end(), runNodes.begin(), runNodes.end());
      // The run reached the parent's end tag. With children at depth 3 the reader must stand at
      // depth 2, hence Depth() + 1.
      if (run == LeafRun::End) {
        if (r.Type() != NodeType::EndElement || r.Depth() + 1 != depth) {
          std::fprintf(stderr, "not on the EndElement that ended the leaves\n");
          std::abort();
        }
        node('>', r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        continue;
      }
      if (taken && (r.Type() != NodeType::EndElement || r.Depth() != depth)) {
        std::fprintf(stderr, "not on the EndElement of the last leaf taken\n");
        std::abort();
      }
      // The start line goes in before TakeChild, so an error in the child's content is listed
      // after its start, as in the node-by-node walk. With text, the child is finished in this
      // step; without it, the next turn goes on from the child.
      if (run == LeafRun::Child) {
        node('<', child.localName, child.namespaceUri, depth, "");
        TextView text;
        bool hasText = false;
        if (const auto s = r.TakeChild(child, text, hasText)) {
          error(s);
          return nodes;
        }
        if (hasText) {
          node('t', "", "", depth + 1, ToString(text));
          node('>', r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        }
        continue;
      }
      if (r.TakeEndElement()) {
        node('>', r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        continue;
      }
    }
    // The only way forward for Take::None; the other modes come here when neither a run, a child
    // nor an end tag could be taken.
    if (const auto s = r.Advance()) {
      error(s);
      return nodes;
    }
    switch (r.Type()) {
      case NodeType::Element:
        node('<', r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        break;
      case NodeType::EndElement:
        node('>', r.LocalName(), r.NamespaceUri(), r.Depth(), "");
        break;
      case NodeType::Text: {
        std::string text;
        // A text node can carry several values; they are joined into one line.
        for (const auto& v : r.Values())
          AppendText(text, v);
        node('t', "", "", r.Depth(), text);
        break;
      }
      case NodeType::Comment:
        node('c', "", "", r.Depth(), ToString(r.Value()));
        break;
      case NodeType::EndOfDocument:
      case NodeType::None:
        return nodes;
    }
  }
  return nodes;
}

// Aborting is what makes libFuzzer report the input as a crash and keep it.
[[noreturn]] void Fail(const std::string& what, const std::string& xml, const std::string& back) {
  std::fprintf(stderr, "%s\nread:    %s\nwritten: %s\n", what.c_str(), xml.c_str(), back.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = std::as_bytes(std::span(data, size));
  {
    // Children taken in one step are the nodes read one by one, errors included.
    ReaderSession session;
    std::span<const std::byte> document;
    if (!session.Apply(payload, document)) {
      // The node-by-node walk is the reference. All three share one session, which Walk takes as
      // const, so they resolve names against the same string table.
      const auto nodes = Walk(document, session, Take::None);
      if (Walk(document, session, Take::Leaves) != nodes ||
          Walk(document, session, Take::Records) != nodes) {
        std::fprintf(stderr, "children taken in one step read differently\n");
        std::abort();
      }
    }
  }
  // Only the reading itself is exercised with the default quotas; the result is dropped, since a
  // refusal is a valid outcome.
  Document limited;
  (void)Decode(payload, ReaderQuotas{}, limited);
  Document doc;
  if (!Decode(payload, ReaderQuotas::Max(), doc))
    return 0;
  // Made before writing, so that each failure report below can show what was read.
  const std::string xml = ToXml(doc, {.indent = false});
  (void)ToXml(doc);

  WriterSession session(1 << 20);
  // Writing through a session puts the string table in front of the document, which is the form
  // Decode expects of written.
  Writer writer(&session);
  WriteDocument(writer, doc);
  std::vector<std::byte> written;
  // A document that was read must be writable, and read back the same.
  if (auto ec = writer.Finish(written))
    Fail("writing failed: " + ec.message(), xml, "");
  Document again;
  // Decode starts a fresh session, so the names must resolve from the written table alone. The
  // quotas are those of the first read, so the rewritten document is not held to tighter limits.
  if (!Decode(written, ReaderQuotas::Max(), again))
    Fail("reading back failed", xml, "");
  // The trees decide; the XML strings serve only the report.
  if (!Same(doc.nodes, again.nodes)) {
    Fail("read back differently", xml, ToXml(again, {.indent = false}));
  }
  return 0;
}
