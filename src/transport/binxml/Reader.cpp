/*
 * Decodes a binary XML message held in memory into a stream of nodes, leaving names, attributes
 * and values as views into the message, the dictionaries or scratch buffers. Reset or Resume sets
 * the message up. ReadNext is the general step: it drops the previous node through LeaveNode, then
 * delivers a pending end, the next array item or the record at pos_. Open elements and namespace
 * bindings are two stacks, and leaving an element unwinds both. Shorter paths for whole texts,
 * leaves and dictionary names must keep the same state as the general one. Quotas and lengths are
 * checked during decoding.
 */
#include "transport/binxml/Reader.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "transport/Error.hpp"
#include "transport/binxml/StaticDictionary.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::binxml {
namespace {

const std::error_code kNoError;  // returned on success: building one costs a library call

// Letter() returns views into this string, so a one-letter prefix stays valid after the message is
// gone.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
// Reset binds this prefix before the first node, so a message can use xml: names without declaring
// them.
constexpr std::string_view kXmlPrefix = "xml";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// The namespace declarations of one element that are compared with each other pair by pair;
// more are sorted by prefix to find two alike.
constexpr std::size_t kCheckedDeclarations = 64;
constexpr std::int64_t kMaxDateTimeTicks = 3'155'378'975'999'999'999;
// Two to the power 62, one more than the tick field of a DateTime can hold. Subtracting it turns a
// wrapped tick count back into a negative number.
constexpr std::int64_t kDateTimeTicksCeiling = 0x4000000000000000;

// Whether two of `items` have the same prefix (for more than kCheckedDeclarations of them).
template <class Items>
bool SortedHaveDuplicatePrefix(const Items& items) {
  // Sorting brings equal prefixes next to each other, so one pass over neighbours finds a repeat.
  // This keeps the cost near n log n for a message that declares thousands of prefixes on one
  // element.
  std::vector<std::string_view> prefixes;
  prefixes.reserve(items.size());
  for (const auto& x : items)
    prefixes.push_back(x.prefix);
  std::sort(prefixes.begin(), prefixes.end());
  return std::adjacent_find(prefixes.begin(), prefixes.end()) != prefixes.end();
}

std::string_view Letter(unsigned index) {
  return {kLetters.data() + index, 1};  // index < 26: the records that name a letter say so
}

using detail::IsAscii;
using detail::LoadLe;

// Size of one value of an Array record, by its record type; 0 for types an array cannot hold.
std::size_t ArrayItemSize(std::uint8_t record) {
  // The sizes must equal what ReadTextRecord consumes for the same type with its low bit cleared,
  // because ReadArrayItemValue finds item i at i times this size. For example 0x8D is read as
  // 0x8C, which takes 4 bytes. The zero for other types makes ReadArray refuse them before it
  // divides by the size.
  switch (record) {
    case 0xB5:
      return 1;  // Bool
    case 0x8B:
      return 2;  // Int16
    case 0x8D:
      return 4;  // Int32
    case 0x8F:
      return 8;  // Int64
    case 0x91:
      return 4;  // Float
    case 0x93:
      return 8;  // Double
    case 0x95:
      return 16;  // Decimal
    case 0x97:
      return 8;  // DateTime
    case 0xAF:
      return 8;  // TimeSpan
    case 0xB1:
      return 16;  // Uuid
    default:
      return 0;
  }
}

// In this range the low bit tells two forms apart: an even record is a text alone, an odd one is
// the same text that also closes its element (0x98 and 0x99). Callers clear the bit before
// ReadTextRecord and deal with the end themselves.
bool IsTextRecord(std::uint8_t r) {
  return r >= 0x80 && r <= 0xBD;
}
// These would be the odd forms of the list start 0xA4 and the list end 0xA6. A list mark cannot
// close an element, so both are refused.
bool IsReservedText(std::uint8_t r) {
  return r == 0xA5 || r == 0xA7;
}

}  // namespace

// The items of a list are joined with single spaces, as a list is written in XML text. One value
// comes out with no space added.
std::string AttributeView::Value() const {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      s.push_back(' ');
    AppendText(s, values[i]);
  }
  return s;
}

// The session is read through a plain pointer and must outlive the reading. The count is taken
// now, so strings added to the session later are not visible to this message.
void Reader::Reset(std::span<const std::byte> document, const ReaderSession* session) {
  Reset(document, SessionSnapshot{});
  if (session != nullptr) {
    session_ = &session->Strings();
    sessionCount_ = session->Count();
    sessionFirst_ = dictionary_ == nullptr;
  }
}

// The xml binding goes in after Start, which has emptied the stacks. It is the bottom entry and
// belongs to no element, so closing elements does not pop it.
void Reader::Reset(std::span<const std::byte> document, const SessionSnapshot& session) {
  Start(document, session);
  PushBinding(kXmlPrefix, kXmlNamespace);
}

// Shared beginning of Reset and Resume, without any binding: Resume puts back a whole saved stack,
// in which the xml binding is already present. Only a plain pointer to the snapshot's strings is
// kept here, so the snapshot must stay alive while the reader is used.
void Reader::Start(std::span<const std::byte> document, const SessionSnapshot& session) {
  session_ = session.strings.get();
  sessionCount_ = session.count;
  sessionFirst_ = session_ != nullptr && dictionary_ == nullptr;
  begin_ = document.data();
  pos_ = begin_;
  end_ = begin_ + document.size();
  if (forgotten_) {
    // Forget cleared the rest; reading the empty reader since can only have ended it or failed.
    error_ = {};
    type_ = NodeType::None;
    forgotten_ = false;
  } else {
    ClearNodes();
  }
  offset_ = 0;
  isList_ = false;
  scratchUsed_ = 0;
  // The name quota counts per message, so the record of names seen and the running total begin
  // again here. After a Resume they also start from zero, since a checkpoint does not store them.
  asciiNames_.fill(0);
  nameUnits_ = 0;
  arrayNeedsText_ = false;
}

// Counts the ancestors of the current node. An Element is already on the stack, and an EndElement
// stays there until it is left, so one is subtracted: the root gives 0 and a text in it gives 1. A
// leaf's end with bareEnd_ set was never pushed, so there the stack size is already the answer.
std::size_t Reader::Depth() const noexcept {
  switch (type_) {
    case NodeType::Element:
    case NodeType::EndElement:
      if (bareEnd_)
        return elements_.size();
      return elements_.empty() ? 0 : elements_.size() - 1;
    default:
      return elements_.size();
  }
}

void Reader::PopBindings(std::size_t count) {
  // Goes from the newest binding down, because each one stores the index that its slot held before
  // it. Undoing them in another order would leave a slot pointing at a binding that has been
  // removed.
  while (bindings_.size() > count) {
    const Binding& b = bindings_.back();
    if (b.slot >= 0)
      fastBindings_[static_cast<std::size_t>(b.slot)] = b.shadowed;
    bindings_.pop_back();
  }
}

// Searches from the innermost binding outwards, so a redeclared prefix hides the outer one. The
// result points into bindings_ and is good only until that stack changes.
const std::string_view* Reader::LookupLongPrefix(std::string_view prefix) const noexcept {
  const std::size_t n = prefix.size();
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    const std::string_view p = it->prefix;
    if (p.size() != n)
      continue;
    // The test for n == 0 comes first because an empty prefix has no first character to compare.
    // Comparing one character before memcmp rejects most mismatches without a call.
    if (n == 0 || (p[0] == prefix[0] && std::memcmp(p.data() + 1, prefix.data() + 1, n - 1) == 0))
      return &it->namespaceUri;
  }
  return nullptr;
}

// An attribute without a prefix has an empty namespace, even under a default namespace, so it is
// found with an empty namespaceUri. The result points into attributes_, which is cleared when the
// element is left.
const AttributeView* Reader::FindAttribute(std::string_view localName,
                                           std::string_view namespaceUri) const noexcept {
  for (const auto& a : attributes_) {
    if (a.localName == localName && a.namespaceUri == namespaceUri)
      return &a;
  }
  return nullptr;
}

std::error_code Reader::Read() {
  if (const Status s = Advance())
    return make_error_code(s.Code());
  return kNoError;
}

ReaderCheckpoint Reader::Checkpoint() const noexcept {
  ReaderCheckpoint c;
  Checkpoint(c);
  return c;
}

