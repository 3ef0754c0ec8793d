/*
 * Builds an owning tree of elements, texts and comments from a Reader's events, and turns such a
 * tree back into Writer calls or into XML text. Reading, writing, rendering and destroying walk
 * the tree with stacks of their own instead of recursion, so deep nesting does not use up the call
 * stack. Typed values are kept one by one as Text objects and joined only when a string is asked
 * for. The reading stack holds plain pointers to elements, which relies on each child element
 * living in its own heap allocation.
 */
#include "transport/binxml/Document.hpp"

#include <algorithm>

#include "transport/Error.hpp"

namespace tessel::transport::binxml {

// Copies the characters, so the Text no longer depends on the memory the view points into.
Text Text::From(const TextView& v) {
  Text t;
  t.kind = v.kind;
  t.qnamePrefix = v.qnamePrefix;
  t.dictionaryId = v.dictionaryId;
  t.value = v.value;
  t.chars.assign(v.chars);
  return t;
}

// The view points into this object's chars, so it must not outlive the Text or be used after chars
// changes.
TextView Text::View() const {
  TextView v;
  v.kind = kind;
  v.qnamePrefix = qnamePrefix;
  v.dictionaryId = dictionaryId;
  v.value = value;
  v.chars = chars;
  return v;
}

// Joins the values with single spaces: "a" and "b" give "a b", and no values give an empty string.
std::string Attribute::Value() const {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      s.push_back(' ');
    AppendText(s, values[i].View());
  }
  return s;
}

// Takes the tree apart with a work list, as the default destructor would recurse once per nesting
// level. For a holding b holding c, b moves to the list, then c is moved out of b before b is
// destroyed, so every nested destructor finds nothing left to do.
Element::~Element() {
  std::vector<std::unique_ptr<Element>> pending;
  auto take = [&pending](std::vector<Node>& nodes) {
    for (auto& n : nodes) {
      if (n.element)
        pending.push_back(std::move(n.element));
    }
  };
  take(children);
  while (!pending.empty()) {
    auto e = std::move(pending.back());
    pending.pop_back();
    take(e->children);
  }  // each element is destroyed with no element children left
}

// The element gets its own heap allocation, so its address stays the same when the vector holding
// the node grows. ReadInto depends on that for its stack of open elements.
Node Node::MakeElement(Element e) {
  Node n;
  n.kind = Kind::Element;
  n.element = std::make_unique<Element>(std::move(e));
  return n;
}

Node Node::MakeText(Text t) {
  Node n;
  n.kind = Kind::Text;
  n.texts.push_back(std::move(t));
  return n;
}

// A deep copy, written out by hand because a node owns its element through a unique_ptr. A field
// added to Element or Node must be added here too, or clones lose it.
Element Element::Clone() const {
  Element e;
  e.prefix = prefix;
  e.localName = localName;
  e.namespaceUri = namespaceUri;
  e.namespaces = namespaces;
  e.attributes = attributes;
  e.children.reserve(children.size());
  for (const auto& c : children) {
    Node n;
    n.kind = c.kind;
    n.texts = c.texts;
    n.isList = c.isList;
    if (c.element)
      n.element = std::make_unique<Element>(c.element->Clone());
    e.children.push_back(std::move(n));
  }
  return e;
}

// Looks at direct children only and returns the first match in document order, or null. The prefix
// plays no part in the match. The tree keeps ownership of the result.
const Element* Element::FindChild(std::string_view local, std::string_view ns) const {
  for (const auto& c : children) {
    if (c.element && c.element->localName == local && c.element->namespaceUri == ns) {
      return c.element.get();
    }
  }
  return nullptr;
}

const Attribute* Element::FindAttribute(std::string_view local, std::string_view ns) const {
  for (const auto& a : attributes) {
    if (a.localName == local && a.namespaceUri == ns)
      return &a;
  }
  return nullptr;
}

// Collects only the element's own text and skips comments and everything inside child elements.
// Separate text nodes are joined without a gap, the values of one node with spaces: a text "a", a
// child element and a text "d" give "ad", while a list of 1 and 2 gives "1 2".
std::string Element::TextContent() const {
  std::string s;
  for (const auto& c : children) {
    if (c.kind != Node::Kind::Text)
      continue;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      if (i > 0)
        s.push_back(' ');
      AppendText(s, c.texts[i].View());
    }
  }
  return s;
}

