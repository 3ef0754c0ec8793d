// A small XML text parser for tests: compares documents as XML (names resolved to namespace
// URIs, attributes unordered, whitespace between elements ignored), not as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::test {

struct XmlNode {
  std::string namespaceUri;
  std::string localName;
  /// ((namespace URI, local name), value), sorted; xmlns declarations are not attributes.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> attributes;
  std::vector<XmlNode> children;
  /// The character data of the element; whitespace-only runs between child elements dropped.
  std::string text;
};

/// Parses one XML document (a prolog and comments around the root element are allowed).
/// Returns nullopt and sets `error` when the text is not well-formed XML.
std::optional<XmlNode> ParseXml(std::string_view xml, std::string* error = nullptr);

/// The differences between two trees, one per line ("" when they are equivalent).
std::string DiffXml(const XmlNode& expected, const XmlNode& actual);

/// Splits a vectors .xml file into its envelopes (each introduced by "<!-- envelope N -->").
std::vector<std::string> SplitEnvelopes(std::string_view file);

/// Reads a whole file; throws std::runtime_error when it cannot.
std::string ReadFile(const std::string& path);

/// The folder of the copied capture vectors (tests/data/vectors). Inline, so that it sees the
/// TESSEL_SOURCE_DIR definition of the test that uses it.
#ifdef TESSEL_SOURCE_DIR
inline std::string VectorsDir() {
  return std::string(TESSEL_SOURCE_DIR) + "/tests/data/vectors";
}
#endif

}  // namespace tessel::test
