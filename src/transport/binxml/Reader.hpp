// A pull reader of binary XML (MC-NBFX with the dictionaries of MC-NBFS and MC-NBFSE).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "transport/Error.hpp"
#include "transport/binxml/Session.hpp"
#include "transport/binxml/StaticDictionary.hpp"
#include "transport/binxml/Text.hpp"

namespace tessel::transport::binxml {

/// Limits on what one document may make the reader do; the defaults are the platform's default
/// reader quotas. Each has its own error code.
struct ReaderQuotas {
  /// Elements open at once (WireErrc::DepthExceeded).
  std::int32_t MaxDepth = 32;
  /// UTF-16 units of one string text record (WireErrc::StringContentQuotaExceeded).
  std::int32_t MaxStringContentLength = 8192;
  /// Items of an Array record and bytes of a Bytes text (WireErrc::ArrayLengthQuotaExceeded).
  std::int32_t MaxArrayLength = 16384;
  /// Bytes of one element record with its attributes (WireErrc::BytesPerReadQuotaExceeded).
  std::int32_t MaxBytesPerRead = 4096;
  /// UTF-16 units of the distinct literal names of a document (WireErrc::NameTableQuotaExceeded).
  std::int32_t MaxNameTableCharCount = 16384;

  /// No quotas: a document is then bounded only by its own size.
  static constexpr ReaderQuotas Max() {
    constexpr auto m = std::numeric_limits<std::int32_t>::max();
    return {m, m, m, m, m};
  }
  /// What .NET's binary message encoder reads a buffered message with when a binding leaves its
  /// quotas at their defaults (as net.tcp does): depth 128, the other limits lifted.
  static constexpr ReaderQuotas BufferedMessage() {
    constexpr auto m = std::numeric_limits<std::int32_t>::max();
    return {128, m, m, m, m};
  }
};

/// The strings that DictionaryString ids refer to, for documents that use a dictionary other
/// than the MC-NBFS static one and an MC-NBFSE session.
class Dictionary {
 public:
  virtual ~Dictionary() = default;
  virtual std::optional<std::string_view> Lookup(std::uint32_t id) const = 0;
};

enum class NodeType : std::uint8_t { None, Element, EndElement, Text, Comment, EndOfDocument };

namespace detail {
template <class T>
inline T LoadLe(const std::byte* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T out;  // the wire's byte order: one load
    std::memcpy(&out, p, sizeof out);
    return out;
  } else {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    if constexpr (std::is_same_v<T, float>) {
      const auto bits = static_cast<std::uint32_t>(v);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    } else if constexpr (std::is_same_v<T, double>) {
      double d;
      std::memcpy(&d, &v, sizeof d);
      return d;
    } else {
      return static_cast<T>(v);
    }
  }
}

// Whether `n` bytes at `p` are all ASCII, in a few loads (the usual text of a message: names,
// enumeration members, addresses); each is then one UTF-16 unit.
[[gnu::always_inline]] inline bool IsAscii(const char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  if (n >= 8) {
    std::uint64_t acc = 0;
    std::uint64_t w = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    return ((acc | w) & kHigh) == 0;
  }
  if (n >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  unsigned acc = 0;
  for (std::size_t i = 0; i < n; ++i)
    acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x80u) == 0;
}

/// The reader's own result: a WireErrc, or nothing. Cheaper than a std::error_code, which it
/// becomes only when it holds an error.
class Status {
 public:
  constexpr Status() noexcept = default;
  constexpr Status(WireErrc e) noexcept : e_(e) {}  // NOLINT: implicit by design
  explicit constexpr operator bool() const noexcept { return e_ != WireErrc{}; }
  constexpr WireErrc Code() const noexcept { return e_; }

 private:
  WireErrc e_{};
};
}  // namespace detail

struct AttributeView {
  std::string_view prefix;
  std::string_view localName;
  std::string_view namespaceUri;
  /// The value: one text, or the items of a StartListText ... EndListText list.
  std::span<const TextView> values;
  bool isList = false;
  /// The value as text (list items separated by one space).
  std::string Value() const;
};

struct NamespaceView {
  std::string_view prefix;  ///< empty for the default namespace
  std::string_view namespaceUri;
};

class Reader;

/// How a run of leaves ended (Reader::TakeLeaves).
enum class LeafRun : std::uint8_t { Other, Child, End };

/// A child element read ahead by Reader::PeekChild: its name, valid until the reader moves on.
struct ChildView {
  std::string_view localName;
  std::string_view namespaceUri;
  /// Its content is one text record that also ends it: TakeChild reads it whole.
  bool wholeText = false;

 private:
  friend class Reader;
  const std::byte* start = nullptr;    // the element record
  const std::byte* content = nullptr;  // the record after its name
  std::uint8_t slot = 0;               // of its prefix (see Reader::FastSlot)
};

/// A leaf offered by Reader::TakeLeaves: the dictionary id its name was written with and the
/// binding of its prefix, valid while the taker runs. The name and the namespace are looked up
/// only when asked for: a taker that met the same id before in the same document knows what it
/// names, and one that met the same binding before in the same run of leaves, or in the same
/// element, knows its namespace.
class LeafView {
 public:
  /// The id as written; within one document the same id always names the same string.
  std::uint32_t nameId = 0;
  /// The namespace binding of its prefix, as a number: the leaves of one element with the same
  /// number are in the same namespace (0: the prefix is bound to none, the empty namespace).
  std::uint32_t binding = 0;
  /// The local name. False when the id names no string (or an empty one): such a child is no
  /// leaf, and a taker that got false refuses it.
  inline bool Name(std::string_view& out) const;
  inline std::string_view NamespaceUri() const;
  /// The fast slot of its prefix (as Reader numbers them: a letter, or none).
  inline std::uint8_t Slot() const noexcept;
  /// The bytes of its element record and name (two or three), as they stand in the document.
  std::span<const std::byte> Head() const noexcept {
    // A one-byte id is below 0x80 (ReadChildHead read no longer ones).
    return {head_, static_cast<std::uint8_t>(head_[1]) < 0x80 ? 2u : 3u};
  }