// Compares how the content is stored, not how it reads: one text "ab" differs from the two
// neighbouring nodes "a" and "b". An element node without an element equals nothing, itself
// included.
bool operator==(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.texts != b.texts || a.isList != b.isList)
    return false;
  if (a.kind != Node::Kind::Element)
    return true;
  return a.element && b.element && *a.element == *b.element;
}

// Stricter than equal meaning in XML: a different prefix for the same namespace, or the same
// attributes in another order, makes two elements unequal.
bool operator==(const Element& a, const Element& b) {
  return a.prefix == b.prefix && a.localName == b.localName && a.namespaceUri == b.namespaceUri &&
         a.namespaces == b.namespaces && a.attributes == b.attributes && a.children == b.children;
}

// Skips comments and other nodes before the first element; null when the document has no element.
const Element* Document::Root() const {
  for (const auto& n : nodes) {
    if (n.element)
      return n.element.get();
  }
  return nullptr;
}

namespace {

// The reader must stand on an element's start. Children stay empty here, and ReadInto fills them.
Element StartFromReader(const Reader& r) {
  Element e;
  e.prefix = r.Prefix();
  e.localName = r.LocalName();
  e.namespaceUri = r.NamespaceUri();
  for (const auto& x : r.NamespaceDeclarations()) {
    e.namespaces.push_back({std::string(x.prefix), std::string(x.namespaceUri)});
  }
  for (const auto& a : r.Attributes()) {
    Attribute attr;
    attr.prefix = a.prefix;
    attr.localName = a.localName;
    attr.namespaceUri = a.namespaceUri;
    attr.isList = a.isList;
    // Each value is kept on its own instead of being joined, so that WriteTexts can later write it
    // with its kind, or the whole as a list.
    for (const auto& v : a.values)
      attr.values.push_back(Text::From(v));
    e.attributes.push_back(std::move(attr));
  }
  return e;
}

Node NodeFromReader(const Reader& r) {
  Node n;
  n.kind = r.Type() == NodeType::Comment ? Node::Kind::Comment : Node::Kind::Text;
  n.isList = r.IsList();
  for (const auto& v : r.Values())
    n.texts.push_back(Text::From(v));
  return n;
}

// Reads nodes into `top` until the reader leaves the element `stack` started in (or reaches the
// end of the document when the stack starts empty).
std::error_code ReadInto(Reader& r, std::vector<Node>& top, std::vector<Element*>& stack) {
  // ReadSubtree starts with one open element, so base is 1: a child raises the stack to 2, its end
  // lowers it to 1, and the end of the starting element brings it to 0, which is base - 1, and
  // stops the loop. With base 0 that test is off and reading goes on to the end of the document.
  const std::size_t base = stack.size();
  for (;;) {
    if (auto ec = r.Read())
      return ec;
    // Looked up anew for every node, because the previous one may have opened or closed an
    // element.
    auto& target = stack.empty() ? top : stack.back()->children;
    switch (r.Type()) {
      case NodeType::Element: {
        target.push_back(Node::MakeElement(StartFromReader(r)));
        stack.push_back(target.back().element.get());
        break;
      }
      case NodeType::EndElement:
        // An end without an open element cannot be matched to anything, so it is reported as
        // malformed.
        if (stack.empty())
          return WireErrc::MalformedXml;
        stack.pop_back();
        if (base > 0 && stack.size() == base - 1)
          return {};
        break;
      case NodeType::Text:
      case NodeType::Comment:
        target.push_back(NodeFromReader(r));
        break;
      case NodeType::EndOfDocument:
        return {};
      case NodeType::None:
        return WireErrc::MalformedXml;
    }
  }
}

}  // namespace

// Drops the earlier content of out first. Nodes are added in place, so after an error out holds
// whatever was read up to that point.
std::error_code ReadDocument(Reader& reader, Document& out) {
  out.nodes.clear();
  std::vector<Element*> stack;
  return ReadInto(reader, out.nodes, stack);
}

