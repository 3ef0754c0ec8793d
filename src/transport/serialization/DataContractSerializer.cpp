#include "transport/serialization/DataContractSerializer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "transport/Error.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/serialization/Error.hpp"

namespace tessel::transport::serialization {

using binxml::NodeType;
using binxml::TextKind;
using binxml::TextView;

namespace {

using OptionalString = std::optional<std::string>;
using ByteVector = std::shared_ptr<std::vector<std::uint8_t>>;

// Bounds what Quote copies: a text of 70 characters shows its first 64 and then "...".
constexpr std::size_t kMaxQuotedText = 64;

// The four characters XML counts as white space; std::isspace would also take vertical tab and
// form feed and depends on the locale.
bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  if (s.empty() || (!IsXmlSpace(s.front()) && !IsXmlSpace(s.back())))
    return s;  // the usual text: nothing to trim
  while (!s.empty() && IsXmlSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

bool IsWhitespace(std::string_view s) {
  return Trim(s).empty();
}

// A short, printable quote of received text for error messages.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (const char c : s.substr(0, kMaxQuotedText)) {
    // Control characters become '?', so received text cannot break a message over several lines.
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  if (s.size() > kMaxQuotedText)
    out += "...";
  out += "'";
  return out;
}

// Takes the typed forms (a Bool, or an Int equal to 1) directly and renders anything else to
// compare it with "true" or "1". An attribute with no value or with several is not true.
bool IsTrueText(const binxml::AttributeView& a) {
  if (a.values.size() != 1)
    return false;
  const TextView& v = a.values.front();
  if (v.kind == TextKind::Bool)
    return v.value.b;
  if (v.kind == TextKind::Int)
    return v.value.i == 1;
  std::string s;
  binxml::AppendText(s, v);
  const auto t = Trim(s);
  return t == "true" || t == "1";
}

// Whether two names are the same, in a few loads for the short names of a contract.
template <class Word>
bool SameEnds(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return a0 == b0 && a1 == b1;
}

// Inline: it runs for every member and enumeration name tried, where a call costs as much.
[[gnu::always_inline]] inline bool SameName(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size())
    return false;
  if (n >= 8 && n <= 16)
    return SameEnds<std::uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8)
    return SameEnds<std::uint32_t>(a.data(), b.data(), n);
  return a == b;
}

// A new record, list or map in `slot`, made in `arena` where there is one and the type allows.
template <class Ops>
void* MakeIn(const Ops& ops, void* slot, RecordArena* arena) {
  return arena != nullptr && ops.makeIn != nullptr ? ops.makeIn(slot, *arena) : ops.make(slot);
}

// The kinds whose values are one element's text.
bool IsScalar(Kind k) {
  return k != Kind::Record && k != Kind::List && k != Kind::Map;
}

// Typed scalar texts carry no characters of their own; they render on demand.
bool IsTypedScalar(TextKind k) {
  switch (k) {
    case TextKind::Bool:
    case TextKind::Int:
    case TextKind::UInt64:
    case TextKind::Float:
    case TextKind::Double:
    case TextKind::Decimal:
    case TextKind::DateTime:
    case TextKind::TimeSpan:
    case TextKind::UniqueId:
    case TextKind::Uuid:
      return true;
    case TextKind::Empty:
    case TextKind::Chars:
    case TextKind::Bytes:
    case TextKind::Dictionary:
    case TextKind::QName:
      break;
  }
  return false;
}

// Parses as 64 bits first and narrows after a range check, so a value too large for Int fails
// instead of wrapping. The plus sign is removed by hand because from_chars rejects it; the whole
// trimmed text must be used up, so "12x" and "3.0" fail.
template <class Int>
bool ParseInteger(std::string_view s, Int& out) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty() || s.front() == '+')
    return false;
  std::int64_t v = 0;
  const auto* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc{} || p != end)
    return false;
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return false;
  out = static_cast<Int>(v);
  return true;
}

// The names for infinity and NaN are matched exactly and case-sensitively before the number path,
// whose character check would reject them.
bool ParseDouble(std::string_view s, double& out) {
  s = Trim(s);
  if (s == "INF" || s == "+INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty())
    return false;
  for (const char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok)
      return false;  // from_chars would take "inf", "nan" and hex forms, XML Schema does not
  }
  const auto* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the platform gives an infinity (or zero for tiny values).
    out = (s.front() == '-') ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    // from_chars reports overflow and underflow alike, so the sign of the exponent tells them
    // apart: "1e400" stays infinite, "1e-400" becomes zero, each with the sign of the number.
    const auto e = s.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-')
      out = s.front() == '-' ? -0.0 : 0.0;
    return p == end;
  }
  return ec == std::errc{} && p == end;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Collects six bits per character and emits a byte whenever eight are there, skipping white space.
// "TQ==" gives 19 and 16, so acc = 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 = 77 is the byte,
// and the 4 bits left over are zero. A lone character leaves 6 bits and fails.
bool DecodeBase64(std::string_view s, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (const char c : s) {
    if (IsXmlSpace(c))
      continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    // Once padding has begun, just more padding or white space may follow.
    if (v < 0 || padding > 0)
      return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits already emitted, so that the final test of acc sees the leftover bits
      // alone.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be the zero padding of a final group of two or three characters.
  return padding <= 2 && bits < 6 && acc == 0;
}

}  // namespace

// What an element's text content was: the pieces rendered as characters (in text_), or, when it
// was one typed text, that text itself, or, when it was all Bytes records, their bytes (in
// bytes_). A single piece that ended its element keeps its characters; otherwise they are in
// text_.
struct ValueReader::Content {
  std::size_t pieces = 0;
  TextView single;  // the first piece
  bool onlyBytes = true;

  // From the second piece on, the value is the joined text and the typed shortcut no longer
  // applies.
  bool IsSingleTyped() const { return pieces == 1 && IsTypedScalar(single.kind); }
};

// --- reading ---------------------------------------------------------------------------------

// One name of the path to the value being read; the entries live on the stack, each linked to
// the one around it, so that reading keeps no list of its own.
class ValueReader::PathEntry {
 public:
  // Saves the current innermost entry before taking its place. The name is a view and must outlive
  // the entry.
  PathEntry(const PathEntry*& innermost, std::string_view name)
      : innermost_(innermost), outer_(innermost), name_(name) {
    innermost_ = this;
  }
  // Runs during unwinding too, so a throw from any depth leaves the reader's path as it was.
  // Entries must be destroyed in reverse order of creation, which scoped locals guarantee.
  ~PathEntry() { innermost_ = outer_; }
  PathEntry(const PathEntry&) = delete;
  PathEntry& operator=(const PathEntry&) = delete;

  const PathEntry* Outer() const noexcept { return outer_; }
  std::string_view Name() const noexcept { return name_; }

 private:
  // Refers to the reader's own path_ pointer, which is how entering and leaving a scope changes
  // it.
  const PathEntry*& innermost_;
  const PathEntry* outer_;
  std::string_view name_;
};