 private:
  friend class Reader;
  friend class LeafRecord;
  friend class LeafShape;
  explicit LeafView(const Reader& reader) : reader_(&reader) {}
  const Reader* reader_;
  const std::byte* head_ = nullptr;
};

/// A child that Reader::TakeLeaves offers as a record of leaves (an element with content and
/// without attributes), for its taker to take whole: Take reads its content, valid while the
/// taker runs.
class LeafRecord {
 public:
  /// Reads the child's content as a run of leaves handed to `take(leaf, text)`, as TakeLeaves
  /// hands them, up to the record that ends the child. True when `take` took each leaf and the
  /// child ended after them: TakeLeaves then goes on after the child as if it had been read.
  /// False for anything else, with nothing read: a leaf refused, a child that is no leaf, text,
  /// or a record that does not read. What `take` did with the leaves before is for the taker to
  /// undo. If `take` throws, nothing is read either.
  template <class Taker>
  inline bool Take(Taker&& take);

 private:
  friend class Reader;
  LeafRecord(Reader& reader, const std::byte* content) : reader_(&reader), content_(content) {}
  Reader* reader_;
  const std::byte* content_;
  const std::byte* end_ = nullptr;  // after the child's end record, once taken
};

/// The form of a record's content as one run of leaves took it (Reader::TakeLeaves, with a
/// taker that also takes records of leaves): the heads of its leaves and of its records of
/// leaves, in order, each with the member it was taken as, and the namespace each prefix was
/// bound to. Reader::TakeShape reads a later record of the same form by comparing its bytes with
/// these heads, instead of reading each head and matching its name again.
///
/// An id names the same string in every document read with the same session table, and in none
/// read with another: a form holds for the documents of that table (or of none).
class LeafShape {
 public:
  /// Recording, in the order of the content: a leaf taken as `member`, a record of leaves taken
  /// as `member` (its leaves follow, then AddLeave).
  void AddLeaf(const LeafView& leaf, std::uint32_t member) { Add(Step::Leaf, leaf, member); }
  void AddEnter(const LeafView& record, std::uint32_t member) {
    Add(Step::Enter, record, member);
    nested_ = true;
  }
  void AddLeave() { entries_.push_back({Step::Leave, 0, {}, 0, 0}); }
  /// Whether what was recorded can be replayed: false when a head did not fit (a very long
  /// record, a session other than the first leaf's).
  bool Valid() const noexcept { return valid_; }
  /// Marks what was recorded as not to be replayed (a leaf its taker took the slow way).
  void Spoil() noexcept { valid_ = false; }
  /// The serial of the session table its ids were read with (Reader::SessionSerial).
  std::uint64_t Session() const noexcept { return session_; }

 private:
  friend class Reader;
  enum class Step : std::uint8_t { Leaf, Enter, Leave };
  struct Entry {
    Step step;
    std::uint8_t headSize;  // 2 or 3 (0 for Leave)
    std::byte head3;        // the third byte of a head of three
    std::uint16_t head2;    // its first two bytes, the element record and the id's first
    std::uint32_t member;
  };
  struct Prefix {
    std::uint8_t slot;  // see Reader::FastSlot
    std::string namespaceUri;
  };
  static constexpr std::size_t kMaxEntries = 512;
  void Add(Step step, const LeafView& leaf, std::uint32_t member);

  std::vector<Entry> entries_;
  std::vector<Prefix> prefixes_;
  std::uint64_t session_ = 0;     // the serial of the table its odd ids are in (0: none)
  std::size_t sessionCount_ = 0;  // strings of that table its ids need
  bool nested_ = false;           // it has records of leaves
  bool valid_ = true;
};

namespace detail {
// A reader's open elements and namespace bindings, as Reader keeps them and a ReaderCheckpoint
// copies them.
struct ReaderQName {
  std::string_view prefix, localName, namespaceUri;
};
struct ReaderScope {
  ReaderQName name;
  std::size_t bindingsBefore;
};
struct ReaderBinding {
  std::string_view prefix, namespaceUri;
  std::uint32_t shadowed;  // the fast slot of its prefix before it (see Reader::FastSlot)
  std::int32_t slot;       // the fast slot of its prefix, -1 for none
};
/// The fast slots of the prefixes: one per letter and one for no prefix.
inline constexpr std::size_t kReaderFastSlots = 27;
}  // namespace detail

/// Where a reader stands on an Element: enough to go on reading from there later with another
/// reader over the same document (Reader::Resume), without reading what came before again.
/// Holds views into the document and its dictionaries. Valid() is false when the element is too
/// deep or has too many namespaces in scope to be kept this way.
class ReaderCheckpoint {
 public:
  bool Valid() const noexcept { return valid_; }
  /// Holds no place any more (Valid() is false).
  void Clear() noexcept { valid_ = false; }

