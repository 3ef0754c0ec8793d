/*
 * Turns XML text into a tree of nodes and lists the differences between two such trees, with
 * helpers that read a file and cut it into envelopes. A single cursor, pos_, moves forward through
 * the text; the first problem ends the parse, and Document reports it as nullopt plus a message
 * with the offset where the cursor stood. Each element copies its parent's prefix map, adds its
 * own declarations and only then resolves names, so Diff compares namespace URIs and not prefixes.
 * Attributes are sorted and blank text between children is dropped while parsing, which leaves
 * Diff with plain equality tests.
 */
#include "XmlText.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tessel::test {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // After the root and any trailing comments nothing may remain, so "<a/><b/>" fails at offset 4.
  // Text with several top-level elements has to be wrapped in one element before it comes here.
  std::optional<XmlNode> Document(std::string* error) {
    SkipMisc();
    XmlNode root;
    if (!Peek('<') || !ParseElement(root, {}))
      return Fail(error);
    SkipMisc();
    if (pos_ != s_.size()) {
      error_ = "content after the root element";
      return Fail(error);
    }
    return root;
  }

 private:
  using Scope = std::map<std::string, std::string>;

  // An empty error_ means that the failing step recorded no detail, and the message falls back to
  // "syntax error". The offset can lie beyond the cause: Reference moves past the ';' before it
  // looks at the entity name.
  std::optional<XmlNode> Fail(std::string* error) {
    if (error != nullptr) {
      *error = (error_.empty() ? std::string("syntax error") : error_) + " at offset " +
               std::to_string(pos_);
    }
    return std::nullopt;
  }

  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool StartsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_]))
      ++pos_;
  }

  bool SkipUntil(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos)
      return false;
    pos_ = at + end.size();
    return true;
  }

  // An unterminated comment or instruction leaves the cursor at its start, so after the root
  // Document still sees leftover text and fails.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        if (!SkipUntil("?>"))
          return;
      } else if (StartsWith("<!--")) {
        if (!SkipUntil("-->"))
          return;
      } else {
        return;
      }
    }
  }

  // An empty result means that the cursor was already on a delimiter or at the end, which
  // ParseElement treats as an error for element and attribute names. A colon stays in the name for
  // Resolve to split.
  std::string Name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_]) && s_[pos_] != '>' && s_[pos_] != '/' &&
           s_[pos_] != '=' && s_[pos_] != '<') {
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // The first byte carries the length mark and the top bits, and each later byte carries six bits
  // under 0x80. For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2
  // 82 AC.
  static void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Expects the cursor on '&' and, once a ';' is found, leaves it just after that. For "&#x41;"
  // the digits are "41" in base 16, which appends 'A'.
  bool Reference(std::string& out) {
    const auto end = s_.find(';', pos_);
    if (end == std::string_view::npos)
      return false;
    const auto ref = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string digits(ref.substr(hex ? 2 : 1));
      if (digits.empty())
        return false;
      std::size_t used = 0;
      const unsigned long cp = std::stoul(digits, &used, hex ? 16 : 10);
      // The conversion stops at the first character that is not a digit, so "65z" gives used 2
      // against a size of 3 and is refused.
      if (used != digits.size())
        return false;
      AppendUtf8(out, cp);
    } else {
      error_ = "unknown entity";
      return false;
    }
    return true;
  }

  // An unprefixed attribute has no namespace even under a default xmlns, while an unprefixed
  // element takes the default if one is in scope and otherwise has none. Only a non-empty prefix
  // that is missing from the scope is an error.
  bool Resolve(const std::string& qname, const Scope& scope, bool attribute, std::string& ns,
               std::string& local) {
    const auto colon = qname.find(':');
    const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    if (prefix.empty() && attribute) {
      ns.clear();
      return true;
    }
    if (prefix == "xml") {
      ns = "http://www.w3.org/XML/1998/namespace";
      return true;
    }
    const auto it = scope.find(prefix);
    if (it == scope.end()) {
      if (prefix.empty()) {
        ns.clear();
        return true;
      }
      error_ = "undeclared prefix " + prefix;
      return false;
    }
    ns = it->second;
    return true;
  }

  // The cursor must be on '<'; on success it ends just past the element. The scope is taken by
  // value, so declarations made here reach the children but not the siblings or the parent.
  bool ParseElement(XmlNode& node, Scope scope) {
    ++pos_;  // '<'
    const std::string qname = Name();
    if (qname.empty())
      return false;
    // Attributes are held back until the tag is fully read, because a declaration may follow its
    // use: in <p:a p:x="1" xmlns:p="u"> both p names depend on the last attribute.
    std::vector<std::pair<std::string, std::string>> raw;
    for (;;) {
      SkipSpace();
      if (Peek('>') || StartsWith("/>"))
        break;
      const std::string name = Name();
      SkipSpace();
      if (name.empty() || !Peek('='))
        return false;
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\''))
        return false;
      const char quote = s_[pos_++];
      std::string value;
      while (pos_ < s_.size() && s_[pos_] != quote) {
        const char c = s_[pos_];
        if (c == '&') {
          if (!Reference(value))
            return false;
        } else if (c == '<') {
          return false;
        } else {
          value.push_back(IsSpace(c) ? ' ' : c);  // attribute-value normalization
          ++pos_;
        }
      }
      // Stopping at the end of the text means that the quote was not closed. Without this check
      // the cursor would step past the end.
      if (pos_ == s_.size())
        return false;
      ++pos_;
      raw.emplace_back(name, value);
    }
    for (const auto& [name, value] : raw) {
      if (name == "xmlns") {
        scope[""] = value;
      } else if (name.rfind("xmlns:", 0) == 0) {
        scope[name.substr(6)] = value;
      }
    }
    if (!Resolve(qname, scope, false, node.namespaceUri, node.localName))
      return false;
    for (const auto& [name, value] : raw) {
      if (name == "xmlns" || name.rfind("xmlns:", 0) == 0)
        continue;
      std::pair<std::string, std::string> key;
      if (!Resolve(name, scope, true, key.first, key.second))
        return false;
      node.attributes.emplace_back(key, value);
    }
    // XML gives attribute order no meaning; in sorted order two equal sets become equal vectors.
    std::sort(node.attributes.begin(), node.attributes.end());
    if (StartsWith("/>")) {
      pos_ += 2;
      return true;
    }
    ++pos_;  // '>'
    // Holds one run of text per gap around the children, so n children give n + 1 runs. Comments
    // and CDATA sections do not start a new run: "a<!--c-->b" is the single run "ab".
    std::vector<std::string> runs(1);
    for (;;) {
      if (pos_ >= s_.size()) {
        error_ = "unclosed element " + qname;
        return false;
      }
      if (StartsWith("</")) {
        pos_ += 2;
        const std::string end = Name();
        SkipSpace();
        if (end != qname || !Peek('>')) {
          error_ = "mismatched end tag " + end + " for " + qname;
          return false;
        }
        ++pos_;
        break;
      }
      if (StartsWith("<!--")) {
        if (!SkipUntil("-->"))
          return false;
        continue;
      }
      if (StartsWith("<![CDATA[")) {
        const auto end = s_.find("]]>", pos_);
        if (end == std::string_view::npos)
          return false;
        // The 9 is the length of "<![CDATA[". The content is copied raw, with no references
        // decoded and no line ends changed.
        runs.back().append(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        continue;
      }
      if (Peek('<')) {
        XmlNode child;
        if (!ParseElement(child, scope))
          return false;
        node.children.push_back(std::move(child));
        runs.emplace_back();
        continue;
      }
      const char c = s_[pos_];
      if (c == '&') {
        if (!Reference(runs.back()))
          return false;
      } else if (c == '\r') {
        // For "\r\n" nothing is added in this pass and the next one copies the '\n'; a '\r' on its
        // own is replaced.
        ++pos_;
        if (!Peek('\n'))
          runs.back().push_back('\n');  // line-end normalization
      } else {
        runs.back().push_back(c);
        ++pos_;
      }
    }
    for (const auto& r : runs) {
      // Blank runs count as layout only when there are children: <a> </a> keeps its space as text,
      // while <a> <b/>x </a> loses the first run and keeps "x ".
      const bool blank = std::all_of(r.begin(), r.end(), IsSpace);
      if (!node.children.empty() && blank)
        continue;
      node.text += r;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// A different name ends the comparison of that pair; after the other differences the walk goes on.
// The path holds names and child indexes, such as /{u}r[0]/{u}a for the first child of r.
void Diff(const XmlNode& e, const XmlNode& a, const std::string& path, std::ostringstream& out) {
  const std::string here = path + "/{" + e.namespaceUri + "}" + e.localName;
  if (e.namespaceUri != a.namespaceUri || e.localName != a.localName) {
    out << path << ": expected element {" << e.namespaceUri << "}" << e.localName << ", got {"
        << a.namespaceUri << "}" << a.localName << "\n";
    return;
  }
  if (e.attributes != a.attributes) {
    auto dump = [](const XmlNode& n) {
      std::string s;
      for (const auto& [k, v] : n.attributes)
        s += " {" + k.first + "}" + k.second + "=\"" + v + "\"";
      return s;
    };
    out << here << ": attributes differ: expected" << dump(e) << "; got" << dump(a) << "\n";
  }
  if (e.text != a.text) {
    out << here << ": text differs: expected \"" << e.text << "\", got \"" << a.text << "\"\n";
  }
  if (e.children.size() != a.children.size()) {
    out << here << ": expected " << e.children.size() << " child elements, got "
        << a.children.size() << "\n";
  }
  const std::size_t n = std::min(e.children.size(), a.children.size());
  for (std::size_t i = 0; i < n; ++i) {
    Diff(e.children[i], a.children[i], here + "[" + std::to_string(i) + "]", out);
  }
}

}  // namespace

std::optional<XmlNode> ParseXml(std::string_view xml, std::string* error) {
  return Parser(xml).Document(error);
}

std::string DiffXml(const XmlNode& expected, const XmlNode& actual) {
  std::ostringstream out;
  Diff(expected, actual, "", out);
  return out.str();
}

// Each piece runs from the end of one marker comment to the start of the next marker or the end of
// the file. Text before the first marker is left out, and a file without markers gives an empty
// vector.
std::vector<std::string> SplitEnvelopes(std::string_view file) {
  std::vector<std::string> out;
  constexpr std::string_view kMarker = "<!-- envelope ";
  std::size_t at = file.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = file.find("-->", at);
    if (start == std::string_view::npos)
      break;
    const std::size_t next = file.find(kMarker, start);
    // The 3 steps over "-->". With start at 20 and next at 100, the piece is the 77 characters
    // from 23 to 99.
    out.emplace_back(file.substr(
        start + 3, next == std::string_view::npos ? std::string_view::npos : next - start - 3));
    at = next;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tessel::test