// Does not return. The message is built before the throw, while the path entries are still alive;
// unwinding then removes them.
void ValueReader::Fail(std::error_code ec, std::string_view detail) const {
  std::string what(detail);
  if (path_ != nullptr) {
    std::vector<std::string_view> names;
    // The links run from the innermost name outwards, so they are collected first and printed
    // backwards, as in "Outer/Inner".
    for (const PathEntry* e = path_; e != nullptr; e = e->Outer())
      names.push_back(e->Name());
    what += detail.empty() ? "at " : " at ";
    for (std::size_t i = names.size(); i-- > 0;) {
      what += names[i];
      if (i > 0)
        what += '/';
    }
  }
  throw WireError(ec, what);
}

// A namespace not compared before: compares it, and remembers the pointers when equal.
bool ValueReader::InKnownNamespace(std::string_view got, std::string_view ns) {
  if (got != ns)
    return false;
  knownNamespaces_[nextKnown_] = {got.data(), ns.data()};
  lastKnown_ = knownNamespaces_[nextKnown_];
  nextKnown_ = (nextKnown_ + 1) % knownNamespaces_.size();
  return true;
}

void ValueReader::Next() {
  if (const auto status = reader_.Advance())
    Fail(make_error_code(status.Code()), "");
}

// Moves to the next child element and returns true, or returns false at the end of the surrounding
// element. The caller must have consumed the previous child whole, or that child's own end would
// be taken for the end of its parent.
bool ValueReader::NextChild() {
  for (;;) {
    Next();
    switch (reader_.Type()) {
      case NodeType::Element:
        return true;
      case NodeType::EndElement:
        return false;
      case NodeType::Comment:
        continue;
      case NodeType::Text: {
        std::string s;
        for (const auto& v : reader_.Values())
          binxml::AppendText(s, v);
        // Indentation between elements is harmless; any other text here is an error.
        if (IsWhitespace(s))
          continue;
        Fail(DataErrc::UnexpectedElement, "text " + Quote(s) + " where elements belong");
      }
      case NodeType::None:
      case NodeType::EndOfDocument:
        Fail(WireErrc::MalformedXml, "document ends inside a value");
    }
  }
}

// The count belongs to the reader and runs across nested values, so deep and wide graphs share one
// limit. A non-nil record inside a list counts twice, once as an item and once as a record: three
// of them cost 6. Reaching the limit exactly is allowed.
void ValueReader::CountItem() {
  if (++items_ > limits_.MaxItemsInObjectGraph)
    Fail(DataErrc::TooManyItems,
         "more than " + std::to_string(limits_.MaxItemsInObjectGraph) + " objects");
}

// The reader must already stand on the value's start element; its name is not checked here, `name`
// serves the error path.
void ValueReader::ReadValue(const TypeDesc& type, void* slot, std::string_view name) {
  PathEntry entry(path_, name);
  if (reader_.Type() != NodeType::Element)
    Fail(DataErrc::UnexpectedElement, "not on an element");
  ReadAt(type, slot);
}

// Fills the parameters found among the children and returns a bit for each one read. With
// parameters A, B, C and a document holding A and C, the result is binary 101 = 5, and B's slot is
// untouched, so the caller can tell which were absent.
std::uint64_t ValueReader::ReadParameters(std::string_view ns, std::span<const Parameter> params,
                                          std::string_view name) {
  PathEntry entry(path_, name);
  if (reader_.Type() != NodeType::Element)
    Fail(DataErrc::UnexpectedElement, "not on an element");
  std::uint64_t read = 0;
  std::size_t next = 0;
  while (NextChild()) {
    std::size_t j = next;
    // The name is compared first, so the namespace is looked at just for a matching name.
    while (j < params.size() && !(reader_.LocalName() == params[j].name && InNamespace(ns)))
      ++j;
    if (j == params.size()) {
      if (const auto ec = reader_.Skip())
        Fail(ec, "");
      continue;
    }
    PathEntry param(path_, params[j].name);
    ReadAt(*params[j].type, params[j].slot);
    // Shifting a 64-bit value by 64 or more is undefined; a parameter past index 63 is read but
    // has no bit in the result.
    if (j < 64)
      read |= std::uint64_t{1} << j;
    // The search goes forward only: after C was read, a late B finds no match and is skipped as
    // unknown.
    next = j + 1;
  }
  return read;
}

void ValueReader::ReadAt(const TypeDesc& type, void* slot) {
  const auto* nil = reader_.Attributes().empty()
                        ? nullptr
                        : reader_.FindAttribute("nil", kSchemaInstanceNamespace);
  if (nil != nullptr && IsTrueText(*nil)) {
    switch (type.kind) {
      case Kind::String:
        static_cast<OptionalString*>(slot)->reset();
        break;
      case Kind::Bytes:
        static_cast<ByteVector*>(slot)->reset();
        break;
      case Kind::Record:
        type.record.clear(slot);
        break;
      case Kind::List:
        type.list.clear(slot);
        break;
      case Kind::Map:
        type.map.clear(slot);
        break;
      case Kind::Bool:
      case Kind::UInt8:
      case Kind::Int32:
      case Kind::Double:
      case Kind::Enum:
        Fail(DataErrc::NilNotAllowed, "nil for a value of type " + type.name);
    }
    if (const auto ec = reader_.Skip())
      Fail(ec, "");
    return;
  }
  switch (type.kind) {
    case Kind::Record:
      CountItem();
      ReadRecord(type, MakeIn(type.record, slot, arena_));
      return;
    case Kind::List:
      ReadList(type, MakeIn(type.list, slot, arena_));
      return;
    case Kind::Map:
      ReadMap(type, MakeIn(type.map, slot, arena_));
      return;
    case Kind::Bool:
    case Kind::UInt8:
    case Kind::Int32:
    case Kind::Double:
    case Kind::String:
    case Kind::Bytes:
    case Kind::Enum:
      ReadScalar(type, slot);
      return;
  }
}

// Captures the element whole. `position` is the index of the known member it came before, which
// WriteRecordContent uses to put it back.
void ValueReader::KeepUnknown(ExtensionMembers& into, std::size_t position) {
  ExtensionMember member;
  member.position = position;
  if (const auto ec = binxml::ReadSubtree(reader_, member.element))
    Fail(ec, "in an unknown member");
  // The subtree may use prefixes declared further out in the document, which would be lost once it
  // is stored apart from it.
  MakeSelfContained(member.element);
  CountItem();
  into.push_back(std::move(member));
}