void Reader::Checkpoint(ReaderCheckpoint& c) const noexcept {
  // Cleared first, so that an early return leaves a checkpoint that Resume refuses, even if the
  // object held a good one before.
  c.valid_ = false;
  // Only an Element outside an array can be saved: the position inside an array lives in further
  // fields that are not copied. The size limits are those of the fixed buffers that the two stacks
  // are copied into.
  if (type_ != NodeType::Element || inArray_ || elements_.size() > ReaderCheckpoint::kMaxDepth ||
      bindings_.size() > ReaderCheckpoint::kMaxBindings) {
    return;
  }
  c.offset_ = static_cast<std::size_t>(pos_ - begin_);
  c.nodeOffset_ = offset_;
  // The attributes themselves are not saved. This flag records that there were none, which
  // ResumeOnElement needs before it can present the element again.
  c.bare_ = attributes_.empty();
  // Scopes and bindings are copied byte for byte, including their string views. These go on
  // pointing at the bytes they were read from, so those must still be alive when the checkpoint is
  // used.
  std::memcpy(c.elements_, elements_.data(), elements_.size() * sizeof(Scope));
  std::memcpy(c.bindings_, bindings_.data(), bindings_.size() * sizeof(Binding));
  std::memcpy(c.fastBindings_, fastBindings_.data(), sizeof c.fastBindings_);
  c.depth_ = static_cast<std::uint8_t>(elements_.size());
  c.bindingCount_ = static_cast<std::uint8_t>(bindings_.size());
  c.valid_ = true;
}

// Goes on just after the start of the checkpointed element: type_ stays None, the element is open,
// and the next read delivers its first child, its text or its end. The document should hold the
// same bytes up to the checkpoint, since only the offset is compared with its size.
void Reader::Resume(std::span<const std::byte> document, const SessionSnapshot& session,
                    const ReaderCheckpoint& checkpoint) {
  Start(document, session);
  if (!checkpoint.valid_ || checkpoint.offset_ > document.size()) {
    // The reader is still given its usual bottom binding when the checkpoint is refused, so it is
    // in the same shape as after a Reset, with the error set.
    PushBinding(kXmlPrefix, kXmlNamespace);
    error_ = WireErrc::InvalidArgument;
    return;
  }
  pos_ = begin_ + checkpoint.offset_;
  offset_ = checkpoint.offset_;
  // The reader's state as it was, copied back as it is (the bindings' slots index the same
  // bindings again).
  // (The checkpoint's bytes hold the objects copied into them.)
  const auto* bindings = std::launder(reinterpret_cast<const Binding*>(checkpoint.bindings_));
  bindings_.assign(bindings, bindings + checkpoint.bindingCount_);
  std::memcpy(fastBindings_.data(), checkpoint.fastBindings_, sizeof checkpoint.fastBindings_);
  const auto* elements = std::launder(reinterpret_cast<const Scope*>(checkpoint.elements_));
  elements_.assign(elements, elements + checkpoint.depth_);
}

// Steps back from inside the element to its first byte, so that the next read delivers the element
// itself again, attributes included.
void Reader::ResumeBefore(std::span<const std::byte> document, const SessionSnapshot& session,
                          const ReaderCheckpoint& checkpoint) {
  Resume(document, session, checkpoint);
  if (error_)
    return;
  if (elements_.empty()) {
    error_ = WireErrc::InvalidArgument;
    return;
  }
  // The saved stacks include this element. Its bindings and its scope must go before the record is
  // read again, or it would be open twice and its declarations bound twice. The bindings go first
  // because their count is stored in the scope.
  PopBindings(elements_.back().bindingsBefore);  // the element's own declarations
  elements_.pop_back();
  pos_ = begin_ + checkpoint.nodeOffset_;
  offset_ = checkpoint.nodeOffset_;
}

// Makes the element the current node without decoding it again. That works only for one without
// attributes, as they are not in the checkpoint; otherwise the call fails with InvalidArgument.
void Reader::ResumeOnElement(std::span<const std::byte> document, const SessionSnapshot& session,
                             const ReaderCheckpoint& checkpoint) {
  Resume(document, session, checkpoint);
  if (error_)
    return;
  if (!checkpoint.bare_ || elements_.empty()) {
    error_ = WireErrc::InvalidArgument;
    return;
  }
  const Scope& e = elements_.back();
  name_ = e.name;  // its declarations are its bindings, listed when asked for
  offset_ = checkpoint.nodeOffset_;
  type_ = NodeType::Element;
}

// Rebuilds the list from the bindings above the element's own mark, in the order they were
// declared. It appends, so xmlns_ has to be empty before the call.
void Reader::ListDeclarations() const {
  for (std::size_t i = elements_.back().bindingsBefore; i < bindings_.size(); ++i)
    xmlns_.push_back({bindings_[i].prefix, bindings_[i].namespaceUri});
}

// Hands out the buffers in turn and creates one only when all are taken, so their capacity is
// reused from node to node. A view into a buffer is good until scratchUsed_ returns to 0 and the
// buffer is handed out again.
std::string& Reader::Scratch() {
  if (scratchUsed_ == scratch_.size())
    scratch_.emplace_back();
  auto& s = scratch_[scratchUsed_++];
  s.clear();
  return s;
}

inline void Reader::LeaveNode() noexcept {
  bareEnd_ = false;
  // An element that has ended stays on the stack while its EndElement is the current node, so that
  // its name and depth can still be asked for. It is taken off here, together with the bindings it
  // added.
  if (popPending_) {
    if (const std::size_t before = elements_.back().bindingsBefore; bindings_.size() > before)
      PopBindings(before);
    elements_.pop_back();
    popPending_ = false;
  }
  // Forget what the previous node filled in (only an Element has attributes, only a Text or
  // Comment values).
  switch (type_) {
    case NodeType::Element:
      attributes_.clear();
      xmlns_.clear();
      attributeValues_.clear();
      scratchUsed_ = 0;
      name_ = {};
      break;
    case NodeType::EndElement:
      name_ = {};
      break;
    case NodeType::Text:
    case NodeType::Comment:
      values_.clear();
      isList_ = false;
      scratchUsed_ = 0;
      break;
    case NodeType::None:
    case NodeType::EndOfDocument:
      break;
  }
}

bool Reader::PeekChild(ChildView& child) {
  return CanPeekChild() && ReadChildName(pos_, child);
}

// The text of a child that ReadChildText does not read itself: any other text record.
bool Reader::ReadOtherChildText(std::uint8_t record, const std::byte* t, TextView& text,
                                const std::byte*& end) {
  const std::byte* const saved = pos_;
  pos_ = t;
  text = TextView{};
  const Status s = ReadTextRecord(static_cast<std::uint8_t>(record & 0xFE), text);
  t = pos_;
  pos_ = saved;
  if (s)
    return false;
  end = t;
  return true;
}

// The leaves taken: the current node becomes the EndElement of the last one (a leaf, or a record
// of leaves), which was never pushed (as TakeChild leaves a leaf). Its head and name read as
// they did when it was taken.
void Reader::EndLeaves(const std::byte* lastStart, const std::byte* end, bool record) {
  // The call stands outside the assert because a build with NDEBUG does not evaluate the assert's
  // expression, and head and local would then stay empty.
  ChildHead head{};
  std::string_view local;
  [[maybe_unused]] const bool read = ReadChildHead(lastStart, head) && ChildName(head.id, local);
  assert(read);
  LeaveNode();
  const std::string_view prefix =
      head.slot == kLetterSlots ? std::string_view{} : Letter(head.slot);
  name_ = {prefix, local, BindingNamespace(head.binding)};
  // A leaf's: its text's, as ReadWholeText; a record's: its end record's.
  offset_ = static_cast<std::size_t>((record ? end - 1 : head.content) - begin_);
  pos_ = end;
  type_ = NodeType::EndElement;
  bareEnd_ = true;
}