 private:
  friend class Reader;
  static constexpr std::size_t kMaxDepth = 4;
  static constexpr std::size_t kMaxBindings = 8;
  static_assert(std::is_trivially_copyable_v<detail::ReaderScope> &&
                std::is_trivially_copyable_v<detail::ReaderBinding>);
  // The reader's own state, as it was: Resume copies it back as it is. Its open elements, its
  // bindings (depth_ and bindingCount_ of them) and its fast slots are held as their bytes, so
  // that a checkpoint not yet taken, which every received message holds, is made without
  // clearing some 600 bytes.
  std::size_t offset_ = 0;
  std::size_t nodeOffset_ = 0;  // of the element's record
  alignas(detail::ReaderScope) std::byte elements_[kMaxDepth * sizeof(detail::ReaderScope)];
  alignas(detail::ReaderBinding) std::byte bindings_[kMaxBindings * sizeof(detail::ReaderBinding)];
  alignas(std::uint32_t) std::byte fastBindings_[detail::kReaderFastSlots * sizeof(std::uint32_t)];
  std::uint8_t depth_ = 0;
  std::uint8_t bindingCount_ = 0;
  bool valid_ = false;
  bool bare_ = false;  // the element has no attributes (namespace declarations aside)
};

/// Reads one document node by node. Strings and values it hands out point into the document,
/// the dictionaries or the reader itself, and are valid until the next Read() or Reset().
///
/// Elements and attributes report their namespace URI (resolved from the xmlns records in
/// scope). A text record "WithEndElement" yields a Text node and then an EndElement node; an
/// Array record yields its elements one by one, as if they had been written out.
///
/// Errors are sticky: after a failed Read() every further Read() returns the same error.
///
/// Thread safety: distinct readers may be used from different threads; one reader is not safe
/// to use from several threads at once. A ReaderSession may be shared by readers that only read.
class Reader {
 public:
  explicit Reader(const ReaderQuotas& quotas = {}) : quotas_(quotas) {}

  void SetQuotas(const ReaderQuotas& quotas) { quotas_ = quotas; }
  const ReaderQuotas& Quotas() const noexcept { return quotas_; }

  /// Starts reading `document` (binary XML without a string table). Odd dictionary ids are
  /// looked up in `session`; without one they are errors.
  void Reset(std::span<const std::byte> document, const ReaderSession* session = nullptr);
  /// The same, with the session strings of a snapshot (ids up to its count).
  void Reset(std::span<const std::byte> document, const SessionSnapshot& session);
  /// Starts reading `document` after the Element where `checkpoint` was taken, in its scope, as
  /// if the reader had read up to there. `session` is the one the document was read with.
  void Resume(std::span<const std::byte> document, const SessionSnapshot& session,
              const ReaderCheckpoint& checkpoint);
  /// The same, and the Element where `checkpoint` was taken is the current node again, with its
  /// namespace declarations. Only for an element without attributes (else InvalidArgument).
  void ResumeOnElement(std::span<const std::byte> document, const SessionSnapshot& session,
                       const ReaderCheckpoint& checkpoint);
  /// The same, standing before the Element where `checkpoint` was taken, in the scope of its
  /// parent: the next node read is that Element, read again with its attributes.
  void ResumeBefore(std::span<const std::byte> document, const SessionSnapshot& session,
                    const ReaderCheckpoint& checkpoint);
  /// On an Element (and not inside an Array record): where the reader stands, for Resume.
  ReaderCheckpoint Checkpoint() const noexcept;
  /// The same, into `into` (which keeps nothing of what it held).
  void Checkpoint(ReaderCheckpoint& into) const noexcept;
  /// Resolves every dictionary id through `dictionary` instead (nullptr: the default lookup).
  void SetDictionary(const Dictionary* dictionary) noexcept {
    dictionary_ = dictionary;
    sessionFirst_ = session_ != nullptr && dictionary_ == nullptr;
  }

  /// Moves to the next node. At the end of the document the node type is EndOfDocument.
  std::error_code Read();
  /// Read() with the reader's own result, which becomes a std::error_code only on an error.
  detail::Status Advance() {
    if (error_)
      return error_;
    if (const Status s = ReadNext()) {
      error_ = s;
      type_ = NodeType::None;
      return s;
    }
    return {};
  }