// The reader must already stand on the element's start; otherwise out is left untouched and an
// error is returned. On success the reader stands on the matching end, so the caller's next Read
// moves past the element.
std::error_code ReadSubtree(Reader& reader, Element& out) {
  if (reader.Type() != NodeType::Element)
    return WireErrc::MalformedXml;
  out = StartFromReader(reader);
  // Stays empty: the stack holds at least the starting element until ReadInto returns, so no node
  // goes to the top level.
  std::vector<Node> unused;
  std::vector<Element*> stack{&out};
  return ReadInto(reader, unused, stack);
}

namespace {

// A list is written as a list even when it has no values, whereas a non-list without values writes
// nothing.
void WriteTexts(Writer& w, const std::vector<Text>& texts, bool isList) {
  if (isList) {
    std::vector<TextView> views;
    views.reserve(texts.size());
    for (const auto& t : texts)
      views.push_back(t.View());
    w.WriteTextList(views);
  } else if (!texts.empty()) {
    w.WriteText(texts.front().View());
  }
}

// Leaves the element open, so the caller owes an EndElement. Namespace declarations go out ahead
// of the attributes that may use their prefixes.
void WriteStart(Writer& w, const Element& e) {
  w.StartElement(e.prefix, e.localName);
  for (const auto& x : e.namespaces)
    w.WriteXmlnsAttribute(x.prefix, x.namespaceUri);
  for (const auto& a : e.attributes) {
    w.StartAttribute(a.prefix, a.localName);
    if (!a.values.empty() || a.isList)
      WriteTexts(w, a.values, a.isList);
    w.EndAttribute();
  }
}

void WriteNodes(Writer& w, const std::vector<Node>& nodes) {
  struct Frame {
    const std::vector<Node>* nodes;
    std::size_t next;
  };
  std::vector<Frame> stack{{&nodes, 0}};
  while (!stack.empty()) {
    auto& f = stack.back();
    if (f.next == f.nodes->size()) {
      stack.pop_back();
      // The bottom frame is the caller's node list and has no element to close. For a root a with
      // a child b there are three frames: popping b and a ends one element each, popping the last
      // ends none.
      if (!stack.empty())
        w.EndElement();
      continue;
    }
    // The position moves on before the push below, because push_back may relocate the frames and
    // leave f dangling. The node itself lives in the tree and is not affected.
    const Node& n = (*f.nodes)[f.next++];
    switch (n.kind) {
      case Node::Kind::Element:
        WriteStart(w, *n.element);
        stack.push_back({&n.element->children, 0});
        break;
      case Node::Kind::Text:
        WriteTexts(w, n.texts, n.isList);
        break;
      case Node::Kind::Comment:
        w.WriteComment(n.texts.empty() ? std::string_view{} : n.texts.front().chars);
        break;
    }
  }
}

}  // namespace

// Starts and ends the element itself, since WriteNodes closes only the elements it has opened.
void WriteElement(Writer& writer, const Element& element) {
  WriteStart(writer, element);
  WriteNodes(writer, element.children);
  writer.EndElement();
}

void WriteDocument(Writer& writer, const Document& document) {
  WriteNodes(writer, document.nodes);
}

namespace {

void AppendQName(std::string& out, std::string_view prefix, std::string_view local) {
  if (!prefix.empty()) {
    out += prefix;
    out.push_back(':');
  }
  out += local;
}

// The values are joined in scratch first and then escaped as one string. The caller passes the
// same scratch each time so its memory is reused; its former content is lost.
void AppendTextsEscaped(std::string& out, const std::vector<Text>& texts, bool attribute,
                        std::string& scratch, bool newlines = false) {
  scratch.clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      scratch.push_back(' ');
    AppendText(scratch, texts[i].View());
  }
  AppendEscaped(out, scratch, attribute, newlines);
}

void AppendComment(std::string& out, std::string_view text) {
  out += "<!--";
  // "--" may not occur in a comment, nor may it end with "-".
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // A space goes after a dash that is followed by another dash or by the end, so "a--b-" is
    // written as "a- -b- ".
    if (text[i] == '-' && (i + 1 == text.size() || text[i + 1] == '-'))
      out.push_back(' ');
  }
  out += "-->";
}