Reader::Status Reader::PassOver(std::size_t offset, std::span<const std::string_view> names) {
  if (error_)
    return error_;
  // The offset must lie between the content of the current element and the end of the message, and
  // no end or array item may be waiting. A caller that breaks this gets a failed reader rather
  // than one at a wrong place.
  if (type_ != NodeType::Element || pendingEnd_ || inArray_ || offset < ContentOffset() ||
      offset > static_cast<std::size_t>(end_ - begin_)) {
    error_ = WireErrc::InvalidArgument;
    type_ = NodeType::None;
    return error_;
  }
  // Names in the skipped part count against the quota as if they had been read. They are counted
  // before pos_ moves, so a failure leaves the position alone.
  for (const std::string_view name : names) {
    if (const Status s = CountName(name, name.size())) {
      error_ = s;
      type_ = NodeType::None;
      return s;
    }
  }
  pos_ = begin_ + offset;
  return {};
}

void LeafShape::Add(Step step, const LeafView& leaf, std::uint32_t member) {
  const std::span<const std::byte> head = leaf.Head();
  // An entry stores two bytes as one number and a third one separately, so a head must have two or
  // three bytes. A head of another length, or too many entries, makes the whole shape invalid.
  if (head.size() < 2 || head.size() > 3 || entries_.size() >= kMaxEntries) {
    valid_ = false;
    return;
  }
  const std::uint64_t session = leaf.reader_->SessionSerial();
  // The first leaf settles which session the shape belongs to. The same string id can mean another
  // string in another session, so a leaf from a different one makes the shape invalid.
  if (entries_.empty() && prefixes_.empty())
    session_ = session;
  else if (session != session_)
    valid_ = false;
  // An odd id names session string id / 2, so the session must hold at least one more than that.
  // Id 7 is string 3 and needs a count of 4.
  if ((leaf.nameId & 1) != 0)
    sessionCount_ = std::max<std::size_t>(sessionCount_, leaf.nameId / 2 + 1);
  const std::uint8_t slot = leaf.Slot();
  bool known = false;
  for (const auto& p : prefixes_)
    known = known || p.slot == slot;
  // Each prefix slot is stored once, with the namespace it had at its first leaf. The namespace is
  // copied because the leaf's view may end with its message.
  if (!known)
    prefixes_.push_back({slot, std::string(leaf.NamespaceUri())});
  entries_.push_back({step, static_cast<std::uint8_t>(head.size()),
                      head.size() == 3 ? head[2] : std::byte{},
                      detail::LoadLe<std::uint16_t>(head.data()), member});
}

// A run of leaves that reached the end of the element they are in: the current node becomes
// that EndElement, as TakeEndElement leaves it after the last leaf's (never pushed, so nothing of
// it is left to pop).
void Reader::EndRun(const std::byte* end) {
  LeaveNode();
  // `end` is the position of the EndElement byte itself, so reading goes on one byte after it.
  offset_ = static_cast<std::size_t>(end - begin_);
  pos_ = end + 1;
  EmitEndElement();
}

bool Reader::TakeEndElement() {
  // Returns false with nothing changed whenever the next thing is not a plain end after an
  // element, and the caller can then read in the general way. The size test asks whether a parent
  // is still open: with popPending_ set, the one remaining scope is the element that has just
  // ended, so a further end would be stray and is left to ReadNext.
  if (error_ || pendingEnd_ || inArray_ || pos_ == end_ || *pos_ != std::byte{0x01} ||
      (type_ != NodeType::Element && type_ != NodeType::EndElement) ||
      elements_.size() == (popPending_ ? 1u : 0u)) {
    return false;
  }
  LeaveNode();
  offset_ = static_cast<std::size_t>(pos_ - begin_);
  ++pos_;
  EmitEndElement();
  return true;
}

// The view must describe the child at the present position, because its pointers become the new
// position. A child that is just one text is delivered at once as its EndElement, with the value
// in `text`; another becomes the current Element, with hasText false.
Reader::Status Reader::TakeChild(const ChildView& child, TextView& text, bool& hasText) {
  LeaveNode();
  const std::string_view prefix =
      child.slot == kLetterSlots ? std::string_view{} : Letter(child.slot);
  name_ = {prefix, child.localName, child.namespaceUri};
  const auto next = static_cast<std::uint8_t>(*child.content);
  if (child.wholeText) {
    offset_ = static_cast<std::size_t>(child.content - begin_);  // the text's, as ReadWholeText
    pos_ = child.content + 1;
    bool usual = false;
    // If the quick reader does not know the record, `usual` stays false and the full decoder reads
    // it from the same place. The low bit is cleared because the end is dealt with here.
    Status s = ReadUsualText(next, pos_, text, usual);
    if (!usual)
      s = ReadTextRecord(static_cast<std::uint8_t>(next & 0xFE), text);
    if (s) {
      error_ = s;
      type_ = NodeType::None;
      return s;
    }
    type_ = NodeType::EndElement;
    bareEnd_ = true;
    hasText = true;
    return {};
  }
  offset_ = static_cast<std::size_t>(child.start - begin_);
  pos_ = child.content;
  // No bindings are added for this child, so the mark equals the present count and leaving the
  // child pops none.
  elements_.push_back({name_, bindings_.size()});
  type_ = NodeType::Element;
  hasText = false;
  return {};
}

// Delivers exactly one node or an error. What is owed from earlier records goes first: a pending
// end, then the rest of an array, and only then the record at pos_. At the end of the document it
// can be called again and changes nothing.
Reader::Status Reader::ReadNext() {
  if (type_ == NodeType::EndOfDocument)
    return {};
  LeaveNode();

  // This must come before the array step. Each array value sets pendingEnd_, so an array of two
  // items gives Element, Text, EndElement, Element, Text, EndElement.
  if (pendingEnd_) {
    pendingEnd_ = false;
    EmitEndElement();
    return {};
  }
  if (inArray_) {
    if (arrayNeedsText_) {
      arrayNeedsText_ = false;
      return ReadArrayItemValue();
    }
    if (arrayIndex_ + 1 < arrayCount_) {
      ++arrayIndex_;
      // The message holds the element's start only once, so it is decoded again for each further
      // item. This gives each item its own scope and bindings. pos_ then returns to the byte after
      // the array's values.
      const std::byte* resume = pos_;
      pos_ = arrayElement_;
      auto ec = ReadElement(static_cast<std::uint8_t>(*pos_));
      pos_ = resume;
      arrayNeedsText_ = true;
      return ec;
    }
    inArray_ = false;
  }

  if (pos_ == end_) {
    // Each element needs its end record, so a message that stops with elements open has been cut
    // short.
    if (!elements_.empty())
      return WireErrc::Truncated;
    type_ = NodeType::EndOfDocument;
    offset_ = static_cast<std::size_t>(pos_ - begin_);
    return {};
  }
  offset_ = static_cast<std::size_t>(pos_ - begin_);
  const auto record = static_cast<std::uint8_t>(*pos_);
  if (record == 0x01) {
    if (elements_.empty())
      return WireErrc::MalformedXml;
    ++pos_;
    EmitEndElement();
    return {};
  }
  if (record == 0x02) {
    ++pos_;
    std::string_view text;
    if (auto ec = ReadString(text))
      return ec;
    values_.push_back(TextView::String(text));
    type_ = NodeType::Comment;
    return {};
  }
  if (record == 0x03)
    return ReadArray();
  // 0x43 carries a literal prefix, which the short path does not handle, so it falls through to
  // ReadElement below.
  if (record >= 0x42 && record <= 0x5D && record != 0x43)
    return ReadDictionaryElement(record);
  if (record >= 0x40 && record <= 0x77)
    return ReadElement(record);
  if (record >= 0x04 && record <= 0x3F)
    return WireErrc::MalformedXml;  // attribute w/o element
  if (IsTextRecord(record) && !IsReservedText(record)) {
    if (elements_.empty())
      return WireErrc::MalformedXml;  // text outside the root element
    return ReadContentText(record);
  }
  return WireErrc::UnknownRecord;
}

// Goes from an Element straight to its EndElement when one closing text record is all its content,
// without a Text node between. When `read` is false and there is no error, nothing has moved and
// the caller reads on in the usual way. The element's attributes are gone once it has succeeded.
Reader::Status Reader::ReadWholeText(TextView& out, bool& read) {
  read = false;
  if (error_)
    return error_;
  if (type_ != NodeType::Element || inArray_ || pos_ == end_)
    return {};
  const auto record = static_cast<std::uint8_t>(*pos_);
  if (!IsTextRecord(record) || (record & 1) == 0 || IsReservedText(record))
    return {};
  // As ReadNext() would: forget the element's own attributes, then read its text.
  attributes_.clear();
  xmlns_.clear();
  attributeValues_.clear();
  scratchUsed_ = 0;
  offset_ = static_cast<std::size_t>(pos_ - begin_);
  ++pos_;
  if (const Status s = ReadTextRecord(static_cast<std::uint8_t>(record & 0xFE), out)) {
    error_ = s;
    type_ = NodeType::None;
    return s;
  }
  EmitEndElement();
  read = true;
  return {};
}