  NodeType Type() const noexcept { return type_; }
  /// Element and EndElement: the name.
  std::string_view Prefix() const noexcept { return name_.prefix; }
  std::string_view LocalName() const noexcept { return name_.localName; }
  std::string_view NamespaceUri() const noexcept { return name_.namespaceUri; }
  /// Element: its attributes (without the namespace declarations) and its xmlns records.
  std::span<const AttributeView> Attributes() const noexcept { return attributes_; }
  const AttributeView* FindAttribute(std::string_view localName,
                                     std::string_view namespaceUri = {}) const noexcept;
  std::span<const NamespaceView> NamespaceDeclarations() const {
    // An element's declarations are the bindings it added; the usual paths bind them without
    // listing them, which is done here when asked for.
    if (xmlns_.empty() && type_ == NodeType::Element && !elements_.empty() &&
        bindings_.size() > elements_.back().bindingsBefore) {
      ListDeclarations();
    }
    return xmlns_;
  }
  /// Text: the value (more than one for a list). Comment: the comment as one Chars text.
  std::span<const TextView> Values() const noexcept { return values_; }
  const TextView& Value() const noexcept { return values_.empty() ? empty_ : values_.front(); }
  bool IsList() const noexcept { return isList_; }
  /// On an Element whose content is one text record that also ends it (a WithEndElement
  /// record): reads that text into `out` and moves on to the EndElement, setting `read`.
  /// Otherwise reads nothing and leaves `read` false. The text is valid until the next read.
  detail::Status ReadWholeText(TextView& out, bool& read);
  /// Reads ahead, without moving, whether the next node is a child element that the reader can
  /// take in one step: a dictionary-named element with no prefix or a one-letter one, without
  /// attributes, in the scope of the current node. False for anything else, also for input that
  /// does not read: Advance() then reads it, or reports its error, as ever.
  bool PeekChild(ChildView& child);
  /// Takes the child PeekChild found. When its content is one text record that also ends it
  /// (<c:Digitals>3</c:Digitals>, the commonest node of a data contract), reads that text into
  /// `text`, sets `hasText` and the current node becomes the EndElement (as if the Element and
  /// the Text had been read); else the current node is the child's Element. The text is valid
  /// until the next read. An error is the reader's, as Advance() would report it.
  detail::Status TakeChild(const ChildView& child, TextView& text, bool& hasText);
  /// Reads the children that follow, as long as each is a leaf: a child PeekChild would offer
  /// whose content is one text record that also ends it (<c:Digitals>3</c:Digitals>). Each is
  /// handed to `take(leaf, text)` (a LeafView and a TextView); one it takes (true) is read, and
  /// the current node becomes its EndElement, as if its Element and Text had been read. Stops,
  /// without reading it, at the first child that is not such a leaf, whose text does not read,
  /// or that `take` refuses; or at the record that ends the current element, which it reads as
  /// TakeEndElement would. Returns how the run ended: LeafRun::Child when at a child that
  /// PeekChild would offer, which `next` then holds (TakeChild takes it); LeafRun::End when the
  /// current node is now the EndElement of the element the leaves were in; else LeafRun::Other
  /// (Advance() reads on as ever). Views are valid while `take` runs. If `take` throws, the
  /// reader is left where it was.
  ///
  /// When `take` can also be called as `take(child, record)` (a LeafView and a LeafRecord&),
  /// each child with content that PeekChild would offer is handed to it first, where its leaves
  /// are within the depth limit: one it took whole (LeafRecord::Take, then true) is read as if
  /// its Element, its leaves and its EndElement had been read, and the run goes on after it; one
  /// it refuses is offered as the next child.
  template <class Take>
  LeafRun TakeLeaves(Take&& take, ChildView& next) {
    constexpr bool kRecords = std::is_invocable_r_v<bool, Take&, const LeafView&, LeafRecord&>;
    std::size_t depth = 0;
    if (!CanPeekChild(depth))
      return LeafRun::Other;
    // A child's leaves are one level deeper than the child.
    const bool records = kRecords && depth + 1 < static_cast<std::size_t>(quotas_.MaxDepth);
    const std::byte* at = pos_;
    // Only where the last leaf taken starts and ends is kept (for EndLeaves, which reads its
    // head again): each leaf is read into locals, and its name looked up only when asked for.
    const std::byte* lastStart = nullptr;
    const std::byte* lastEnd = nullptr;
    bool lastRecord = false;
    LeafView leaf(*this);
    TextView text;  // each text read sets its kind and what that kind holds
    bool offered = false;
    for (;;) {
      ChildHead head;
      if (!ReadChildHead(at, head))
        break;
      leaf.nameId = head.id;
      leaf.binding = head.binding;
      leaf.head_ = at;
      const std::byte* end = nullptr;
      if constexpr (kRecords) {
        if (!head.wholeText && records) {
          LeafRecord record(*this, head.content);
          if (take(static_cast<const LeafView&>(leaf), record)) {
            lastStart = at;
            lastEnd = record.end_;
            lastRecord = true;
            at = record.end_;
            continue;
          }
        }
      }
      if (!head.wholeText || !ReadChildText(head.content, text, end) ||
          !take(static_cast<const LeafView&>(leaf), static_cast<const TextView&>(text))) {
        // Not taken: offered as the next child, when its name reads (else it is no child that
        // PeekChild would offer).
        offered = ChildName(head.id, next.localName);
        if (offered)
          FillChild(at, head, next);
        break;
      }
      lastStart = at;
      lastEnd = end;
      lastRecord = false;
      at = end;
    }
    if (!offered && at != end_ && *at == std::byte{0x01} &&
        elements_.size() > (popPending_ ? 1u : 0u)) {
      EndRun(at);  // the leaves' EndElements are passed by, as reading on would
      return LeafRun::End;
    }
    if (lastStart != nullptr)
      EndLeaves(lastStart, lastEnd, lastRecord);
    return offered ? LeafRun::Child : LeafRun::Other;
  }
  /// Reads the current element's content as TakeLeaves would when it is a run of leaves and
  /// records of leaves of the form `shape` recorded, followed by the element's end: the heads
  /// the same bytes, the prefixes bound to the same namespaces, the ids named in the same
  /// session. Each leaf's text goes to `take.Leaf(member, text)`, each record of leaves is
  /// announced by `take.Enter(member)` before its leaves and closed by `take.Leave()`. True
  /// when all of it was taken: the current node is then the element's EndElement, as after a
  /// run of TakeLeaves that ended it. False, with nothing read, for anything else: a byte that
  /// differs, a text that does not read, a call of `take` that refuses (what `take` did before
  /// is for it to undo). Views are valid while `take` runs.
  template <class Take>
  bool TakeShape(const LeafShape& shape, Take&& take) {
    std::size_t depth = 0;
    if (!shape.valid_ || !CanPeekChild(depth) || dictionary_ != nullptr ||
        shape.session_ != SessionSerial() || shape.sessionCount_ > sessionCount_ ||
        (shape.nested_ && depth + 1 >= static_cast<std::size_t>(quotas_.MaxDepth))) {
      return false;
    }
    for (const auto& p : shape.prefixes_) {
      const std::uint32_t binding = fastBindings_[p.slot];
      if ((binding == 0 && p.slot != kLetterSlots) ||
          BindingNamespace(binding) != std::string_view(p.namespaceUri)) {
        return false;
      }
    }
    const std::byte* at = pos_;
    TextView text;
    for (const auto& e : shape.entries_) {
      if (e.step == LeafShape::Step::Leave) {
        if (at == end_ || *at != std::byte{0x01})
          return false;
        ++at;
        take.Leave();
        continue;
      }
      // A head and at least one record after it, as ReadChildHead asks.
      if (static_cast<std::size_t>(end_ - at) <= e.headSize ||
          detail::LoadLe<std::uint16_t>(at) != e.head2 || (e.headSize == 3 && at[2] != e.head3)) {
        return false;
      }
      const std::byte* const content = at + e.headSize;
      if (e.step == LeafShape::Step::Enter) {
        // No attributes: the next entry's head, or the record's end, is the next byte.
        if (!take.Enter(e.member))
          return false;
        at = content;
        continue;
      }
      const std::byte* end = nullptr;
      if (!EndsWithText(static_cast<std::uint8_t>(*content)) ||
          !ReadChildText(content, text, end) ||
          !take.Leaf(e.member, static_cast<const TextView&>(text))) {
        return false;
      }
      at = end;
    }
    if (at == end_ || *at != std::byte{0x01} || elements_.size() <= (popPending_ ? 1u : 0u))
      return false;
    EndRun(at);
    return true;
  }
  /// The serial of the session table odd ids are looked up in (SessionStrings::Serial), 0 for
  /// none.
  std::uint64_t SessionSerial() const noexcept {
    return session_ != nullptr ? session_->Serial() : 0;
  }
  /// When the next record ends the current element (and nothing is pending): reads it, and the
  /// current node is that EndElement, as Advance() would leave it. Else reads nothing.
  bool TakeEndElement();
  /// On an Element, with nothing pending: the offset of the record after it, where its content
  /// begins.
  std::size_t ContentOffset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
  /// On an Element, with nothing pending: goes on at `offset` (past ContentOffset()) as if it had
  /// read what lies between, which the caller has read itself and found to be whole elements
  /// inside this one that read without error within the quotas. `names` are the literal names
  /// among them (ASCII), counted for MaxNameTableCharCount as reading them would count them; an
  /// error is that count's, as reading them would have reported it. The current node stays the
  /// Element.
  detail::Status PassOver(std::size_t offset, std::span<const std::string_view> names);
  /// Elements that enclose the node (the root element has depth 0, its text depth 1).
  std::size_t Depth() const noexcept;
  /// Byte offset of the current node's record in the document.
  std::size_t Offset() const noexcept { return offset_; }
  /// The namespace bound to `prefix` at the current node, or nullptr.
  const std::string_view* LookupNamespace(std::string_view prefix) const noexcept {
    // No prefix or one letter, the usual: the innermost binding is at hand.
    if (const int slot = FastSlot(prefix); slot >= 0) {
      const std::uint32_t at = fastBindings_[static_cast<std::size_t>(slot)];
      return at == 0 ? nullptr : &bindings_[at - 1].namespaceUri;
    }
    return LookupLongPrefix(prefix);
  }