// Takes the child PeekChild found and reads its value into `slot`, as ReadAt would after
// NextChild (a child without attributes has no i:nil).
void ValueReader::TakeChild(const TypeDesc& type, void* slot, const binxml::ChildView& child) {
  TextView text;
  bool hasText = false;
  if (const auto status = reader_.TakeChild(child, text, hasText))
    Fail(make_error_code(status.Code()), "");
  if (hasText) {
    if (!ConvertTyped(type, slot, text))
      ReadWholeScalar(type, slot, text);
  } else if (type.kind == Kind::Record) {
    // A child taken this way has no attributes, so no i:nil: the record, as ReadAt reads it.
    CountItem();
    ReadRecord(type, MakeIn(type.record, slot, arena_));
  } else {
    ReadAt(type, slot);
  }
}

// The usual values, converted straight from the one text that held them; false for anything
// else (ConvertScalar then converts it, or names why it does not).
inline bool ValueReader::ConvertTyped(const TypeDesc& type, void* slot, const TextView& text) {
  switch (type.kind) {
    case Kind::Int32:
      if (text.kind == TextKind::Int && text.value.i >= std::numeric_limits<std::int32_t>::min() &&
          text.value.i <= std::numeric_limits<std::int32_t>::max()) {
        *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(text.value.i);
        return true;
      }
      return false;
    case Kind::UInt8:
      if (text.kind == TextKind::Int && text.value.i >= 0 && text.value.i <= 255) {
        *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(text.value.i);
        return true;
      }
      return false;
    case Kind::Double:
      switch (text.kind) {
        case TextKind::Double:
          *static_cast<double*>(slot) = text.value.d;
          return true;
        case TextKind::Float:
          *static_cast<double*>(slot) = static_cast<double>(text.value.f);
          return true;
        case TextKind::Int:
          *static_cast<double*>(slot) = static_cast<double>(text.value.i);
          return true;
        default:
          return false;
      }
    case Kind::Bool:
      if (text.kind == TextKind::Bool) {
        *static_cast<bool*>(slot) = text.value.b;
        return true;
      }
      return false;
    case Kind::Enum:
      return ConvertEnum(type, slot, text);
    case Kind::String:
      if (text.kind == TextKind::Chars || text.kind == TextKind::Dictionary) {
        *static_cast<OptionalString*>(slot) = std::string(text.chars);
        return true;
      }
      return false;
    case Kind::Bytes:
    case Kind::Record:
    case Kind::List:
    case Kind::Map:
      break;
  }
  return false;
}

// An enumeration member named by the text.
inline bool ValueReader::ConvertEnum(const TypeDesc& type, void* slot, const TextView& text) {
  if (text.kind != TextKind::Chars && text.kind != TextKind::Dictionary)
    return false;
  std::string_view s = text.chars;
  if (s.empty() || IsXmlSpace(s.front()) || IsXmlSpace(s.back()))
    s = Trim(s);
  for (const auto& m : type.enumMembers) {
    if (SameName(m.name, s)) {
      type.enumOps.set(slot, m.value);
      return true;
    }
  }
  return false;
}

// No binding of a child's prefix (bindings are numbered from 0, for none, up).
constexpr std::uint32_t kNoBinding = std::numeric_limits<std::uint32_t>::max();

// The first member from `from` on named `local`; the count of members when none is.
std::size_t ValueReader::FindMember(const TypeDesc& type, std::size_t from,
                                    std::string_view local) {
  std::size_t j = from;
  while (j < type.members.size() && !SameName(type.members[j].name, local))
    ++j;
  return std::min(j, type.members.size());
}

// Takes the usual members of one record as the reader hands them over in a run (TakeLeaves):
// leaves, and records whose members are all leaves, with the next names in order. With
// kRecord, also records what it takes into `shape` (binxml::LeafShape).
template <bool kRecord>
class ValueReader::LeafTakerOf {
 public:
  LeafTakerOf(ValueReader& values, const TypeDesc& type, void* record)
      : values_(values), type_(type), record_(record) {}

  // The member the leaf after the ones taken is read into (also by ReadRecord's other ways).
  std::size_t next = 0;
  // Where the leaves and records of leaves taken are recorded (kRecord).
  binxml::LeafShape* shape = nullptr;

  void* Record() const noexcept { return record_; }
  // Goes on where `other` stopped, in the same record.
  template <bool kOther>
  void TakeOver(const LeafTakerOf<kOther>& other) {
    next = other.next;
    binding_ = other.binding_;
  }

  // A leaf: its text into a scalar member.
  [[gnu::always_inline]] bool operator()(const binxml::LeafView& leaf, const TextView& text) {
    const std::size_t j = Match(leaf);
    if (j == kNone)
      return false;
    const MemberDesc& m = type_.members[j];
    if (!IsScalar(m.type->kind))
      return false;
    void* const slot = m.SlotIn(record_);
    if (!values_.ConvertTyped(*m.type, slot, text)) {
      PathEntry entry(values_.path_, m.name);  // only this way can a leaf fail
      values_.ReadWholeScalar(*m.type, slot, text);
      if constexpr (kRecord)
        shape->Spoil();  // a form read again would come this way each time
    }
    if constexpr (kRecord)
      shape->AddLeaf(leaf, static_cast<std::uint32_t>(j));
    next = j + 1;
    return true;
  }

  // A child with content: a record member made and read here when its content is leaves only,
  // as ReadRecord would make and read it; else nothing is left of the try.
  bool operator()(const binxml::LeafView& child, binxml::LeafRecord& content) {
    const std::size_t j = Match(child);
    if (j == kNone)
      return false;
    const MemberDesc& m = type_.members[j];
    const TypeDesc& type = *m.type;
    if (type.kind != Kind::Record)
      return false;
    const std::size_t items = values_.items_;
    PathEntry entry(values_.path_, m.name);
    values_.CountItem();
    LeafTakerOf inner(values_, type, MakeIn(type.record, m.SlotIn(record_), values_.arena_));
    if constexpr (kRecord) {
      shape->AddEnter(child, static_cast<std::uint32_t>(j));
      inner.shape = shape;
    }
    if (!content.Take(inner)) {
      values_.items_ = items;  // counted again when the record is read the general way
      return false;  // the run then ends without the record's end: nothing recorded is kept
    }
    if constexpr (kRecord)
      shape->AddLeave();
    next = j + 1;
    return true;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The index of the member a child names, when it is in the record's namespace and is the
  // next member in order or a later one; else kNone.
  [[gnu::always_inline]] std::size_t Match(const binxml::LeafView& leaf) {
    // Within the record, a child whose prefix has the binding of one found in the record's
    // namespace is in that namespace too.
    if (leaf.binding != binding_) {
      if (!values_.InNamespace(leaf.NamespaceUri(), type_.ns))
        return kNone;
      binding_ = leaf.binding;
    }
    // Mostly the next member in order, named by an id that named it before in this document
    // (then it has its name); a search by name for any other.
    LeafHit& hit = values_.leafHits_[(leaf.nameId >> 1) % values_.leafHits_.size()];
    if (hit.member == next && hit.nameId == leaf.nameId && hit.type == &type_)
      return next;
    std::string_view local;
    if (!leaf.Name(local))
      return kNone;
    const std::size_t count = type_.members.size();
    std::size_t j = next;
    if (j == count || !SameName(type_.members[j].name, local)) {
      j = FindMember(type_, next + 1, local);
      if (j == count)
        return kNone;
    }
    hit = {&type_, leaf.nameId, static_cast<std::uint32_t>(j)};
    return j;
  }

  template <bool>
  friend class LeafTakerOf;

  ValueReader& values_;
  const TypeDesc& type_;
  void* record_;
  std::uint32_t binding_ = kNoBinding;  // of a child found in the record's namespace
};

// Takes the leaves of a record read by its form (Reader::TakeShape) into their members, as
// LeafTaker would take them; refuses whatever LeafTaker would take another way (a text its
// member converts only the slow way, the item limit reached), which ReadRecord then reads the
// general way.
class ValueReader::ShapeTaker {
 public:
  ShapeTaker(ValueReader& values, const TypeDesc& type, void* record) : values_(values) {
    types_[0] = &type;
    records_[0] = record;
  }
  [[gnu::always_inline]] bool Leaf(std::uint32_t j, const TextView& text) {
    const TypeDesc& type = *types_[depth_];
    if (j >= type.members.size())
      return false;
    const MemberDesc& m = type.members[j];
    return IsScalar(m.type->kind) &&
           values_.ConvertTyped(*m.type, m.SlotIn(records_[depth_]), text);
  }
  bool Enter(std::uint32_t j) {
    const TypeDesc& type = *types_[0];
    if (depth_ != 0 || j >= type.members.size())
      return false;
    const MemberDesc& m = type.members[j];
    if (m.type->kind != Kind::Record || values_.items_ >= values_.limits_.MaxItemsInObjectGraph)
      return false;
    ++values_.items_;  // as CountItem, which would fail where this refuses
    types_[1] = m.type;
    records_[1] = MakeIn(m.type->record, m.SlotIn(records_[0]), values_.arena_);
    depth_ = 1;
    return true;
  }
  void Leave() { depth_ = 0; }