Reader::Status Reader::ReadLength(std::size_t width, std::size_t& out) {
  // Makes sure the length field itself is there before it is loaded.
  if (Remaining() < width)
    return WireErrc::Truncated;
  switch (width) {
    case 1:
      out = LoadLe<std::uint8_t>(pos_);
      break;
    case 2:
      out = LoadLe<std::uint16_t>(pos_);
      break;
    default: {
      // The four-byte length is signed, and a negative one must be refused before the conversion
      // to size_t would turn it into a huge number.
      const auto v = LoadLe<std::int32_t>(pos_);
      if (v < 0)
        return WireErrc::LyingLength;
      out = static_cast<std::size_t>(v);
    }
  }
  pos_ += width;
  // With this check the callers can take `out` bytes from pos_ without testing again, and no
  // buffer is sized from a length that the message does not back up.
  if (out > Remaining())
    return WireErrc::LyingLength;
  return {};
}

Reader::Status Reader::ReadLongVarint(std::uint32_t& out) {
  // A second byte below 0x80 is the last one. The low seven bits come first: 0x81 0x01 gives 1 +
  // (1 << 7) = 129.
  if (Remaining() >= 2 && static_cast<std::uint8_t>(pos_[1]) < 0x80) {
    // Called after a first byte with its continuation bit: two bytes (ids and lengths up to
    // 16383) are the usual long form.
    out = (static_cast<std::uint32_t>(pos_[0]) & 0x7F) | (static_cast<std::uint32_t>(pos_[1]) << 7);
    pos_ += 2;
    return {};
  }
  std::error_code ec;
  const std::size_t n = DecodeMultiByteInt31({pos_, end_}, out, ec);
  // The whole message is in memory, so a number that wants more bytes means truncation, not a
  // reason to wait. Other failures are reported as a wrong length.
  if (ec)
    return ec == WireErrc::NeedMore ? WireErrc::Truncated : WireErrc::LyingLength;
  pos_ += n;
  return {};
}

Reader::Status Reader::ReadString(std::string_view& out, std::size_t& units) {
  std::uint32_t length = 0;
  if (const Status s = ReadVarint(length))
    return s;
  // Checked before the view is made, so that it cannot reach past the message. The characters are
  // not copied.
  if (length > Remaining())
    return WireErrc::LyingLength;
  out = std::string_view(reinterpret_cast<const char*>(pos_), length);
  pos_ += length;
  if (IsAscii(out.data(), length)) {
    // An ASCII character is one byte and one unit, so the byte length is the count and the UTF-8
    // check can be skipped.
    units = length;  // a one-letter prefix, the usual name of this form, or another ASCII name
    return {};
  }
  if (!ValidateUtf8(out, units))
    return WireErrc::InvalidUtf8;
  return {};
}

Reader::Status Reader::ReadString(std::string_view& out) {
  std::size_t units = 0;
  return ReadString(out, units);
}

// A name longer than one character (CountName counts those inline).
Reader::Status Reader::CountNewName(std::string_view name, std::size_t units) {
  // A document has few distinct literal names: a short list finds them without allocating; past
  // its size the set takes over.
  bool added = false;
  // As long as the set is empty, the list holds all names counted here. When the list is full, its
  // names move into the set, the new name is added below, and from then on only the set is
  // searched.
  if (names_.empty()) {
    if (std::find(recentNames_.begin(), recentNames_.end(), name) != recentNames_.end())
      return {};
    if (recentNames_.size() < kRecentNames) {
      recentNames_.push_back(name);
      added = true;
    } else {
      names_.insert(recentNames_.begin(), recentNames_.end());
    }
  }
  if (!added && !names_.insert(name).second)
    return {};
  // Only the first appearance of a name gets here, so a name repeated a thousand times costs its
  // length once.
  nameUnits_ += units;
  if (nameUnits_ > static_cast<std::size_t>(quotas_.MaxNameTableCharCount))
    return WireErrc::NameTableQuotaExceeded;
  return {};
}

Reader::Status Reader::ReadLongName(std::string_view& out) {
  std::size_t units = 0;
  if (auto ec = ReadString(out, units))
    return ec;
  // An empty literal name is refused for prefixes too, so a declaration of the form with a prefix
  // cannot declare an empty one.
  if (out.empty())
    return WireErrc::MalformedXml;
  return CountName(out, units);
}

// Falls through to the general decoding with pos_ unmoved when the short form does not apply or
// the id is not in the session. `idOut` may be null when the caller wants only the characters.
Reader::Status Reader::ReadOtherDictionaryString(std::string_view& out, std::uint32_t* idOut) {
  std::uint32_t id = 0;
  if (Remaining() >= 2 && static_cast<std::uint8_t>(pos_[0]) >= 0x80 &&
      static_cast<std::uint8_t>(pos_[1]) < 0x80 && dictionary_ == nullptr && session_ != nullptr) {
    // A two-byte id of a session string (a session's later strings: the names of the
    // operations' parameters and records), looked up here.
    id = (static_cast<std::uint32_t>(pos_[0]) & 0x7F) | (static_cast<std::uint32_t>(pos_[1]) << 7);
    // Odd ids are session strings. The bytes 0x81 0x02 give 1 + (2 << 7) = 257, which is string
    // 128, so the session must hold at least 129.
    if ((id & 1) != 0 && id / 2 < sessionCount_) {
      pos_ += 2;
      if (idOut != nullptr)
        *idOut = id;
      out = session_->At(id / 2);
      return {};
    }
  }
  if (const Status st = ReadVarint(id))
    return st;
  if (idOut != nullptr)
    *idOut = id;
  if (!LookupDictionaryString(id, out))
    return WireErrc::UnknownDictionaryString;
  return {};
}

bool Reader::LookupDictionaryString(std::uint32_t id, std::string_view& out) const {
  // Without a dictionary of its own the reader splits ids by their low bit: odd ones are session
  // strings and even ones static. Id 5 is session string 2 and id 4 is looked up in the static
  // table. A dictionary that has been set answers for both kinds.
  if ((id & 1) != 0 && dictionary_ == nullptr) {
    // A session string, the usual name in a steady connection.
    if (session_ == nullptr || id / 2 >= sessionCount_)
      return false;
    out = session_->At(id / 2);
    return true;
  }
  const auto s = dictionary_ != nullptr ? dictionary_->Lookup(id) : StaticDictionary::Lookup(id);
  if (!s)
    return false;
  out = *s;
  return true;
}

// The most common element records, a dictionary name with no prefix or a one-letter one: when
// no attribute follows, the element is read here without the attribute machinery.
Reader::Status Reader::ReadDictionaryElement(std::uint8_t record) {
  const std::byte* start = pos_;
  ++pos_;
  std::string_view local;
  if (const Status s = ReadDictionaryString(local))
    return s;
  // The checks in the order of the general path.
  if (local.empty())
    return WireErrc::MalformedXml;
  // The elements now open are compared with the limit before this one is pushed, so with MaxDepth
  // 32 the element at level 33 fails.
  if (elements_.size() >= static_cast<std::size_t>(quotas_.MaxDepth))
    return WireErrc::DepthExceeded;
  if (pos_ != end_) {
    const auto next = static_cast<std::uint8_t>(*pos_);
    if (next >= 0x04 && next <= 0x3F) {
      // Attributes follow: the general path, with the name as read.
      return ReadElementAttributes(
          start, record == 0x42 ? std::string_view{} : Letter(record - 0x44u), local);
    }
  } else if (!inArray_) {
    return WireErrc::Truncated;  // not even its EndElement follows
  }
  // The quota covers the whole start of the element, from its record byte to the byte before its
  // content.
  if (static_cast<std::size_t>(pos_ - start) > static_cast<std::size_t>(quotas_.MaxBytesPerRead))
    return WireErrc::BytesPerReadQuotaExceeded;
  const unsigned slot = record == 0x42 ? unsigned{kLetterSlots} : record - 0x44u;
  // A slot holds the binding's index plus one, and 0 stands for an unbound prefix. Records 0x44 to
  // 0x5D give slots 0 to 25, and the slot after the letters belongs to the empty prefix.
  const std::uint32_t at = fastBindings_[slot];
  std::string_view ns;
  if (at != 0) {
    ns = bindings_[at - 1].namespaceUri;
  } else if (record != 0x42) {
    return WireErrc::MalformedXml;  // undeclared prefix
  }
  const std::string_view prefix = record == 0x42 ? std::string_view{} : Letter(slot);
  name_ = {prefix, local, ns};
  elements_.push_back({name_, bindings_.size()});
  type_ = NodeType::Element;
  return {};
}