  /// On an Element: reads up to its EndElement, which becomes the current node.
  std::error_code Skip();
  /// On an Element: reads its text content up to its EndElement (child elements are an error).
  std::error_code ReadElementString(std::string& out);

 private:
  using QName = detail::ReaderQName;
  using Scope = detail::ReaderScope;
  using Binding = detail::ReaderBinding;
  static constexpr int kLetterSlots = 26;
  static_assert(detail::kReaderFastSlots == kLetterSlots + 1);
  // The fast slot of the prefix of a child's element record (ReadChildHead): a
  // PrefixDictionaryElement of a letter, or a ShortDictionaryElement (no prefix); -1 for any
  // other record.
  static int ChildSlot(std::uint8_t record) noexcept {
    if (record >= 0x44 && record <= 0x5D)
      return record - 0x44;
    return record == 0x42 ? kLetterSlots : -1;
  }
  /// The fastBindings_ slot of a prefix: 0-25 for 'a'-'z', 26 for none, -1 for longer ones.
  static int FastSlot(std::string_view prefix) noexcept {
    if (prefix.empty())
      return kLetterSlots;
    if (prefix.size() == 1 && prefix[0] >= 'a' && prefix[0] <= 'z')
      return prefix[0] - 'a';
    return -1;
  }
  void PushBinding(std::string_view prefix, std::string_view namespaceUri) {
    PushBinding(prefix, namespaceUri, FastSlot(prefix));
  }
  // With the fast slot of the prefix known (FastSlot).
  void PushBinding(std::string_view prefix, std::string_view namespaceUri, int slot) {
    Binding& b = bindings_.emplace_back(Binding{prefix, namespaceUri, 0, slot});
    if (slot >= 0) {
      auto& fast = fastBindings_[static_cast<std::size_t>(slot)];
      b.shadowed = fast;
      fast = static_cast<std::uint32_t>(bindings_.size());
    }
  }
  const std::string_view* LookupLongPrefix(std::string_view prefix) const noexcept;
  void PopBindings(std::size_t count);