 private:
  ValueReader& values_;
  std::array<const TypeDesc*, 2> types_{};
  std::array<void*, 2> records_{};
  std::size_t depth_ = 0;
};

// Reads the record by a form read before; false, with nothing read, when it is not of that form
// (the members taken so far are read again the general way, the records made are made again).
bool ValueReader::ReadShaped(const binxml::LeafShape& shape, const TypeDesc& type, void* record) {
  const std::size_t items = items_;
  ShapeTaker taker(*this, type, record);
  if (reader_.TakeShape(shape, taker))
    return true;
  items_ = items;
  return false;
}

RecordShapes::Entry& RecordShapes::Take(const TypeDesc& type, std::uint64_t session) {
  Entry* e = nullptr;
  for (auto& k : entries_) {
    if (k.type == &type)
      e = &k;
  }
  if (e == nullptr) {
    e = &entries_[next_];
    next_ = (next_ + 1) % entries_.size();
  }
  if (e->type != &type || e->session != session) {
    *e = Entry{};
    e->type = &type;
    e->session = session;
  }
  return *e;
}

void RecordShapes::Missed(const TypeDesc& type, std::uint64_t session) noexcept {
  Entry& e = Take(type, session);
  e.misses = static_cast<std::uint8_t>(std::min<int>(e.misses + 1, kMaxMisses));
}

void RecordShapes::Keep(const TypeDesc& type, binxml::LeafShape&& shape) {
  Entry& e = Take(type, shape.Session());
  e.shape = std::move(shape);
  e.shaped = true;
  e.misses = 0;  // a form after all: the misses start again
}

// The first run of leaves of a record not read by a form: as TakeLeaves(leaves, child), with
// what it takes recorded, and kept as the type's form when the run reads the record whole.
binxml::LeafRun ValueReader::TakeRecordedLeaves(const TypeDesc& type, LeafTaker& leaves,
                                                binxml::ChildView& child) {
  binxml::LeafShape shape;
  LeafTakerOf<true> recorder(*this, type, leaves.Record());
  recorder.TakeOver(leaves);
  recorder.shape = &shape;
  const binxml::LeafRun run = reader_.TakeLeaves(recorder, child);
  leaves.TakeOver(recorder);
  if (run == binxml::LeafRun::End)
    shapes_->Keep(type, std::move(shape));
  else
    shapes_->Missed(type, reader_.SessionSerial());
  return run;
}

void ValueReader::ReadRecord(const TypeDesc& type, void* record) {
  // A record of a form read before from the same peer is read by it; the form of another one
  // is recorded as its first run of leaves reads it, and kept when that run reads it whole. A
  // form that cannot be read so is kept too, and not recorded again; nor is a type whose
  // records came in no form a few times in a row.
  bool recording = false;
  if (shapes_ != nullptr) {
    const binxml::LeafShape* shape = shapes_->Find(type, reader_.SessionSerial());
    if (shape != nullptr && ReadShaped(*shape, type, record))
      return;
    recording = (shape == nullptr || shape->Valid()) &&
                shapes_->WorthRecording(type, reader_.SessionSerial());
  }
  LeafTaker leaves(*this, type, record);
  std::size_t& next = leaves.next;
  std::optional<ExtensionMembers> unknown;  // made when the first unknown member is kept
  const bool keeps = type.record.setExtension != nullptr;
  const MemberDesc* const members = type.members.data();
  const std::size_t count = type.members.size();
  binxml::ChildView child;  // filled in by each run that ends at a child
  for (;;) {
    // The usual members: leaves and records of leaves with the next names in order, read in one
    // run, then an element the reader takes in one step, the next member in order.
    const binxml::LeafRun run =
        recording ? TakeRecordedLeaves(type, leaves, child) : reader_.TakeLeaves(leaves, child);
    recording = false;
    if (run == binxml::LeafRun::End)
      break;  // the record's end
    if (run == binxml::LeafRun::Child && InNamespace(child.namespaceUri, type.ns)) {
      // Mostly the next member in order; a search for any other.
      const std::size_t j = next < count && SameName(members[next].name, child.localName)
                                ? next
                                : FindMember(type, next + 1, child.localName);
      // A known member is read from here; an unknown one, or text where a record's elements
      // belong, goes the general way.
      if (j < count && (!child.wholeText || IsScalar(type.members[j].type->kind))) {
        const MemberDesc& m = type.members[j];
        PathEntry entry(path_, m.name);
        TakeChild(*m.type, m.SlotIn(record), child);
        next = j + 1;
        continue;
      }
    }
    if (run == binxml::LeafRun::Other && reader_.TakeEndElement())
      break;  // the record's end
    if (!NextChild())
      break;
    const std::size_t j =
        InNamespace(type.ns) ? FindMember(type, next, reader_.LocalName()) : count;
    if (j == count) {
      if (keeps) {
        KeepUnknown(unknown ? *unknown : unknown.emplace(), next);
      } else if (const auto ec = reader_.Skip()) {
        Fail(ec, "");
      }
      continue;
    }
    const MemberDesc& m = type.members[j];
    PathEntry entry(path_, m.name);
    ReadAt(*m.type, m.SlotIn(record));
    next = j + 1;
  }
  if (unknown && !unknown->empty())
    type.record.setExtension(record, std::move(*unknown));
}

void ValueReader::ReadList(const TypeDesc& type, void* list) {
  const TypeDesc& item = *type.item;
  for (;;) {
    binxml::ChildView child;
    if (reader_.PeekChild(child) && (!child.wholeText || IsScalar(item.kind)) &&
        child.localName == item.name && InNamespace(child.namespaceUri, type.ns)) {
      CountItem();
      PathEntry entry(path_, item.name);
      TakeChild(item, type.list.append(list), child);
      continue;
    }
    if (reader_.TakeEndElement() || !NextChild())
      break;
    if (reader_.LocalName() != item.name || !InNamespace(type.ns)) {
      Fail(DataErrc::UnexpectedElement,
           "element " + Quote(reader_.LocalName()) + " where items " + item.name + " belong");
    }
    CountItem();
    PathEntry entry(path_, item.name);
    ReadAt(item, type.list.append(list));
  }
}

void ValueReader::ReadMap(const TypeDesc& type, void* map) {
  struct Fill {
    ValueReader* self;
    const TypeDesc* type;
  };
  while (!reader_.TakeEndElement() && NextChild()) {
    if (reader_.LocalName() != type.entryName || !InNamespace(kArraysNamespace)) {
      Fail(DataErrc::UnexpectedElement, "element " + Quote(reader_.LocalName()) +
                                            " where entries " + type.entryName + " belong");
    }
    CountItem();
    PathEntry entry(path_, type.entryName);
    Fill fill{this, &type};
    const EntryFiller filler{
        &fill, [](void* context, void* key, void* value) {
          auto& f = *static_cast<Fill*>(context);
          ValueReader& r = *f.self;
          constexpr std::string_view kKey = "Key";
          constexpr std::string_view kValue = "Value";
          // Reads the entry's next element, which is to be `part`, and its value into `slot`.
          auto read = [&r](std::string_view part, const TypeDesc& partType, void* slot) {
            if (!r.NextChild() || r.reader_.LocalName() != part ||
                !r.InNamespace(kArraysNamespace)) {
              r.Fail(DataErrc::MissingElement, "an entry without its " + std::string(part));
            }
            PathEntry p(r.path_, part);
            r.ReadAt(partType, slot);
          };
          // The usual key: a number or a string, taken in one step.
          binxml::ChildView child;
          if (r.reader_.PeekChild(child) && (!child.wholeText || IsScalar(f.type->key->kind)) &&
              child.localName == kKey && r.InNamespace(child.namespaceUri, kArraysNamespace)) {
            PathEntry p(r.path_, kKey);
            r.TakeChild(*f.type->key, key, child);
          } else {
            read(kKey, *f.type->key, key);
          }
          read(kValue, *f.type->value, value);
          while (!r.reader_.TakeEndElement() && r.NextChild()) {
            if (const auto ec = r.reader_.Skip())
              r.Fail(ec, "");
          }
        }};
    if (!type.map.add(map, filler))
      Fail(DataErrc::DuplicateKey, "a key that occurs twice");
  }
}

void ValueReader::AddPiece(Content& content, const TextView& v, bool first) {
  if (v.kind == TextKind::Empty)
    return;
  if (content.pieces == 1 && IsTypedScalar(content.single.kind))
    binxml::AppendText(text_, content.single);  // render the typed first piece after all
  if (!first)
    text_ += ' ';
  if (content.pieces == 0) {
    content.single = v;
    content.single.chars = {};
  }
  if (v.kind == TextKind::Bytes) {
    const auto raw = v.Bytes();
    for (const std::byte b : raw)
      bytes_.push_back(static_cast<std::uint8_t>(b));
    binxml::AppendBase64(text_, raw);
  } else {
    content.onlyBytes = false;
    if (!IsTypedScalar(v.kind) || content.pieces > 0)
      binxml::AppendText(text_, v);
  }
  ++content.pieces;
}

// A value of one text record that also ended its element. Its characters are taken where they
// are, typed values as they are.
void ValueReader::ReadWholeScalar(const TypeDesc& type, void* slot, const TextView& whole) {
  Content content;
  text_.clear();
  if (whole.kind != TextKind::Empty && whole.kind != TextKind::Bytes &&
      whole.kind != TextKind::QName) {
    content.pieces = 1;
    content.single = whole;
    content.onlyBytes = false;
  } else {
    bytes_.clear();
    AddPiece(content, whole, true);
    if (content.pieces == 0)
      content.onlyBytes = true;  // an empty element: no bytes, no characters
  }
  ConvertScalar(type, slot, content);
}

void ValueReader::ReadScalar(const TypeDesc& type, void* slot) {
  // The usual case: one text record that also ends the element, read in one step.
  TextView whole;
  bool read = false;
  if (const auto status = reader_.ReadWholeText(whole, read))
    Fail(make_error_code(status.Code()), "");
  if (read) {
    ReadWholeScalar(type, slot, whole);
    return;
  }
  // Gather the element's text: sometimes several records (base64 split in pieces, long
  // strings), or none for an empty element.
  Content content;
  text_.clear();
  bytes_.clear();
  {
    for (;;) {
      Next();
      const auto t = reader_.Type();
      if (t == NodeType::EndElement)
        break;
      if (t == NodeType::Comment)
        continue;
      if (t == NodeType::Element)
        Fail(DataErrc::UnexpectedElement,
             "element " + Quote(reader_.LocalName()) + " inside a value of type " + type.name);
      if (t != NodeType::Text)
        Fail(WireErrc::MalformedXml, "document ends inside a value");
      const auto values = reader_.Values();
      for (std::size_t i = 0; i < values.size(); ++i)
        AddPiece(content, values[i], i == 0);
    }
  }
  if (content.pieces == 0)
    content.onlyBytes = true;  // an empty element: no bytes, no characters
  ConvertScalar(type, slot, content);
}

void ValueReader::ConvertScalar(const TypeDesc& type, void* slot, const Content& content) {
  // The text of the value: what was gathered, or the one piece's own characters, or the typed
  // piece rendered.
  const auto renderedText = [&]() -> std::string_view {
    if (content.pieces == 1 && text_.empty()) {
      if (!IsTypedScalar(content.single.kind))
        return content.single.chars;
      binxml::AppendText(text_, content.single);
    }
    return text_;
  };
  const auto invalid = [&](std::string_view what) {
    Fail(DataErrc::InvalidValue, Quote(renderedText()) + " is not " + std::string(what));
  };
  switch (type.kind) {
    case Kind::Bool: {
      auto& out = *static_cast<bool*>(slot);
      if (content.IsSingleTyped() && content.single.kind == TextKind::Bool) {
        out = content.single.value.b;
        return;
      }
      const auto s = Trim(renderedText());
      if (s == "true" || s == "1")
        out = true;
      else if (s == "false" || s == "0")
        out = false;
      else
        invalid("a boolean");
      return;
    }
    case Kind::UInt8:
    case Kind::Int32: {
      std::int64_t v = 0;
      bool ok = false;
      if (content.IsSingleTyped() && content.single.kind == TextKind::Int) {
        v = content.single.value.i;
        ok = true;
      } else {
        ok = ParseInteger(renderedText(), v);
      }
      if (type.kind == Kind::UInt8) {
        if (!ok || v < 0 || v > 255)
          invalid("an unsigned byte");
        *static_cast<std::uint8_t*>(slot) = static_cast<std::uint8_t>(v);
      } else {
        if (!ok || v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
          invalid("a 32-bit integer");
        *static_cast<std::int32_t*>(slot) = static_cast<std::int32_t>(v);
      }
      return;
    }
    case Kind::Double: {
      auto& out = *static_cast<double*>(slot);
      if (content.IsSingleTyped()) {
        switch (content.single.kind) {
          case TextKind::Double:
            out = content.single.value.d;
            return;
          case TextKind::Float:
            out = static_cast<double>(content.single.value.f);
            return;
          case TextKind::Int:
            out = static_cast<double>(content.single.value.i);
            return;
          case TextKind::UInt64:
            out = static_cast<double>(content.single.value.u);
            return;
          default:
            break;
        }
      }
      if (!ParseDouble(renderedText(), out))
        invalid("a double");
      return;
    }
    case Kind::String:
      *static_cast<OptionalString*>(slot) = std::string(renderedText());
      return;
    case Kind::Bytes: {
      auto out = std::make_shared<std::vector<std::uint8_t>>();
      if (content.onlyBytes) {
        *out = bytes_;
      } else if (!DecodeBase64(renderedText(), *out)) {
        invalid("base64");
      }
      *static_cast<ByteVector*>(slot) = std::move(out);
      return;
    }
    case Kind::Enum: {
      const auto s = Trim(renderedText());
      for (const auto& m : type.enumMembers) {
        if (m.name == s) {
          type.enumOps.set(slot, m.value);
          return;
        }
      }
      Fail(DataErrc::UnknownEnumName, "enumeration " + type.name + " has no member " + Quote(s));
    }
    case Kind::Record:
    case Kind::List:
    case Kind::Map:
      break;
  }
}

// --- writing ---------------------------------------------------------------------------------

namespace {

// Prefixes for namespaces the writer declares: letters, leaving out those the envelope uses
// (s, a) and the one kept for XMLSchema-instance (i).
constexpr std::string_view kPrefixes[] = {"b", "c", "d", "e", "f", "g", "h", "j",
                                          "k", "l", "m", "n", "o", "p", "q", "r",
                                          "t", "u", "v", "w", "x", "y", "z"};

}  // namespace

// Does not return. Unlike the reader's path, path_ is a plain vector popped by hand, so after a
// throw it still holds the names; Reset clears them.
void ValueWriter::Fail(std::error_code ec, std::string_view detail) const {
  std::string what(detail);
  if (!path_.empty()) {
    what += " at ";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0)
        what += '/';
      what += path_[i];
    }
  }
  throw WireError(ec, what);
}