Reader::Status Reader::ReadElement(std::uint8_t record) {
  const std::byte* start = pos_;
  ++pos_;
  std::string_view prefix;
  std::string_view local;
  Status ec;
  // The record says how the name is stored: 0x40 to 0x43 are the forms with no prefix or a literal
  // one, 0x44 to 0x5D a letter with a dictionary name, and 0x5E to 0x77 a letter with a literal
  // name. So 0x5F is prefix b followed by the name's characters.
  if (record == 0x40) {
    ec = ReadName(local);
  } else if (record == 0x41) {
    // The local name is read only if the prefix was, so the first error is the one reported.
    if (!(ec = ReadName(prefix)))
      ec = ReadName(local);
  } else if (record == 0x42) {
    ec = ReadDictionaryString(local);
  } else if (record == 0x43) {
    if (!(ec = ReadName(prefix)))
      ec = ReadDictionaryString(local);
  } else if (record <= 0x5D) {
    prefix = Letter(record - 0x44u);
    ec = ReadDictionaryString(local);
  } else {
    prefix = Letter(record - 0x5Eu);
    ec = ReadName(local);
  }
  if (ec)
    return ec;
  if (local.empty())
    return WireErrc::MalformedXml;
  if (elements_.size() >= static_cast<std::size_t>(quotas_.MaxDepth)) {
    return WireErrc::DepthExceeded;
  }
  return ReadElementAttributes(start, prefix, local);
}

// The rest of an element record after its name (checked, and within the depth limit): its
// attributes and namespace declarations.
Reader::Status Reader::ReadElementAttributes(const std::byte* start, std::string_view prefix,
                                             std::string_view local) {
  // The subtraction is unsigned: a byte below 0x08 wraps to a huge number, so one comparison tests
  // for 0x08 to 0x0B, the namespace declarations.
  if (pos_ != end_ && static_cast<std::uint8_t>(*pos_) - 0x08u < 4u) {
    bool general = false;
    const Status s = ReadDeclarations(start, prefix, local, general);
    if (!general)
      return s;
  }
  if (auto e = ReadAttributes())
    return e;
  if (pos_ == end_ && !inArray_)
    return WireErrc::Truncated;  // not even its EndElement follows
  if (static_cast<std::size_t>(pos_ - start) > static_cast<std::size_t>(quotas_.MaxBytesPerRead)) {
    return WireErrc::BytesPerReadQuotaExceeded;
  }

  // The mark is taken before the element's own declarations are bound, so that leaving the element
  // removes just those. The names are resolved after that, because a declaration also applies to
  // the element that carries it.
  elements_.push_back({{prefix, local, {}}, bindings_.size()});
  for (const auto& x : xmlns_)
    PushBinding(x.prefix, x.namespaceUri);
  if (const auto* ns = LookupNamespace(prefix)) {
    elements_.back().name.namespaceUri = *ns;
  } else if (!prefix.empty()) {
    return WireErrc::MalformedXml;  // undeclared prefix
  }
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    auto& a = attributes_[i];
    if (!a.prefix.empty()) {
      const auto* ns = LookupNamespace(a.prefix);
      // A prefixed attribute needs a real namespace: both an unknown prefix and one bound to
      // nothing are refused.
      if (ns == nullptr || ns->empty())
        return WireErrc::MalformedXml;
      a.namespaceUri = *ns;
    }
    const auto [first, count] = attributeValueRanges_[i];
    // The spans are made only now. While the values were being read, attributeValues_ could grow
    // and move them, so just their indices were kept until it was complete.
    a.values = std::span<const TextView>(attributeValues_).subspan(first, count);
  }
  // With two declarations and at most one attribute, a single comparison covers all possible
  // repeats. The check follows the namespace lookup because two different prefixes can stand for
  // the same namespace.
  if (xmlns_.size() == 2 && attributes_.size() <= 1) {
    // Two declarations (an envelope's, a record's xmlns:b and xmlns:i), the usual case.
    if (xmlns_[0].prefix == xmlns_[1].prefix)
      return WireErrc::MalformedXml;
  } else if (xmlns_.size() > 1 || attributes_.size() > 1) {
    if (const Status e = CheckDuplicateAttributes())
      return e;
  }
  name_ = elements_.back().name;
  type_ = NodeType::Element;
  return {};
}

// The namespace declarations after an element's name, when they are all its attributes (an
// envelope's xmlns:s and xmlns:a, a record's xmlns:b and xmlns:i, an operation's default
// namespace): read and bound in one pass, each prefix checked against the element's others as it
// is bound; they are listed for NamespaceDeclarations() only when asked for. Sets `general`, with
// nothing read, when another attribute follows them: the general path then reads them all. Reports
// what the general path would, in its order.
Reader::Status Reader::ReadDeclarations(const std::byte* start, std::string_view prefix,
                                        std::string_view local, bool& general) {
  const std::byte* const afterName = pos_;
  // The number of bindings before this element. It tells the element's own declarations from
  // inherited ones, and it is the level to return to when the general path has to start over.
  const std::size_t before = bindings_.size();
  std::size_t count = 0;  // of the declarations read before this one
  bool duplicate = false;
  do {
    const auto record = static_cast<std::uint8_t>(*pos_);  // 0x08-0x0B
    std::string_view declared;
    std::string_view ns;
    int slot = -1;
    // The usual one, xmlns:b="..." by a one-byte id of the static dictionary or of the session,
    // is read here; any other the way ReadAttributes reads it.
    const bool four = end_ - pos_ >= 4;
    const unsigned letter = four ? static_cast<std::uint8_t>(pos_[2]) - unsigned{'a'} : 26u;
    const unsigned id = four ? static_cast<std::uint8_t>(pos_[3]) : 0x80u;
    if (record == 0x0B && letter < 26 && pos_[1] == std::byte{1} && id < 0x80 &&
        dictionary_ == nullptr &&
        ((id & 1) == 0 || (session_ != nullptr && id / 2 < sessionCount_))) {
      ns = (id & 1) == 0 ? StaticDictionary::kStrings[id / 2] : session_->At(id / 2);
      declared = std::string_view(reinterpret_cast<const char*>(pos_ + 2), 1);
      pos_ += 4;
      // The short form still charges the prefix to the name quota, as ReadName does in the other
      // branch.
      if (const Status s = CountName(declared, 1))
        return s;
      if (ns.empty())
        return WireErrc::MalformedXml;
      slot = static_cast<int>(letter);
    } else {
      ++pos_;
      if (const Status e = ReadDeclaration(record, declared, ns))
        return e;
      slot = FastSlot(declared);
    }
    // Bound at once, so that for a letter or the empty prefix the shadowed index shows whether the
    // name was already taken.
    PushBinding(declared, ns, slot);
    if (slot >= 0) {
      // The binding it shadows is this element's own when it came after the element's first.
      duplicate = duplicate || bindings_.back().shadowed > before;
    } else if (count < kCheckedDeclarations) {
      // The last binding is the one just pushed, so the loop stops before it. Longer prefixes have
      // no slot and must be compared one by one.
      for (std::size_t i = before; i + 1 < bindings_.size(); ++i)
        duplicate = duplicate || bindings_[i].prefix == declared;
    }
    ++count;
  } while (pos_ != end_ && static_cast<std::uint8_t>(*pos_) - 0x08u < 4u);
  if (count > kCheckedDeclarations && !duplicate) {
    duplicate = SortedHaveDuplicatePrefix(
        std::span(bindings_).subspan(before));  // the long prefixes past the pairwise checks
  }
  if (pos_ != end_ && static_cast<std::uint8_t>(*pos_) >= 0x04 &&
      static_cast<std::uint8_t>(*pos_) <= 0x3F) {
    // Taking the bindings off also restores the slots they had shadowed. Without that the general
    // path would bind the same declarations a second time.
    PopBindings(before);
    pos_ = afterName;
    general = true;
    return {};
  }
  if (pos_ == end_ && !inArray_)
    return WireErrc::Truncated;  // not even its EndElement follows
  if (static_cast<std::size_t>(pos_ - start) > static_cast<std::size_t>(quotas_.MaxBytesPerRead)) {
    return WireErrc::BytesPerReadQuotaExceeded;
  }
  // The mark is `before` and not the present size, because this element's declarations are already
  // on the stack.
  Scope& e = elements_.emplace_back(Scope{{prefix, local, {}}, before});
  if (const auto* ns = LookupNamespace(prefix)) {
    e.name.namespaceUri = *ns;
  } else if (!prefix.empty()) {
    return WireErrc::MalformedXml;  // undeclared prefix
  }
  // A repeated prefix is reported only here, after truncation, the byte quota and an undeclared
  // prefix, since the general path looks for repeats last.
  if (duplicate)
    return WireErrc::MalformedXml;
  name_ = e.name;
  type_ = NodeType::Element;
  return {};
}