  // Whether the reader stands where a child can be read ahead (on an Element or an EndElement,
  // nothing pending), and the child would be within the depth limit.
  bool CanPeekChild() const noexcept {
    std::size_t depth = 0;
    return CanPeekChild(depth);
  }
  // As above; `depth` is then the child's (the elements that would enclose it).
  bool CanPeekChild(std::size_t& depth) const noexcept {
    if (error_ || pendingEnd_ || inArray_ ||
        (type_ != NodeType::Element && type_ != NodeType::EndElement)) {
      return false;
    }
    // A child's head is at most three bytes: within any quota of three or more.
    if (quotas_.MaxBytesPerRead < 3)
      return false;
    depth = elements_.size();
    if (popPending_) {
      // On the EndElement of a sibling: its declarations go out of scope first, which the general
      // path does.
      if (bindings_.size() > elements_.back().bindingsBefore)
        return false;
      --depth;
    }
    return depth < static_cast<std::size_t>(quotas_.MaxDepth);
  }
  // The text records that can end a child taken whole: one text that also ends its element,
  // other than UTF-16 (which takes the reader's scratch space) and the reserved records.
  static constexpr std::uint64_t kEndsWithText = [] {
    std::uint64_t m = 0;
    for (unsigned r = 0x81; r < 0xB6; r += 2) {
      if (r != 0xA5 && r != 0xA7)
        m |= std::uint64_t{1} << (r - 0x81);
    }
    return m;
  }();
  static bool EndsWithText(std::uint8_t r) noexcept {
    const unsigned k = r - 0x81u;  // wraps for the records below
    return k < 64 && ((kEndsWithText >> k) & 1) != 0;
  }
  // The head of a child element record, read ahead by ReadChildHead.
  struct ChildHead {
    const std::byte* content;  // the record after its name
    std::uint32_t id;          // of its name
    std::uint32_t binding;     // of its prefix: 1 + the index in bindings_, 0 for none
    std::uint8_t slot;         // of its prefix (see FastSlot)
    bool wholeText;            // its content is one text record that also ends it
  };
  // The namespace of a binding as ChildHead numbers it.
  std::string_view BindingNamespace(std::uint32_t binding) const noexcept {
    return binding == 0 ? std::string_view{} : bindings_[binding - 1].namespaceUri;
  }
  // Reads the head of the child element at `p` without moving: a dictionary-named element with
  // no prefix or a one-letter one, without attributes, whose prefix is bound (no prefix may be
  // bound to none). False for anything else. Its name and namespace are not looked up
  // (ChildName and BindingNamespace do). CanPeekChild has made sure that the head is within
  // MaxBytesPerRead.
  [[gnu::always_inline]] bool ReadChildHead(const std::byte* const p, ChildHead& head) const {
    if (end_ - p < 3)
      return false;  // an element record and at least one record after it, or not this path
    const auto record = static_cast<std::uint8_t>(*p);
    const int slot = ChildSlot(record);
    if (slot < 0)
      return false;
    std::uint32_t id = static_cast<std::uint8_t>(p[1]);
    const std::byte* q = p + 2;
    if (id >= 0x80) {
      const auto high = static_cast<std::uint8_t>(p[2]);
      if (high >= 0x80 || end_ - p < 4)
        return false;
      id = (id & 0x7Fu) | (std::uint32_t{high} << 7);
      q = p + 3;
    }
    const auto next = static_cast<std::uint8_t>(*q);
    head.wholeText = EndsWithText(next);
    if (!head.wholeText && next >= 0x04 && next <= 0x3F)
      return false;  // attributes
    const std::uint32_t at = fastBindings_[static_cast<std::size_t>(slot)];
    if (at == 0 && record != 0x42)
      return false;  // an undeclared prefix
    head.content = q;
    head.id = id;
    head.binding = at;
    head.slot = static_cast<std::uint8_t>(slot);
    return true;
  }
  // The name a child's id stands for; false for an id that names no string or an empty one.
  [[gnu::always_inline]] bool ChildName(std::uint32_t id, std::string_view& out) const {
    if (sessionFirst_ && (id & 1) != 0 && id / 2 < sessionCount_) {
      out = session_->At(id / 2);
    } else if (!LookupDictionaryString(id, out)) {
      return false;
    }
    return !out.empty();
  }
  void FillChild(const std::byte* p, const ChildHead& head, ChildView& child) const noexcept {
    child.namespaceUri = BindingNamespace(head.binding);
    child.start = p;
    child.content = head.content;
    child.slot = head.slot;
    child.wholeText = head.wholeText;
  }
  // Reads the name of the child element at `p` without moving, as ReadChildHead and ChildName
  // do.
  [[gnu::always_inline]] bool ReadChildName(const std::byte* const p, ChildView& child) const {
    ChildHead head;
    if (!ReadChildHead(p, head) || !ChildName(head.id, child.localName))
      return false;
    FillChild(p, head, child);
    return true;
  }
  // The usual texts of a data contract (zero, one, bools, Int8, Float, Double, Chars8), read
  // from `t` (just after the record byte) and moved past; `usual` false for any other record,
  // which the caller reads its own way.
  [[gnu::always_inline]] detail::Status ReadUsualText(std::uint8_t record, const std::byte*& t,
                                                      TextView& text, bool& usual) {
    const std::size_t left = static_cast<std::size_t>(end_ - t);
    usual = true;
    switch (record) {
      case 0x81:
      case 0x83:
        text.kind = TextKind::Int;
        text.value.i = record == 0x83 ? 1 : 0;
        return {};
      case 0x85:
      case 0x87:
        text.kind = TextKind::Bool;
        text.value.b = record == 0x87;
        return {};
      case 0x89:
        if (left < 1)
          return WireErrc::Truncated;
        text.kind = TextKind::Int;
        text.value.i = detail::LoadLe<std::int8_t>(t);
        t += 1;
        return {};
      case 0x91:
        if (left < 4)
          return WireErrc::Truncated;
        text.kind = TextKind::Float;
        text.value.f = detail::LoadLe<float>(t);
        t += 4;
        return {};
      case 0x93:
        if (left < 8)
          return WireErrc::Truncated;
        text.kind = TextKind::Double;
        text.value.d = detail::LoadLe<double>(t);
        t += 8;
        return {};
      case 0x99: {
        // Chars8: an enumeration member's name, mostly ASCII.
        if (left < 1)
          return WireErrc::Truncated;
        const std::size_t length = detail::LoadLe<std::uint8_t>(t);
        if (length > left - 1)
          return WireErrc::LyingLength;
        text.kind = TextKind::Chars;
        text.chars = std::string_view(reinterpret_cast<const char*>(t + 1), length);
        t += 1 + length;
        std::size_t units = length;
        if (!detail::IsAscii(text.chars.data(), length) && !ValidateUtf8(text.chars, units))
          return WireErrc::InvalidUtf8;
        if (units > static_cast<std::size_t>(quotas_.MaxStringContentLength))
          return WireErrc::StringContentQuotaExceeded;
        return {};
      }
      default:
        usual = false;
        return {};
    }
  }
  // Reads the text of a child whose content is one text that ends it, without moving; `end` is
  // where the child ends. False when the text does not read (TakeChild then reports why).
  [[gnu::always_inline]] bool ReadChildText(const std::byte* content, TextView& text,
                                            const std::byte*& end) {
    const auto next = static_cast<std::uint8_t>(*content);
    const std::byte* t = content + 1;
    bool usual = false;
    if (ReadUsualText(next, t, text, usual))
      return false;
    if (!usual)
      return ReadOtherChildText(next, t, text, end);
    end = t;
    return true;
  }
  bool ReadOtherChildText(std::uint8_t record, const std::byte* t, TextView& text,
                          const std::byte*& end);
  void EndLeaves(const std::byte* lastStart, const std::byte* end, bool record);
  void EndRun(const std::byte* end);