// Records a declaration that the caller has already made in an enclosing element; nothing is
// written. It is not tied to a mark, so it stays until Reset when made outside any element of this
// writer.
void ValueWriter::Bind(std::string_view prefix, std::string_view ns) {
  bindings_.push_back({prefix, ns});
}

// Needed before the writer is used again after an exception, which leaves all three lists half
// unwound. It drops the bindings from Bind too.
void ValueWriter::Reset() {
  bindings_.clear();
  marks_.clear();
  path_.clear();
}

// Searches from the innermost binding outwards and passes over a prefix that was rebound further
// in: with b bound to N1 and then to N2, asking for N1 finds nothing. Null means not bound,
// whereas an empty prefix is the default namespace. The pointer goes into bindings_ and is valid
// until that changes.
const std::string_view* ValueWriter::PrefixOf(std::string_view ns) const {
  for (std::size_t i = bindings_.size(); i-- > 0;) {
    if (bindings_[i].ns != ns)
      continue;
    bool shadowed = false;
    for (std::size_t j = i + 1; j < bindings_.size() && !shadowed; ++j)
      shadowed = bindings_[j].prefix == bindings_[i].prefix;
    if (!shadowed)
      return &bindings_[i].prefix;
  }
  return nullptr;
}

// Counts shadowed bindings as well, so a newly chosen prefix does not hide an outer one that the
// content may still need.
bool ValueWriter::PrefixInUse(std::string_view prefix) const {
  for (const auto& b : bindings_)
    if (b.prefix == prefix)
      return true;
  return false;
}