// A namespace declaration after its record (0x08-0x0B): its prefix (none for 0x08 and 0x0A) and
// its namespace (a dictionary string for 0x0A and 0x0B).
Reader::Status Reader::ReadDeclaration(std::uint8_t record, std::string_view& prefix,
                                       std::string_view& ns) {
  // Two bits of the record select the form: bit 0 says that a prefix follows, bit 1 that the
  // namespace is a dictionary string. 0x09 thus has a prefix and literal characters.
  if ((record & 1) != 0) {
    if (const Status e = ReadName(prefix))
      return e;
  }
  if (const Status e = (record & 2) != 0 ? ReadDictionaryString(ns) : ReadString(ns))
    return e;
  // An empty namespace is allowed only for the default one, where it cancels an outer default. The
  // name xmlns cannot itself be declared.
  if ((!prefix.empty() && ns.empty()) || prefix == "xmlns")
    return WireErrc::MalformedXml;
  return {};
}

Reader::Status Reader::CheckDuplicateAttributes() const {
  // Comparing pairs needs no memory and is cheap for small numbers: 64 declarations take at most
  // 2016 comparisons. Larger sets are sorted, so that a message cannot make the work grow with the
  // square of its size.
  if (xmlns_.size() > kCheckedDeclarations) {
    if (SortedHaveDuplicatePrefix(xmlns_))
      return WireErrc::MalformedXml;
  } else {
    for (std::size_t i = 0; i < xmlns_.size(); ++i) {
      for (std::size_t j = i + 1; j < xmlns_.size(); ++j) {
        if (xmlns_[i].prefix == xmlns_[j].prefix)
          return WireErrc::MalformedXml;
      }
    }
  }
  const std::size_t n = attributes_.size();
  // Two attributes are the same when local name and namespace agree, whatever their prefixes. Up
  // to 16 are compared in pairs, at most 120 comparisons; more are sorted as keys.
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (attributes_[i].localName == attributes_[j].localName &&
            attributes_[i].namespaceUri == attributes_[j].namespaceUri) {
          return WireErrc::MalformedXml;
        }
      }
    }
    return {};
  }
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  keys.reserve(n);
  for (const auto& a : attributes_)
    keys.emplace_back(a.namespaceUri, a.localName);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
    return WireErrc::MalformedXml;
  return {};
}

Reader::Status Reader::ReadAttributes() {
  attributeValueRanges_.clear();
  // Stops at the first byte that is not an attribute record and leaves it for the caller.
  // Attribute namespaces stay empty here, because a declaration that gives one may come after the
  // attribute that uses it.
  while (pos_ < end_) {
    const auto record = static_cast<std::uint8_t>(*pos_);
    if (record < 0x04 || record > 0x3F)
      break;
    ++pos_;
    std::string_view prefix;
    std::string_view local;
    Status ec;
    if (record >= 0x08 && record <= 0x0B) {  // namespace declarations
      std::string_view ns;
      if (const Status e = ReadDeclaration(record, prefix, ns))
        return e;
      xmlns_.push_back({prefix, ns});
      continue;
    }
    switch (record) {
      case 0x04:
        ec = ReadName(local);
        break;
      case 0x05:
        if (!(ec = ReadName(prefix)))
          ec = ReadName(local);
        break;
      case 0x06:
        ec = ReadDictionaryString(local);
        break;
      case 0x07:
        if (!(ec = ReadName(prefix)))
          ec = ReadDictionaryString(local);
        break;
      default:
        // 0x0C to 0x25 are a letter prefix with a dictionary name, and 0x26 to 0x3F the same
        // letters with a literal name. So 0x0D and 0x27 both have prefix b.
        if (record <= 0x25) {
          prefix = Letter(record - 0x0Cu);
          ec = ReadDictionaryString(local);
        } else {
          prefix = Letter(record - 0x26u);
          ec = ReadName(local);
        }
    }
    if (ec)
      return ec;
    if (local.empty() || prefix == "xmlns")
      return WireErrc::MalformedXml;
    // An index rather than a pointer, because further values may move the vector. A list adds
    // several values, and the difference in size afterwards gives their number.
    const auto first = static_cast<std::uint32_t>(attributeValues_.size());
    bool isList = false;
    if (auto e = ReadAttributeValue(isList))
      return e;
    attributeValueRanges_.emplace_back(first,
                                       static_cast<std::uint32_t>(attributeValues_.size() - first));
    AttributeView a;
    a.prefix = prefix;
    a.localName = local;
    a.isList = isList;
    attributes_.push_back(a);
  }
  return {};
}

// Adds one value, or each item of a list, to attributeValues_. Only even text records are
// accepted: an attribute has no end record that an odd one could stand for.
Reader::Status Reader::ReadAttributeValue(bool& isList) {
  if (pos_ == end_)
    return WireErrc::Truncated;
  auto record = static_cast<std::uint8_t>(*pos_);
  if (record == 0xA4) {
    ++pos_;
    for (;;) {
      if (pos_ == end_)
        return WireErrc::Truncated;
      record = static_cast<std::uint8_t>(*pos_);
      if (record == 0xA6) {
        ++pos_;
        // An empty list is accepted: it adds no values but is still marked as a list.
        isList = true;
        return {};
      }
      // A second list start inside a list is refused, so lists do not nest and no recursion is
      // needed.
      if (!IsTextRecord(record) || (record & 1) != 0 || record == 0xA4 || IsReservedText(record)) {
        return WireErrc::MalformedXml;
      }
      ++pos_;
      // Read in place: on an error the element does not read, nor do its values.
      if (auto ec = ReadTextRecord(record, attributeValues_.emplace_back()))
        return ec;
    }
  }
  if (!IsTextRecord(record) || (record & 1) != 0 || record == 0xA6 || IsReservedText(record)) {
    return WireErrc::MalformedXml;  // an attribute without a value, or a WithEndElement form
  }
  ++pos_;
  return ReadTextRecord(record, attributeValues_.emplace_back());  // in place, as above
}

Reader::Status Reader::ReadContentText(std::uint8_t record) {
  ++pos_;
  if (record == 0xA6)
    return WireErrc::MalformedXml;  // EndListText without StartListText
  // A list becomes one Text node with all its items. Its records cannot close the element, so
  // pendingEnd_ stays false and the end must follow as a record of its own.
  if (record == 0xA4) {
    for (;;) {
      if (pos_ == end_)
        return WireErrc::Truncated;
      const auto r = static_cast<std::uint8_t>(*pos_);
      ++pos_;
      if (r == 0xA6)
        break;
      if (!IsTextRecord(r) || (r & 1) != 0 || r == 0xA4 || IsReservedText(r)) {
        return WireErrc::MalformedXml;
      }
      TextView t;
      if (auto ec = ReadTextRecord(r, t))
        return ec;
      values_.push_back(t);
    }
    isList_ = true;
    type_ = NodeType::Text;
    return {};
  }
  // The value is read in place: values_ was cleared when the last text was left.
  TextView& t = values_.emplace_back();
  if (auto ec = ReadTextRecord(static_cast<std::uint8_t>(record & 0xFE), t))
    return ec;
  // An odd record stands for the text and the element's end. The text is delivered now, and the
  // next ReadNext turns this flag into the EndElement.
  pendingEnd_ = (record & 1) != 0;
  type_ = NodeType::Text;
  return {};
}