// Writes a full opening tag even for an element without children, which therefore comes out as
// <a></a>. An empty prefix gives the plain xmlns form of a declaration, a prefix p gives xmlns:p.
void AppendStartTag(std::string& out, const Element& e, std::string& scratch) {
  out.push_back('<');
  AppendQName(out, e.prefix, e.localName);
  for (const auto& x : e.namespaces) {
    out += x.prefix.empty() ? " xmlns" : " xmlns:";
    out += x.prefix;
    out += "=\"";
    AppendEscaped(out, x.namespaceUri, true);
    out.push_back('"');
  }
  for (const auto& a : e.attributes) {
    out.push_back(' ');
    AppendQName(out, a.prefix, a.localName);
    out += "=\"";
    AppendTextsEscaped(out, a.values, true, scratch);
    out.push_back('"');
  }
  out.push_back('>');
}

// One text child is enough to put all of an element's content on one line, because added line
// breaks and indentation would become part of its text.
bool HasText(const Element& e) {
  for (const auto& c : e.children) {
    if (c.kind == Node::Kind::Text)
      return true;
  }
  return false;
}

// Renders `nodes`, or the one element `single` when it is given.
void RenderNodes(std::string& out, const std::vector<Node>& nodes, const Element* single,
                 const RenderOptions& o) {
  struct Frame {
    const Element* element;  // nullptr for the top level
    const std::vector<Node>* nodes;
    std::size_t next;
    bool inline_;  // children on the element's own line (text content, or mixed content)
  };
  std::string scratch;
  // The level is capped before the multiplication, which bounds the spaces on each line of a deep
  // tree. With an initial indent of 1, a cap of 3 and a width of 2, level 4 gives min(5, 3) * 2 =
  // 6 spaces. The line break is left out only when out is still empty.
  auto newline = [&](std::size_t level) {
    if (!out.empty())
      out.push_back('\n');
    const std::size_t levels = std::min(level + static_cast<std::size_t>(o.initialIndent),
                                        static_cast<std::size_t>(o.maxIndentLevel));
    out.append(levels * static_cast<std::size_t>(o.indentWidth), ' ');
  };
  std::vector<Frame> stack{{nullptr, &nodes, 0, !o.indent}};
  // The start tag of a single element is written here, with no line break or indent before it; the
  // loop then handles its children and its end tag like those of any other element.
  if (single != nullptr) {
    AppendStartTag(out, *single, scratch);
    stack.push_back({single, &single->children, 0, !o.indent || HasText(*single)});
  }
  while (!stack.empty()) {
    auto& f = stack.back();
    const std::size_t level = stack.size() - 1;
    if (f.next == f.nodes->size()) {
      if (f.element != nullptr) {
        // The children of this frame were indented at level, so the end tag goes one level back,
        // in line with its start tag. An element without children closes on the same line.
        if (!f.inline_ && !f.nodes->empty())
          newline(level - 1);
        out += "</";
        AppendQName(out, f.element->prefix, f.element->localName);
        out.push_back('>');
      }
      stack.pop_back();
      continue;
    }
    // Inline layout is passed down: below an element with text, nested elements stay on that line
    // even if they hold no text themselves. It is copied out because f must not be used after the
    // push.
    const bool parentInline = f.inline_;
    const Node& n = (*f.nodes)[f.next++];
    // Text can meet a frame that is not inline only at the top level, since an element with a text
    // child is always inline.
    if (!parentInline && (n.kind != Node::Kind::Text))
      newline(level);
    switch (n.kind) {
      case Node::Kind::Element: {
        AppendStartTag(out, *n.element, scratch);
        stack.push_back(
            {n.element.get(), &n.element->children, 0, parentInline || HasText(*n.element)});
        break;
      }
      case Node::Kind::Text:
        AppendTextsEscaped(out, n.texts, false, scratch, !o.indent);
        break;
      case Node::Kind::Comment:
        AppendComment(out, n.texts.empty() ? std::string_view{} : n.texts.front().chars);
        break;
    }
  }
}

}  // namespace

// Appends to out and keeps what is already there.
void RenderXml(std::string& out, const Document& document, const RenderOptions& options) {
  RenderNodes(out, document.nodes, nullptr, options);
}

void RenderXml(std::string& out, const Element& element, const RenderOptions& options) {
  // The empty list serves as the bottom frame, which ends the loop as soon as the single element
  // is closed.
  const std::vector<Node> none;
  RenderNodes(out, none, &element, options);
}

std::string ToXml(const Document& document, const RenderOptions& options) {
  std::string s;
  RenderXml(s, document, options);
  return s;
}

}  // namespace tessel::transport::binxml