  using Status = detail::Status;
  void ClearNodes() noexcept;
  Status ReadNext();
  Status ReadElement(std::uint8_t record);
  Status ReadElementAttributes(const std::byte* start, std::string_view prefix,
                               std::string_view local);
  void ListDeclarations() const;
  Status ReadDeclarations(const std::byte* start, std::string_view prefix, std::string_view local,
                          bool& general);
  Status ReadDeclaration(std::uint8_t record, std::string_view& prefix, std::string_view& ns);
  Status ReadDictionaryElement(std::uint8_t record);
  Status ReadAttributes();
  Status ReadAttributeValue(bool& isList);
  Status ReadContentText(std::uint8_t record);
  Status ReadTextRecord(std::uint8_t record, TextView& out);
  Status ReadArray();
  Status ReadArrayItemValue();
  Status ReadVarint(std::uint32_t& out) {
    if (pos_ != end_ && static_cast<std::uint8_t>(*pos_) < 0x80) {
      out = static_cast<std::uint8_t>(*pos_++);
      return {};
    }
    return ReadLongVarint(out);
  }
  Status ReadLongVarint(std::uint32_t& out);
  Status ReadString(std::string_view& out);
  Status ReadString(std::string_view& out, std::size_t& utf16Units);
  Status ReadName(std::string_view& out) {
    // The usual literal name of a document: a one-letter prefix.
    if (end_ - pos_ >= 2 && pos_[0] == std::byte{1} && static_cast<std::uint8_t>(pos_[1]) < 0x80) {
      out = std::string_view(reinterpret_cast<const char*>(pos_ + 1), 1);
      pos_ += 2;
      return CountName(out, 1);
    }
    return ReadLongName(out);
  }
  Status ReadLongName(std::string_view& out);
  Status ReadDictionaryString(std::string_view& out, std::uint32_t* id = nullptr) {
    // The usual ids: a one-byte id of a session string (a steady connection's names) or of the
    // static dictionary (the envelope's and the headers' names and namespaces).
    if (pos_ != end_ && dictionary_ == nullptr) {
      const auto v = static_cast<std::uint8_t>(*pos_);
      if (v < 0x80) {
        if ((v & 1) == 0) {
          static_assert(StaticDictionary::kSize > 0x80 / 2);
          ++pos_;
          if (id != nullptr)
            *id = v;
          out = StaticDictionary::kStrings[v / 2u];
          return {};
        }
        if (session_ != nullptr && v / 2u < sessionCount_) {
          ++pos_;
          if (id != nullptr)
            *id = v;
          out = session_->At(v / 2u);
          return {};
        }
      }
    }
    return ReadOtherDictionaryString(out, id);
  }
  Status ReadOtherDictionaryString(std::string_view& out, std::uint32_t* id);
  bool LookupDictionaryString(std::uint32_t id, std::string_view& out) const;
  // Defined, and only used, in Reader.cpp; inline there: it runs before every node.
  [[gnu::always_inline]] inline void LeaveNode() noexcept;
  friend class ScratchReader;
  friend class LeafView;
  friend class LeafRecord;
  // Drops every view into the document and the session; Reset or Resume before reading again.
  void Forget() noexcept;
  // Reset without the binding of the xml prefix, which Reset adds and Resume copies.
  void Start(std::span<const std::byte> document, const SessionSnapshot& session);
  Status ReadLength(std::size_t width, std::size_t& out);
  Status CountName(std::string_view name, std::size_t utf16Units) {
    if (quotas_.MaxNameTableCharCount == std::numeric_limits<std::int32_t>::max())
      return {};
    if (name.size() == 1) {
      // One ASCII character (a prefix, mostly): a bit for each says whether it was counted.
      const auto c = static_cast<unsigned char>(name[0]);
      std::uint64_t& word = asciiNames_[c / 64];
      const std::uint64_t bit = std::uint64_t{1} << (c % 64);
      if ((word & bit) != 0)
        return {};
      word |= bit;
      if (++nameUnits_ > static_cast<std::size_t>(quotas_.MaxNameTableCharCount))
        return WireErrc::NameTableQuotaExceeded;
      return {};
    }
    return CountNewName(name, utf16Units);
  }
  Status CountNewName(std::string_view name, std::size_t utf16Units);
  Status CheckDuplicateAttributes() const;
  std::string& Scratch();
  void EmitEndElement() {
    type_ = NodeType::EndElement;
    name_ = elements_.back().name;
    popPending_ = true;
  }