// Expects the even form of the record and pos_ just after the record byte. On success pos_ is
// after the value. On failure it may be anywhere in the value, so a caller that wants to go on
// must restore it.
Reader::Status Reader::ReadTextRecord(std::uint8_t record, TextView& t) {
  auto fixed = [this](std::size_t n) { return Remaining() >= n; };
  auto chars = [&](std::size_t width) -> Status {
    std::size_t length = 0;
    if (auto ec = ReadLength(width, length))
      return ec;
    t.kind = TextKind::Chars;
    t.chars = std::string_view(reinterpret_cast<const char*>(pos_), length);
    pos_ += length;
    // The quota is compared with units rather than bytes, so non-ASCII text is not charged for its
    // longer encoding.
    std::size_t units = length;
    if (!IsAscii(t.chars.data(), length) && !ValidateUtf8(t.chars, units))
      return WireErrc::InvalidUtf8;
    if (units > static_cast<std::size_t>(quotas_.MaxStringContentLength)) {
      return WireErrc::StringContentQuotaExceeded;
    }
    return {};
  };
  auto unicode = [&](std::size_t width) -> Status {
    std::size_t length = 0;
    if (auto ec = ReadLength(width, length))
      return ec;
    if (length % 2 != 0)
      return WireErrc::InvalidUtf16;
    // Two bytes make one unit. The limit is tested before the conversion, so the work and the
    // buffer stay bounded by the quota.
    if (length / 2 > static_cast<std::size_t>(quotas_.MaxStringContentLength)) {
      return WireErrc::StringContentQuotaExceeded;
    }
    // UTF-16 cannot be shown as a view of the message, so it is converted into a scratch buffer,
    // and the view lasts only as long as that buffer's turn.
    auto& s = Scratch();
    if (!AppendUtf16LeAsUtf8(s, {pos_, length}))
      return WireErrc::InvalidUtf16;
    pos_ += length;
    t.kind = TextKind::Chars;
    t.chars = s;
    return {};
  };
  auto bytes = [&](std::size_t width) -> Status {
    std::size_t length = 0;
    if (auto ec = ReadLength(width, length))
      return ec;
    // Raw bytes stay in the message and are only pointed at. They are limited by the array quota,
    // not by the one for strings.
    if (length > static_cast<std::size_t>(quotas_.MaxArrayLength)) {
      return WireErrc::ArrayLengthQuotaExceeded;
    }
    t.kind = TextKind::Bytes;
    t.chars = std::string_view(reinterpret_cast<const char*>(pos_), length);
    pos_ += length;
    return {};
  };
  // The signed integer widths all end up as one 64-bit kind. Loading through the signed type keeps
  // the sign, so an Int8 byte 0xFF becomes -1.
  auto integer = [&](std::int64_t v) {
    t.kind = TextKind::Int;
    t.value.i = v;
  };
  auto guid = [&](TextKind kind) -> Status {
    if (!fixed(16))
      return WireErrc::Truncated;
    t.kind = kind;
    std::memcpy(t.value.guid.data(), pos_, 16);
    pos_ += 16;
    return {};
  };

  switch (record) {
    case 0x80:
      integer(0);
      return {};
    case 0x82:
      integer(1);
      return {};
    case 0x84:
    case 0x86:
      t.kind = TextKind::Bool;
      t.value.b = record == 0x86;
      return {};
    case 0x88:
      if (!fixed(1))
        return WireErrc::Truncated;
      integer(LoadLe<std::int8_t>(pos_));
      pos_ += 1;
      return {};
    case 0x8A:
      if (!fixed(2))
        return WireErrc::Truncated;
      integer(LoadLe<std::int16_t>(pos_));
      pos_ += 2;
      return {};
    case 0x8C:
      if (!fixed(4))
        return WireErrc::Truncated;
      integer(LoadLe<std::int32_t>(pos_));
      pos_ += 4;
      return {};
    case 0x8E:
      if (!fixed(8))
        return WireErrc::Truncated;
      integer(LoadLe<std::int64_t>(pos_));
      pos_ += 8;
      return {};
    case 0x90:
      if (!fixed(4))
        return WireErrc::Truncated;
      t.kind = TextKind::Float;
      t.value.f = LoadLe<float>(pos_);
      pos_ += 4;
      return {};
    case 0x92:
      if (!fixed(8))
        return WireErrc::Truncated;
      t.kind = TextKind::Double;
      t.value.d = LoadLe<double>(pos_);
      pos_ += 8;
      return {};
    case 0x94: {
      if (!fixed(16))
        return WireErrc::Truncated;
      // The 16 bytes are two reserved ones, the scale, the sign, a 32-bit part and a 64-bit part.
      // For 1.5 the scale is 1 and the 64-bit part 15. A scale above 28, a sign byte other than 0
      // or 0x80 or nonzero reserved bytes are refused.
      const auto reserved = LoadLe<std::uint16_t>(pos_);
      const auto scale = LoadLe<std::uint8_t>(pos_ + 2);
      const auto sign = LoadLe<std::uint8_t>(pos_ + 3);
      if (reserved != 0 || scale > 28 || (sign != 0 && sign != 0x80)) {
        return WireErrc::InvalidRecord;
      }
      t.kind = TextKind::Decimal;
      t.value.dec = DecimalValue{LoadLe<std::uint64_t>(pos_ + 8), LoadLe<std::uint32_t>(pos_ + 4),
                                 scale, sign != 0};
      pos_ += 16;
      return {};
    }
    case 0x96: {
      if (!fixed(8))
        return WireErrc::Truncated;
      const auto raw = LoadLe<std::uint64_t>(pos_);
      // The top two bits are the kind and the other 62 the ticks. Kind 3 is refused before the
      // cast to DateTimeKind.
      const auto tz = static_cast<std::uint8_t>(raw >> 62);
      auto ticks = static_cast<std::int64_t>(raw & 0x3FFFFFFFFFFFFFFF);
      if (tz == 3)
        return WireErrc::InvalidRecord;
      // Only kind 2 can hold a tick count below zero, stored with 2^62 added. A stored field of
      // 0x3FFFFFFFFFFFFFFF becomes -1. For the other kinds a value above the maximum is an error.
      if (tz == 2 && ticks > kMaxDateTimeTicks)
        ticks -= kDateTimeTicksCeiling;  // as ToBinary wraps
      if (ticks > kMaxDateTimeTicks)
        return WireErrc::InvalidRecord;
      t.kind = TextKind::DateTime;
      t.value.dt = DateTimeValue{ticks, static_cast<DateTimeKind>(tz)};
      pos_ += 8;
      return {};
    }
    case 0x98:
      return chars(1);
    case 0x9A:
      return chars(2);
    case 0x9C:
      return chars(4);
    case 0x9E:
      return bytes(1);
    case 0xA0:
      return bytes(2);
    case 0xA2:
      return bytes(4);
    case 0xA8:
      t.kind = TextKind::Empty;
      return {};
    case 0xAA:
      // Keeps the id as well as the characters, so the value can still be told from a literal
      // text.
      t.kind = TextKind::Dictionary;
      return ReadDictionaryString(t.chars, &t.dictionaryId);
    case 0xAC:
      return guid(TextKind::UniqueId);
    case 0xAE:
      if (!fixed(8))
        return WireErrc::Truncated;
      t.kind = TextKind::TimeSpan;
      t.value.i = LoadLe<std::int64_t>(pos_);
      pos_ += 8;
      return {};
    case 0xB0:
      return guid(TextKind::Uuid);
    case 0xB2:
      if (!fixed(8))
        return WireErrc::Truncated;
      t.kind = TextKind::UInt64;
      t.value.u = LoadLe<std::uint64_t>(pos_);
      pos_ += 8;
      return {};
    case 0xB4: {
      if (!fixed(1))
        return WireErrc::Truncated;
      const auto v = LoadLe<std::uint8_t>(pos_);
      // The byte must be 0 or 1; another value is refused instead of being taken as true.
      if (v > 1)
        return WireErrc::InvalidRecord;
      t.kind = TextKind::Bool;
      t.value.b = v == 1;
      pos_ += 1;
      return {};
    }
    case 0xB6:
      return unicode(1);
    case 0xB8:
      return unicode(2);
    case 0xBA:
      return unicode(4);
    case 0xBC: {
      if (!fixed(1))
        return WireErrc::Truncated;
      const auto prefix = LoadLe<std::uint8_t>(pos_);
      // The prefix is stored as a letter index from 0 to 25, so a larger one could not be shown as
      // a prefix. The local name follows as a dictionary id.
      if (prefix > 25)
        return WireErrc::InvalidRecord;
      ++pos_;
      t.kind = TextKind::QName;
      t.qnamePrefix = prefix;
      return ReadDictionaryString(t.chars, &t.dictionaryId);
    }
    default:
      return WireErrc::UnknownRecord;
  }
}