// The 23 letters limit the namespaces in scope at one time, not in the document, since EndElement
// releases them.
std::string_view ValueWriter::FreePrefix(std::string_view ns) const {
  for (const auto candidate : kPrefixes)
    if (!PrefixInUse(candidate))
      return candidate;
  Fail(DataErrc::TooManyNamespaces, "no prefix left for " + std::string(ns));
}

// Must be called while the start tag is still open, before any content, because it may write an
// attribute. The binding belongs to the innermost element and ends with it. A preferred prefix
// that is taken is replaced by a free letter.
std::string_view ValueWriter::EnsureBound(std::string_view ns, std::string_view preferred) {
  if (const auto* p = PrefixOf(ns))
    return *p;
  const std::string_view prefix =
      !preferred.empty() && !PrefixInUse(preferred) ? preferred : FreePrefix(ns);
  writer_.WriteXmlnsAttribute(prefix, ns);
  bindings_.push_back({prefix, ns});
  return prefix;
}

// Pushes a mark with the number of bindings outside the element. The mark comes before the
// element's own declaration: with 2 bindings outside, it is 2, the declaration makes 3, and
// EndElement cuts back to 2.
void ValueWriter::StartElement(std::string_view ns, std::string_view name) {
  const auto* p = PrefixOf(ns);
  if (p != nullptr) {
    writer_.StartElement(*p, name);
    marks_.push_back(bindings_.size());
    return;
  }
  // A namespace not in scope: the element declares it for itself.
  const std::string_view prefix = FreePrefix(ns);
  writer_.StartElement(prefix, name);
  marks_.push_back(bindings_.size());
  writer_.WriteXmlnsAttribute(prefix, ns);
  bindings_.push_back({prefix, ns});
}

// Pairs with StartElement, or with the mark WriteParameters pushes itself; the namespaces declared
// inside go out of scope here.
void ValueWriter::EndElement() {
  writer_.EndElement();
  bindings_.resize(marks_.back());
  marks_.pop_back();
}

void ValueWriter::WriteValue(std::string_view ns, std::string_view name, const TypeDesc& type,
                             const void* slot) {
  path_.push_back(name);
  WriteAt(ns, name, type, slot, true);
  path_.pop_back();
}

