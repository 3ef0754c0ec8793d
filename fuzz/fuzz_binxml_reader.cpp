// Fuzz target: one envelope payload (string table, then binary XML), read with the platform's
// quotas and without. A document that reads must also write and read back to the same XML.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "transport/binxml/Document.hpp"

using namespace tessel::transport::binxml;

namespace {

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
    if (IsNumber(a[i]) && IsNumber(b[i])) {
      const long double x = NumberOf(a[i]);
      const long double y = NumberOf(b[i]);
      if (!(x == y || (x != x && y != y)))
        return false;
    } else if (ToString(a[i].View()) != ToString(b[i].View())) {
      return false;
    }
  }
  return true;
}

bool Same(const std::vector<Node>& a, const std::vector<Node>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || !SameTexts(a[i].texts, b[i].texts))
      return false;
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

[[noreturn]] void Fail(const std::string& what, const std::string& xml, const std::string& back) {
  std::fprintf(stderr, "%s\nread:    %s\nwritten: %s\n", what.c_str(), xml.c_str(), back.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = std::as_bytes(std::span(data, size));
  Document limited;
  (void)Decode(payload, ReaderQuotas{}, limited);
  Document doc;
  if (!Decode(payload, ReaderQuotas::Max(), doc))
    return 0;
  const std::string xml = ToXml(doc, {.indent = false});
  (void)ToXml(doc);

  WriterSession session(1 << 20);
  Writer writer(&session);
  WriteDocument(writer, doc);
  std::vector<std::byte> written;
  // A document that was read must be writable, and read back the same.
  if (auto ec = writer.Finish(written))
    Fail("writing failed: " + ec.message(), xml, "");
  Document again;
  if (!Decode(written, ReaderQuotas::Max(), again))
    Fail("reading back failed", xml, "");
  if (!Same(doc.nodes, again.nodes)) {
    Fail("read back differently", xml, ToXml(again, {.indent = false}));
  }
  return 0;
}