// The layout is 0x03, one element start, its end byte 0x01, the item type, the count and then the
// bare values. The call delivers the first item's Element; ReadNext gives the rest from the fields
// set here.
Reader::Status Reader::ReadArray() {
  ++pos_;
  if (pos_ == end_)
    return WireErrc::Truncated;
  const auto elementRecord = static_cast<std::uint8_t>(*pos_);
  if (elementRecord < 0x40 || elementRecord > 0x77)
    return WireErrc::MalformedXml;
  // Kept so that ReadNext can decode the element's start again for each further item.
  arrayElement_ = pos_;
  if (auto ec = ReadElement(elementRecord))
    return ec;
  if (Remaining() < 2)
    return WireErrc::Truncated;
  if (*pos_ != std::byte{0x01})
    return WireErrc::MalformedXml;
  arrayType_ = static_cast<std::uint8_t>(pos_[1]);
  arrayItemSize_ = ArrayItemSize(arrayType_);
  if (arrayItemSize_ == 0)
    return WireErrc::InvalidRecord;
  pos_ += 2;
  std::uint32_t count = 0;
  if (const Status s = ReadVarint(count))
    return s;
  // An array must have at least one item, since the first item's Element is already the current
  // node.
  if (count == 0)
    return WireErrc::InvalidRecord;
  if (count > static_cast<std::uint32_t>(quotas_.MaxArrayLength)) {
    return WireErrc::ArrayLengthQuotaExceeded;
  }
  // Dividing avoids an overflow that multiplying by the count could cause. Ten Int32 values need
  // 40 bytes: with 39 left, 39 / 4 is 9 and the array is refused.
  if (count > Remaining() / arrayItemSize_)
    return WireErrc::LyingLength;
  arrayData_ = pos_;
  arrayCount_ = count;
  arrayIndex_ = 0;
  // Moves past all the values at once. They are then read by index from arrayData_, and pos_
  // already stands where reading goes on after the array.
  pos_ += static_cast<std::size_t>(count) * arrayItemSize_;
  inArray_ = true;
  arrayNeedsText_ = true;
  return {};  // the current node is the first item's Element
}

// Borrows pos_ to decode one value from the middle of the array and puts it back before looking at
// the error. The item types are odd records, so the pending end set here closes the item's
// element.
Reader::Status Reader::ReadArrayItemValue() {
  const std::byte* resume = pos_;
  pos_ = arrayData_ + static_cast<std::size_t>(arrayIndex_) * arrayItemSize_;
  offset_ = static_cast<std::size_t>(pos_ - begin_);
  TextView t;
  auto ec = ReadTextRecord(static_cast<std::uint8_t>(arrayType_ & 0xFE), t);
  pos_ = resume;
  if (ec)
    return ec;
  values_.push_back(t);
  pendingEnd_ = true;
  type_ = NodeType::Text;
  return {};
}

// Ends on the EndElement of the element it started on, not after it. On another kind of node it
// does nothing.
std::error_code Reader::Skip() {
  if (type_ != NodeType::Element)
    return kNoError;
  const std::size_t depth = elements_.size();
  for (;;) {
    if (const Status s = Advance())
      return make_error_code(s.Code());
    // An ended element is still on the stack while its EndElement is current, so a nested end
    // shows a larger size, and only the element's own end matches.
    if (type_ == NodeType::EndElement && elements_.size() == depth)
      return kNoError;
  }
}

// Appends to `out` without clearing it. Items of a list are separated by spaces, while separate
// texts, for example around a comment, are joined directly. An error may leave part of the text in
// `out`.
std::error_code Reader::ReadElementString(std::string& out) {
  if (type_ != NodeType::Element)
    return WireErrc::MalformedXml;
  const std::size_t depth = elements_.size();
  for (;;) {
    if (const Status s = Advance())
      return make_error_code(s.Code());
    switch (type_) {
      case NodeType::Text:
        for (std::size_t i = 0; i < values_.size(); ++i) {
          if (i > 0)
            out.push_back(' ');
          AppendText(out, values_[i]);
        }
        break;
      case NodeType::Comment:
        break;
      case NodeType::EndElement:
        if (elements_.size() == depth)
          return kNoError;
        [[fallthrough]];
      // A child element is not allowed here. The error is also stored in the reader, so it counts
      // as failed and not merely stopped inside the element.
      default:
        error_ = WireErrc::MalformedXml;
        return WireErrc::MalformedXml;
    }
  }
}

namespace {
// One reader per thread, kept so that its vectors and buffers hold on to their capacity. The flag
// tells whether a ScratchReader is using it now.
struct ThreadReader {
  Reader reader;
  bool inUse = false;
};
// The thread's reader is reached through a plain pointer: a thread_local object with a
// constructor is reached through a call that checks it was made, at every use.
thread_local ThreadReader* threadReader = nullptr;

// Runs on a thread's first use: it constructs the object and stores its address, so that later
// uses need only the pointer. Keeping it out of line leaves the usual path short.
[[gnu::noinline]] ThreadReader& MakeThreadReader() {
  thread_local ThreadReader reader;
  threadReader = &reader;
  return reader;
}
}  // namespace

ScratchReader::ScratchReader() {
  ThreadReader& thread = threadReader != nullptr ? *threadReader : MakeThreadReader();
  // A ScratchReader made while another is alive on the same thread gets a reader of its own, so
  // the outer one's position and views are not disturbed.
  if (thread.inUse) {
    own_ = std::make_unique<Reader>();
    reader_ = own_.get();
    return;
  }
  thread.inUse = true;
  reader_ = &thread.reader;
  // The thread's reader may still have the quotas and dictionary of its last user, so both return
  // to their defaults.
  reader_->SetQuotas({});
  reader_->SetDictionary(nullptr);
}

// Has to run on the thread that constructed it, because threadReader is looked up again and
// differs from thread to thread. A reader of its own is simply freed.
ScratchReader::~ScratchReader() {
  if (!own_) {
    reader_->Forget();  // holds no views into a message that goes away
    threadReader->inUse = false;
  }
}

void Reader::Forget() noexcept {
  session_ = nullptr;
  sessionCount_ = 0;
  sessionFirst_ = false;
  begin_ = pos_ = end_ = nullptr;
  ClearNodes();
  // Tells the next Start that the nodes are already cleared, so the work is not done twice. Start
  // still resets the error and node type, which a read in between can have set.
  forgotten_ = true;
}

// What a document left in the reader: its error, its node, open elements, bindings, the views
// of the last node and the names counted.
void Reader::ClearNodes() noexcept {
  error_ = {};
  type_ = NodeType::None;
  name_ = {};
  pendingEnd_ = false;
  popPending_ = false;
  bareEnd_ = false;
  inArray_ = false;
  // Clearing empties the stacks and lists but leaves the vectors their memory. The slots must be
  // zeroed along with the bindings, or they would index entries that are no longer there.
  elements_.clear();
  bindings_.clear();
  fastBindings_.fill(0);
  attributes_.clear();
  attributeValues_.clear();
  xmlns_.clear();
  values_.clear();
  // The names are views into the message, so they must not outlast it.
  recentNames_.clear();
  if (!names_.empty())
    names_.clear();
}

}  // namespace tessel::transport::binxml