// The wrapper makes `ns` the default namespace, so PrefixOf gives the parameters an empty prefix
// and they need no declaration of their own. Its start is written by hand, as StartElement would
// choose a letter.
void ValueWriter::WriteParameters(std::string_view ns, std::string_view name,
                                  std::span<const ConstParameter> params) {
  writer_.StartElement({}, name);
  marks_.push_back(bindings_.size());
  writer_.WriteXmlnsAttribute({}, ns);
  bindings_.push_back({{}, ns});
  for (const auto& p : params)
    WriteValue(ns, p.name, *p.type, p.slot);
  EndElement();
}

// `outermost` is true for a value written by WriteValue and false for all parts below it, so the
// schema-instance prefix is declared once at the top instead of on every nil inside.
void ValueWriter::WriteAt(std::string_view ns, std::string_view name, const TypeDesc& type,
                          const void* slot, bool outermost) {
  StartElement(ns, name);
  // The string and bytes cases below dereference the slot without a test and rely on absent values
  // having left here.
  if (IsAbsent(type, slot)) {
    const auto xsi = EnsureBound(kSchemaInstanceNamespace, "i");
    writer_.StartAttribute(xsi, "nil");
    writer_.WriteBool(true);
    writer_.EndAttribute();
    EndElement();
    return;
  }
  switch (type.kind) {
    case Kind::Bool:
      writer_.WriteBool(*static_cast<const bool*>(slot));
      break;
    case Kind::UInt8:
      writer_.WriteUInt8(*static_cast<const std::uint8_t*>(slot));
      break;
    case Kind::Int32:
      writer_.WriteInt32(*static_cast<const std::int32_t*>(slot));
      break;
    case Kind::Double:
      writer_.WriteDouble(*static_cast<const double*>(slot));
      break;
    case Kind::String:
      writer_.WriteString(**static_cast<const OptionalString*>(slot));
      break;
    case Kind::Bytes: {
      const auto& bytes = **static_cast<const ByteVector*>(slot);
      writer_.WriteBytes(std::as_bytes(std::span(bytes)));
      break;
    }
    case Kind::Enum: {
      const auto value = type.enumOps.get(slot);
      const EnumEntry* found = nullptr;
      // The first member with the value wins. A value without a name, such as a combination of
      // flags, is an error because the reader could not turn it back.
      for (const auto& m : type.enumMembers) {
        if (m.value == value) {
          found = &m;
          break;
        }
      }
      if (found == nullptr) {
        Fail(DataErrc::UnnamedEnumValue, "value " + std::to_string(value) + " of enumeration " +
                                             type.name + " names no member");
      }
      writer_.WriteString(found->name);
      break;
    }
    case Kind::Record:
      // Declared on the record itself, so its members find the prefix in scope; otherwise each
      // would declare the namespace again.
      EnsureBound(type.ns);
      if (outermost)
        EnsureBound(kSchemaInstanceNamespace, "i");
      WriteRecordContent(type, type.record.get(slot));
      break;
    case Kind::List: {
      EnsureBound(type.ns);
      if (outermost)
        EnsureBound(kSchemaInstanceNamespace, "i");
      const void* list = type.list.get(slot);
      const std::size_t n = type.list.size(list);
      // An empty list writes its element without children, which reads back as an empty list,
      // while an absent one was written as nil above.
      for (std::size_t i = 0; i < n; ++i) {
        path_.push_back(type.item->name);
        WriteAt(type.ns, type.item->name, *type.item, type.list.item(list, i), false);
        path_.pop_back();
      }
      break;
    }
    case Kind::Map: {
      EnsureBound(kArraysNamespace);
      if (outermost)
        EnsureBound(kSchemaInstanceNamespace, "i");
      const void* map = type.map.get(slot);
      const std::size_t n = type.map.size(map);
      for (std::size_t i = 0; i < n; ++i) {
        path_.push_back(type.entryName);
        // An entry has no descriptor of its own, so its element is opened and closed here and only
        // the key and value go through WriteAt.
        StartElement(kArraysNamespace, type.entryName);
        path_.push_back("Key");
        WriteAt(kArraysNamespace, "Key", *type.key, type.map.key(map, i), false);
        // Replaces "Key" in the error path instead of popping and pushing.
        path_.back() = "Value";
        WriteAt(kArraysNamespace, "Value", *type.value, type.map.value(map, i), false);
        path_.pop_back();
        EndElement();
        path_.pop_back();
      }
      break;
    }
  }
  EndElement();
}

// Merges the known members with the captured unknown elements by position. With members A and B,
// an element at position 1 goes out between them and one at position 2 after B. Absent members are
// not left out; WriteAt writes them as nil.
void ValueWriter::WriteRecordContent(const TypeDesc& type, const void* record) {
  const ExtensionMembers* unknown =
      type.record.getExtension != nullptr ? type.record.getExtension(record) : nullptr;
  std::size_t u = 0;
  const auto writeUnknownUpTo = [&](std::size_t position) {
    // Stops at the first larger position, so the list must be in rising order; equal positions
    // keep their order.
    while (unknown != nullptr && u < unknown->size() && (*unknown)[u].position <= position) {
      binxml::WriteElement(writer_, (*unknown)[u].element);
      ++u;
    }
  };
  for (std::size_t i = 0; i < type.members.size(); ++i) {
    writeUnknownUpTo(i);
    const MemberDesc& m = type.members[i];
    path_.push_back(m.name);
    WriteAt(type.ns, m.name, *m.type, m.constSlot(record), false);
    path_.pop_back();
  }
  // The largest possible position flushes everything left over, including what followed the last
  // member.
  writeUnknownUpTo(std::numeric_limits<std::size_t>::max());
}

// --- equality --------------------------------------------------------------------------------

namespace {

// A null list and an empty one are equal. Otherwise order and position count, since both show in
// the written output.
bool EqualUnknown(const ExtensionMembers* a, const ExtensionMembers* b) {
  const std::size_t na = a != nullptr ? a->size() : 0;
  const std::size_t nb = b != nullptr ? b->size() : 0;
  if (na != nb)
    return false;
  for (std::size_t i = 0; i < na; ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.position != y.position || !SameInfoset(x.element, y.element))
      return false;
  }
  return true;
}

bool IsNumber(const binxml::Text& t) {
  return t.kind == TextKind::Int || t.kind == TextKind::UInt64 || t.kind == TextKind::Float ||
         t.kind == TextKind::Double;
}

