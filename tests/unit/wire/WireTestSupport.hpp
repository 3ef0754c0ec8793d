// Helpers of the wire tests: the envelopes of a captured stream, messages built in the test,
// and the rendering of a payload as XML.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/XmlText.hpp"
#include "transport/Error.hpp"
#include "transport/binxml/Document.hpp"
#include "transport/framing/FrameDecoder.hpp"
#include "transport/soap/Message.hpp"

namespace tessel::test::wire {

namespace binxml = tessel::transport::binxml;
namespace soap = tessel::transport::soap;
namespace framing = tessel::transport::framing;

inline std::vector<std::byte> FileBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

/// The payloads of the sized envelopes of one captured direction (a path below the vectors).
inline std::vector<std::vector<std::byte>> Payloads(const std::string& relative) {
  const auto bytes = FileBytes(VectorsDir() + "/" + relative);
  framing::FrameDecoder decoder(framing::StreamSide::Unknown, framing::FrameLimits::Max());
  std::vector<std::vector<std::byte>> out;
  std::span<const std::byte> rest(bytes);
  while (!rest.empty()) {
    std::error_code ec;
    rest = rest.subspan(decoder.Put(rest, ec));
    if (ec == transport::WireErrc::NeedMore)
      break;
    if (ec)
      throw transport::WireError(ec, relative);
    const auto& r = decoder.Record();
    if (r.type == framing::RecordType::SizedEnvelope)
      out.emplace_back(r.payload.begin(), r.payload.end());
  }
  return out;
}

/// Every envelope of a captured direction, decoded with one session as a connection does.
inline std::vector<soap::IncomingMessage> Messages(const std::string& relative) {
  binxml::ReaderSession session;
  std::vector<soap::IncomingMessage> out;
  for (auto& payload : Payloads(relative)) {
    soap::IncomingMessage m;
    const auto ec = soap::IncomingMessage::Decode(session, std::move(payload), {}, m);
    if (ec)
      throw transport::WireError(ec, relative + " envelope " + std::to_string(out.size() + 1));
    out.push_back(std::move(m));
  }
  return out;
}

/// A payload (string table and document) as XML text, read with `session`.
inline std::string PayloadXml(binxml::ReaderSession& session, std::span<const std::byte> payload) {
  std::span<const std::byte> document;
  transport::ThrowIfError(session.Apply(payload, document));
  binxml::Reader reader(binxml::ReaderQuotas::Max());
  reader.Reset(document, &session);
  binxml::Document doc;
  transport::ThrowIfError(binxml::ReadDocument(reader, doc));
  return binxml::ToXml(doc);
}

/// The differences between two XML texts as infosets ("" when equal).
inline std::string XmlDifferences(const std::string& expected, const std::string& actual) {
  std::string error;
  const auto e = ParseXml(expected, &error);
  if (!e)
    return "expected XML does not parse: " + error;
  const auto a = ParseXml(actual, &error);
  if (!a)
    return "actual XML does not parse: " + error + "\n" + actual;
  return DiffXml(*e, *a);
}

/// A message as it arrives: encoded with a fresh session and decoded with another.
inline soap::IncomingMessage RoundTrip(const soap::MessageHeaders& headers,
                                       const soap::BodyWriter& body) {
  binxml::WriterSession out;
  binxml::ReaderSession in;
  soap::IncomingMessage m;
  const auto ec = soap::IncomingMessage::Decode(in, soap::EncodeMessage(out, headers, body), {}, m);
  if (ec)
    throw transport::WireError(ec, "decoding a message built by the test");
  return m;
}

namespace detail {

inline void WriteNode(binxml::Writer& w, const XmlNode& n,
                      std::vector<std::pair<std::string, std::string>>& scope, int& counter) {
  // A prefix for each namespace not bound above ("" for no namespace, as the default one).
  const auto prefixFor = [&](const std::string& ns,
                             std::vector<std::pair<std::string, std::string>>& declare) {
    if (ns.empty())
      return std::string();
    if (ns == "http://www.w3.org/XML/1998/namespace")
      return std::string("xml");
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
      if (it->second == ns)
        return it->first;
    for (const auto& d : declare)
      if (d.second == ns)
        return d.first;
    // One letter while they last, as WCF's own prefixes are: the reader's one-step paths take
    // only those.
    std::string p = counter < 26 ? std::string(1, static_cast<char>('a' + counter))
                                 : "p" + std::to_string(counter);
    ++counter;
    declare.emplace_back(p, ns);
    return p;
  };
  std::vector<std::pair<std::string, std::string>> declare;
  const std::string prefix = prefixFor(n.namespaceUri, declare);
  std::vector<std::string> attributePrefixes;
  for (const auto& a : n.attributes)
    attributePrefixes.push_back(prefixFor(a.first.first, declare));
  w.StartElement(prefix, n.localName);
  bool defaultIsEmpty = true;
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    if (it->first.empty()) {
      defaultIsEmpty = it->second.empty();
      break;
    }
  }
  if (n.namespaceUri.empty() && !defaultIsEmpty) {
    w.WriteXmlnsAttribute("", "");
    declare.emplace_back("", "");
  }
  for (const auto& [p, ns] : declare)
    if (!p.empty())
      w.WriteXmlnsAttribute(p, ns);
  for (std::size_t i = 0; i < n.attributes.size(); ++i)
    w.WriteAttribute(attributePrefixes[i], n.attributes[i].first.second, n.attributes[i].second);
  const std::size_t mark = scope.size();
  scope.insert(scope.end(), declare.begin(), declare.end());
  if (!n.text.empty())
    w.WriteString(n.text);
  for (const auto& c : n.children)
    WriteNode(w, c, scope, counter);
  w.EndElement();
  scope.resize(mark);
}

}  // namespace detail

/// Writes an XML text (one element) into a writer, for instance as a message body (the
/// envelope's prefixes s and a are taken as bound).
inline void WriteXml(binxml::Writer& w, std::string_view xml) {
  std::string error;
  const auto root = ParseXml(xml, &error);
  if (!root)
    throw std::invalid_argument("test XML does not parse: " + error);
  std::vector<std::pair<std::string, std::string>> scope = {
      {"s", std::string(soap::kEnvelopeNamespace)}, {"a", std::string(soap::kAddressingNamespace)}};
  int counter = 0;
  detail::WriteNode(w, *root, scope, counter);
}

/// Binary XML (without a string table, all strings as characters) of an XML text; the way to
/// write test documents readably. Text becomes character records, as .NET's text form.
inline std::vector<std::byte> BinaryXml(std::string_view xml) {
  std::string error;
  const auto root = ParseXml(xml, &error);
  if (!root)
    throw std::invalid_argument("test XML does not parse: " + error);
  binxml::Writer w;
  std::vector<std::pair<std::string, std::string>> scope;
  int counter = 0;
  detail::WriteNode(w, *root, scope, counter);
  std::vector<std::byte> out;
  transport::ThrowIfError(w.Finish(out));
  return out;
}

/// A document as XML text.
inline std::string DocumentXml(std::span<const std::byte> document) {
  binxml::Reader reader(binxml::ReaderQuotas::Max());
  reader.Reset(document);
  binxml::Document doc;
  transport::ThrowIfError(binxml::ReadDocument(reader, doc));
  return binxml::ToXml(doc);
}

}  // namespace tessel::test::wire