  std::size_t Remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  ReaderQuotas quotas_;
  const SessionStrings* session_ = nullptr;
  std::size_t sessionCount_ = 0;
  const Dictionary* dictionary_ = nullptr;
  bool sessionFirst_ = false;  // odd ids are session strings: a session, and no dictionary
  const std::byte* begin_ = nullptr;
  const std::byte* pos_ = nullptr;
  const std::byte* end_ = nullptr;
  Status error_;

  NodeType type_ = NodeType::None;
  QName name_;
  std::size_t offset_ = 0;
  bool isList_ = false;
  bool pendingEnd_ = false;
  bool popPending_ = false;
  bool bareEnd_ = false;  // on the EndElement of a child taken whole, which was never pushed
  // Forget cleared the nodes, and no document was started since: with nothing to read, a read
  // can only set the node type and the error, which is all Start then has to clear.
  bool forgotten_ = false;
  std::vector<Scope> elements_;
  std::vector<Binding> bindings_;
  // For each one-letter prefix and for none: 1 + the index in bindings_ of its innermost
  // binding, 0 when unbound.
  std::array<std::uint32_t, detail::kReaderFastSlots> fastBindings_{};
  std::vector<AttributeView> attributes_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> attributeValueRanges_;
  std::vector<TextView> attributeValues_;
  // The current element's declarations: read into it by the general path, else listed from its
  // bindings when asked for.
  mutable std::vector<NamespaceView> xmlns_;
  std::vector<TextView> values_;
  std::deque<std::string> scratch_;
  std::size_t scratchUsed_ = 0;
  TextView empty_;

  // Literal names seen in this document, for MaxNameTableCharCount.
  static constexpr std::size_t kRecentNames = 32;
  std::vector<std::string_view> recentNames_;
  std::unordered_set<std::string_view> names_;
  std::array<std::uint64_t, 2> asciiNames_{};  // the one-character names among them
  std::size_t nameUnits_ = 0;

  // The Array record being expanded.
  bool inArray_ = false;
  bool arrayNeedsText_ = false;
  std::uint8_t arrayType_ = 0;
  std::size_t arrayItemSize_ = 0;
  std::uint32_t arrayCount_ = 0;
  std::uint32_t arrayIndex_ = 0;
  const std::byte* arrayElement_ = nullptr;
  const std::byte* arrayData_ = nullptr;
};

inline bool LeafView::Name(std::string_view& out) const {
  return reader_->ChildName(nameId, out);
}
template <class Taker>
[[gnu::always_inline]] inline bool LeafRecord::Take(Taker&& take) {
  Reader& r = *reader_;
  const std::byte* at = content_;
  LeafView leaf(r);
  TextView text;
  for (;;) {
    if (at != r.end_ && *at == std::byte{0x01}) {
      end_ = at + 1;
      return true;
    }
    Reader::ChildHead head;
    if (!r.ReadChildHead(at, head) || !head.wholeText)
      return false;
    leaf.nameId = head.id;
    leaf.binding = head.binding;
    leaf.head_ = at;
    const std::byte* end = nullptr;
    if (!r.ReadChildText(head.content, text, end) ||
        !take(static_cast<const LeafView&>(leaf), static_cast<const TextView&>(text))) {
      return false;
    }
    at = end;
  }
}

inline std::string_view LeafView::NamespaceUri() const {
  return reader_->BindingNamespace(binding);
}

inline std::uint8_t LeafView::Slot() const noexcept {
  return static_cast<std::uint8_t>(Reader::ChildSlot(static_cast<std::uint8_t>(head_[0])));
}

/// A reader of this thread's own, reused so that reading a message does not allocate the reader's
/// buffers again each time. A lease taken while another is held on the same thread gets a reader
/// of its own. The reader starts with the default quotas and no dictionary.
class ScratchReader {
 public:
  ScratchReader();
  ~ScratchReader();
  ScratchReader(const ScratchReader&) = delete;
  ScratchReader& operator=(const ScratchReader&) = delete;

  Reader& operator*() noexcept { return *reader_; }
  Reader* operator->() noexcept { return reader_; }

 private:
  Reader* reader_;
  std::unique_ptr<Reader> own_;
};

}  // namespace tessel::transport::binxml