// Meant for texts that passed IsNumber: the default case reads the double field. Where long double
// has a 64-bit mantissa, both integer kinds convert exactly, which double could not do above 2^53.
long double NumberOf(const binxml::Text& t) {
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

// Compares numbers by value whatever their encoding, so Int 1 equals Double 1.0, and NaN equals
// NaN. All other pairs, including a number against characters, compare by their rendered text.
bool SameTexts(const std::vector<binxml::Text>& a, const std::vector<binxml::Text>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (IsNumber(a[i]) && IsNumber(b[i])) {
      const long double x = NumberOf(a[i]);
      const long double y = NumberOf(b[i]);
      if (!(x == y || (std::isnan(x) && std::isnan(y))))
        return false;
    } else if (binxml::ToString(a[i].View()) != binxml::ToString(b[i].View())) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Strict about form: prefixes, declarations and the order of attributes all count, and just the
// encoding of texts may differ. The size checks at the start allow the loops to index both sides.
bool SameInfoset(const binxml::Element& a, const binxml::Element& b) {
  if (a.prefix != b.prefix || a.localName != b.localName || a.namespaceUri != b.namespaceUri ||
      a.namespaces != b.namespaces || a.attributes.size() != b.attributes.size() ||
      a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.attributes.size(); ++i) {
    const auto& x = a.attributes[i];
    const auto& y = b.attributes[i];
    if (x.prefix != y.prefix || x.localName != y.localName || x.namespaceUri != y.namespaceUri ||
        !SameTexts(x.values, y.values))
      return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const auto& x = a.children[i];
    const auto& y = b.children[i];
    if (x.kind != y.kind || !SameTexts(x.texts, y.texts))
      return false;
    if (x.kind == binxml::Node::Kind::Element &&
        (x.element == nullptr || y.element == nullptr || !SameInfoset(*x.element, *y.element)))
      return false;
  }
  return true;
}

// Both slots must hold the type described. For kinds that can be absent, absent equals only
// absent: a missing string, list or byte array differs from an empty one.
bool Equal(const TypeDesc& type, const void* a, const void* b) {
  switch (type.kind) {
    case Kind::Bool:
      return *static_cast<const bool*>(a) == *static_cast<const bool*>(b);
    case Kind::UInt8:
      return *static_cast<const std::uint8_t*>(a) == *static_cast<const std::uint8_t*>(b);
    case Kind::Int32:
      return *static_cast<const std::int32_t*>(a) == *static_cast<const std::int32_t*>(b);
    case Kind::Double: {
      const double x = *static_cast<const double*>(a);
      const double y = *static_cast<const double*>(b);
      // NaN is unequal to itself, so without the second test a value read twice would not equal
      // its twin.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::String:
      return *static_cast<const OptionalString*>(a) == *static_cast<const OptionalString*>(b);
    // Compares the contents, not the pointers, unless one of them is null.
    case Kind::Bytes: {
      const auto& x = *static_cast<const ByteVector*>(a);
      const auto& y = *static_cast<const ByteVector*>(b);
      return (x == nullptr || y == nullptr) ? x == y : *x == *y;
    }
    case Kind::Enum:
      return type.enumOps.get(a) == type.enumOps.get(b);
    case Kind::Record: {
      const void* x = type.record.get(a);
      const void* y = type.record.get(b);
      if (x == nullptr || y == nullptr)
        return x == y;
      for (const auto& m : type.members)
        if (!Equal(*m.type, m.constSlot(x), m.constSlot(y)))
          return false;
      // Unknown elements are part of a record's value if its type can hold them.
      if (type.record.getExtension == nullptr)
        return true;
      return EqualUnknown(type.record.getExtension(x), type.record.getExtension(y));
    }
    case Kind::List: {
      const void* x = type.list.get(a);
      const void* y = type.list.get(b);
      if (x == nullptr || y == nullptr)
        return x == y;
      const std::size_t n = type.list.size(x);
      if (n != type.list.size(y))
        return false;
      for (std::size_t i = 0; i < n; ++i)
        if (!Equal(*type.item, type.list.item(x, i), type.list.item(y, i)))
          return false;
      return true;
    }
    case Kind::Map: {
      const void* x = type.map.get(a);
      const void* y = type.map.get(b);
      if (x == nullptr || y == nullptr)
        return x == y;
      const std::size_t n = type.map.size(x);
      if (n != type.map.size(y))
        return false;
      // Entries are compared by index, so equal maps must yield their entries in the same order.
      for (std::size_t i = 0; i < n; ++i) {
        if (!Equal(*type.key, type.map.key(x, i), type.map.key(y, i)) ||
            !Equal(*type.value, type.map.value(x, i), type.map.value(y, i)))
          return false;
      }
      return true;
    }
  }
  return false;
}

// --- captured elements -----------------------------------------------------------------------

void MakeSelfContained(binxml::Element& root) {
  struct Frame {
    const binxml::Element* element;
    std::size_t declared;  // size of `declared` before this element's declarations
    std::size_t nextChild;
  };
  // `declared` is a stack of the bindings made inside the subtree at the current depth; `needed`
  // gathers the prefixes that come from outside it.
  std::vector<std::pair<std::string_view, std::string_view>> declared;
  std::vector<binxml::NamespaceDecl> needed;
  // Searching for the prefix alone is enough: one not declared inside keeps the single meaning it
  // has around the subtree, so the first use settles its namespace. "xml" and "xmlns" are
  // predefined and need no declaration.
  const auto use = [&](std::string_view prefix, std::string_view ns) {
    if (prefix == "xml" || prefix == "xmlns")
      return;
    for (std::size_t i = declared.size(); i-- > 0;)
      if (declared[i].first == prefix)
        return;
    for (const auto& n : needed)
      if (n.prefix == prefix)
        return;
    needed.push_back({std::string(prefix), std::string(ns)});
  };
  // The element's own declarations go first, because they already apply to its name and
  // attributes. Attributes without a prefix are left out, as the default namespace does not apply
  // to them.
  const auto enter = [&](const binxml::Element& e) {
    for (const auto& d : e.namespaces)
      declared.emplace_back(d.prefix, d.namespaceUri);
    use(e.prefix, e.namespaceUri);
    for (const auto& a : e.attributes)
      if (!a.prefix.empty())
        use(a.prefix, a.namespaceUri);
  };
  // An explicit stack replaces recursion, so nesting depth uses heap memory rather than the call
  // stack.
  std::vector<Frame> stack;
  stack.push_back({&root, 0, 0});
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.nextChild == f.element->children.size()) {
      // Leaving the element ends its declarations, so a later sibling using the same prefix is
      // checked afresh.
      declared.resize(f.declared);
      stack.pop_back();
      continue;
    }
    const binxml::Node& n = f.element->children[f.nextChild++];
    if (n.kind != binxml::Node::Kind::Element || n.element == nullptr)
      continue;
    // Taken before `enter` adds this element's declarations, so that leaving it removes them. The
    // push may move the frames, which is why f is not used after it.
    const std::size_t before = declared.size();
    enter(*n.element);
    stack.push_back({n.element.get(), before, 0});
  }
  // Added after the walk because `declared` holds views into the root's declarations, which a
  // growing list could move. For a root x:A with a child y:B and neither prefix declared inside,
  // the root gains both x and y.
  for (auto& n : needed)
    root.namespaces.push_back(std::move(n));
}

}  // namespace tessel::transport::serialization
