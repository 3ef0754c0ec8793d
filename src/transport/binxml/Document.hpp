// An infoset of binary XML: an element tree that keeps typed text values, so that it can be
// written back as it was read (for example to keep unknown members as extension data), and its
// rendering to XML text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/binxml/Writer.hpp"

namespace tessel::transport::binxml {

/// A text value that owns its characters or bytes.
struct Text {
  TextKind kind = TextKind::Empty;
  std::uint8_t qnamePrefix = 0;
  std::uint32_t dictionaryId = 0;
  Scalar value;
  std::string chars;

  static Text From(const TextView& view);
  TextView View() const;
  friend bool operator==(const Text& a, const Text& b) { return a.View() == b.View(); }
};

struct Attribute {
  std::string prefix;
  std::string localName;
  std::string namespaceUri;
  std::vector<Text> values;  ///< one text, or the items of a list
  bool isList = false;
  std::string Value() const;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct NamespaceDecl {
  std::string prefix;
  std::string namespaceUri;
  friend bool operator==(const NamespaceDecl&, const NamespaceDecl&) = default;
};

struct Node;

struct Element {
  std::string prefix;
  std::string localName;
  std::string namespaceUri;
  std::vector<NamespaceDecl> namespaces;  ///< the xmlns records of this element
  std::vector<Attribute> attributes;
  std::vector<Node> children;

  Element() = default;
  Element(Element&&) noexcept = default;
  Element& operator=(Element&&) noexcept = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  ~Element();  // iterative, so that deep trees do not exhaust the stack

  Element Clone() const;
  const Element* FindChild(std::string_view localName, std::string_view namespaceUri) const;
  const Attribute* FindAttribute(std::string_view localName,
                                 std::string_view namespaceUri = {}) const;
  /// The text of the direct text children, concatenated.
  std::string TextContent() const;
};

struct Node {
  enum class Kind : std::uint8_t { Element, Text, Comment };
  Kind kind = Kind::Text;
  std::unique_ptr<Element> element;  ///< Kind::Element
  std::vector<Text> texts;           ///< Kind::Text: one text or a list; Kind::Comment: one
  bool isList = false;

  static Node MakeElement(Element e);
  static Node MakeText(Text t);
};

bool operator==(const Element& a, const Element& b);
bool operator==(const Node& a, const Node& b);

/// The top-level nodes of a document (the root element and any comments).
struct Document {
  std::vector<Node> nodes;
  const Element* Root() const;
  friend bool operator==(const Document&, const Document&) = default;
};

/// Reads a whole document from a freshly Reset reader.
std::error_code ReadDocument(Reader& reader, Document& out);
/// On an Element: reads it and its subtree; the reader is left on its EndElement.
std::error_code ReadSubtree(Reader& reader, Element& out);

void WriteElement(Writer& writer, const Element& element);
void WriteDocument(Writer& writer, const Document& document);

struct RenderOptions {
  bool indent = true;  ///< one element per line, indented; otherwise all on one line
  int indentWidth = 2;
  int initialIndent = 0;    ///< indentation of the outermost elements, in levels
  int maxIndentLevel = 64;  ///< deeper elements are indented no further (bounds the output)
};

/// Appends XML text for the nodes (without an XML declaration).
void RenderXml(std::string& out, const Document& document, const RenderOptions& options = {});
void RenderXml(std::string& out, const Element& element, const RenderOptions& options = {});
std::string ToXml(const Document& document, const RenderOptions& options = {});

}  // namespace tessel::transport::binxml
