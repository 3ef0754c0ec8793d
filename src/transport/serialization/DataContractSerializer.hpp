// The one data-contract reader and writer: reads and writes values of any described type
// (TypeDescription.hpp) as the platform's data-contract serializer does.
//
// Wire form, as WCF writes it: records as one element per member, in wire order, in the
// record's namespace; absent values as empty elements with i:nil="true"; enumerations as the
// member name; lists as one element per item named after the item type; maps as entries with a
// Key and a Value; byte arrays as base64 (Bytes records in binary XML); doubles as XML Schema
// doubles (INF, -INF, NaN). Reading accepts what Mono and .NET write: any prefixes, typed or
// character text, members left out (they keep their defaults), and members it does not know
// (kept as extension data when the record type keeps any, skipped otherwise). Members are
// matched in order, as the platform's reader does: a known member that comes after a later one
// is treated as unknown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/binxml/Reader.hpp"
#include "transport/binxml/Writer.hpp"
#include "transport/serialization/TypeDescription.hpp"

namespace tessel::transport::serialization {

/// Limits of one read, beyond the binary reader's quotas.
struct ReadLimits {
  /// Records, list items, map entries and kept unknown elements of one read; the platform's
  /// default. Error: DataErrc::TooManyItems.
  std::size_t MaxItemsInObjectGraph = 65536;
};

/// A named value to read: one parameter of an operation.
struct Parameter {
  std::string_view name;
  const TypeDesc* type;
  void* slot;
};
/// A named value to write.
struct ConstParameter {
  std::string_view name;
  const TypeDesc* type;
  const void* slot;
};

/// The forms of records read before from one peer (binxml::LeafShape), by type: the records
/// of the same form in the next messages are read by comparing their bytes with the form. Keeps
/// the latest few. The types must outlive it.
///
/// Thread safety: used by one read at a time (the callbacks of one connection, in order).
class RecordShapes {
 public:
  /// The form kept for `type` for documents of the session table `session`, or nullptr.
  const binxml::LeafShape* Find(const TypeDesc& type, std::uint64_t session) const noexcept {
    const Entry* e = Of(type, session);
    return e != nullptr && e->shaped ? &e->shape : nullptr;
  }
  /// Keeps `shape` as the form of `type` (in place of the one it had).
  void Keep(const TypeDesc& type, binxml::LeafShape&& shape);
  /// Whether a record of `type` is worth recording: not once its content came in no form
  /// several times in a row (a record with a list in it), which would only cost each time.
  bool WorthRecording(const TypeDesc& type, std::uint64_t session) const noexcept {
    const Entry* e = Of(type, session);
    return e == nullptr || e->misses < kMaxMisses;
  }
  /// A record of `type` whose content came in no form.
  void Missed(const TypeDesc& type, std::uint64_t session) noexcept;

 private:
  static constexpr std::uint8_t kMaxMisses = 4;
  // What is known of one type's records in one session.
  struct Entry {
    const TypeDesc* type = nullptr;
    std::uint64_t session = 0;
    binxml::LeafShape shape;
    bool shaped = false;      // shape holds the form
    std::uint8_t misses = 0;  // records in no form since, in a row
  };
  const Entry* Of(const TypeDesc& type, std::uint64_t session) const noexcept {
    for (const auto& e : entries_) {
      if (e.type == &type && e.session == session)
        return &e;
    }
    return nullptr;
  }
  // The entry of `type` for `session`, made anew (in place of the type's entry of another
  // session, or of the oldest one) when there is none.
  Entry& Take(const TypeDesc& type, std::uint64_t session);

  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;  // the slot a new type takes
};

/// Reads values from a binxml::Reader. Errors throw WireError: the reader's own code, or a
/// DataErrc, with a message naming the value and the path of elements to it. After an error the
/// slots hold what was read so far; callers throw them away.
///
/// Thread safety: one object per read, on one thread.
class ValueReader {
 public:
  /// With an `arena`, the records, lists and maps read are made in it (where their types allow).
  /// With `shapes`, records of a form read before are read by it (RecordShapes), and the forms
  /// of others are kept there.
  explicit ValueReader(binxml::Reader& reader, const ReadLimits& limits = {},
                       RecordArena* arena = nullptr, RecordShapes* shapes = nullptr)
      : reader_(reader), limits_(limits), arena_(arena), shapes_(shapes) {}

  /// On the Element of a value: reads the value into `slot` (replacing what it held); the reader
  /// is left on the element's EndElement. `name` names the value in error messages.
  void ReadValue(const TypeDesc& type, void* slot, std::string_view name);

  /// On a wrapper element: reads its child elements in namespace `ns` as the parameters, by
  /// name, in order; children that match no parameter are skipped, parameters without an
  /// element keep their values. The reader is left on the wrapper's EndElement. Returns the
  /// parameters read as a mask: bit j for params[j] (of the first 64).
  std::uint64_t ReadParameters(std::string_view ns, std::span<const Parameter> params,
                               std::string_view name);

 private:
  class PathEntry;
  template <bool kRecord>
  class LeafTakerOf;
  using LeafTaker = LeafTakerOf<false>;
  class ShapeTaker;
  struct Content;
  void ReadAt(const TypeDesc& type, void* slot);
  void ReadRecord(const TypeDesc& type, void* record);
  bool ReadShaped(const binxml::LeafShape& shape, const TypeDesc& type, void* record);
  binxml::LeafRun TakeRecordedLeaves(const TypeDesc& type, LeafTaker& leaves,
                                     binxml::ChildView& child);
  static std::size_t FindMember(const TypeDesc& type, std::size_t from, std::string_view local);
  void ReadList(const TypeDesc& type, void* list);
  void ReadMap(const TypeDesc& type, void* map);
  void ReadScalar(const TypeDesc& type, void* slot);
  void ReadWholeScalar(const TypeDesc& type, void* slot, const binxml::TextView& whole);
  // Inline where it is used (DataContractSerializer.cpp): it runs for every leaf.
  [[gnu::always_inline]] inline bool ConvertTyped(const TypeDesc& type, void* slot,
                                                  const binxml::TextView& text);
  [[gnu::always_inline]] inline bool ConvertEnum(const TypeDesc& type, void* slot,
                                                 const binxml::TextView& text);
  void TakeChild(const TypeDesc& type, void* slot, const binxml::ChildView& child);
  void AddPiece(Content& content, const binxml::TextView& v, bool first);
  void ConvertScalar(const TypeDesc& type, void* slot, const Content& content);
  bool NextChild();
  void Next();
  bool InNamespace(std::string_view ns) {  // whether the current element is in `ns`
    return InNamespace(reader_.NamespaceUri(), ns);
  }
  bool InNamespace(std::string_view got, std::string_view ns) {
    // A document names its few namespaces by the same strings over and over (session strings or
    // the same bytes of the document): once one compared equal, the same pointers are equal
    // again.
    if (got.size() != ns.size())
      return false;
    // Mostly the pair of the last test: the members of one record, one after the other.
    if (lastKnown_.got == got.data() && lastKnown_.wanted == ns.data())
      return true;
    return InNamespaceSlow(got, ns);
  }
  bool InNamespaceSlow(std::string_view got, std::string_view ns) {
    for (const auto& k : knownNamespaces_) {
      if (k.got == got.data() && k.wanted == ns.data()) {
        lastKnown_ = k;
        return true;
      }
    }
    return InKnownNamespace(got, ns);
  }
  bool InKnownNamespace(std::string_view got, std::string_view ns);
  void CountItem();
  void KeepUnknown(ExtensionMembers& into, std::size_t position);
  [[noreturn]] void Fail(std::error_code ec, std::string_view detail) const;

  binxml::Reader& reader_;
  ReadLimits limits_;
  RecordArena* arena_;
  RecordShapes* shapes_;
  std::size_t items_ = 0;
  const PathEntry* path_ = nullptr;  // the innermost name of the path, for error messages
  struct KnownNamespace {
    const char* got = nullptr;
    const char* wanted = nullptr;
  };
  std::array<KnownNamespace, 4> knownNamespaces_{};
  std::size_t nextKnown_ = 0;
  KnownNamespace lastKnown_{};  // the pair that compared equal last
  // The member a leaf's name id named, by the id: within one document an id always names the
  // same string, so after the first record of a type its leaves are known as their members
  // without their names. A slot holds the last id that fell in it.
  struct LeafHit {
    const TypeDesc* type = nullptr;
    std::uint32_t nameId = 0;
    std::uint32_t member = 0;
  };
  std::array<LeafHit, 32> leafHits_{};
  std::string text_;  // scratch for text content
  std::vector<std::uint8_t> bytes_;
};

/// Writes values to a binxml::Writer, declaring the namespaces they need on the elements that
/// need them first (as WCF does: the record's namespace and xmlns:i on the outermost element of a
/// value). Errors throw WireError with a DataErrc (an enumeration value without a member name);
/// the writer then holds a partial document, which the caller discards.
///
/// Thread safety: one object per document, on one thread.
class ValueWriter {
 public:
  explicit ValueWriter(binxml::Writer& writer) : writer_(writer) {}

  /// Tells the writer that `prefix` is bound to `ns` by what the caller wrote around the values
  /// (an empty prefix: the default namespace). Bindings made this way last until Reset().
  void Bind(std::string_view prefix, std::string_view ns);
  void Reset();

  /// Writes the element `name` in namespace `ns` (bound by Bind, or declared here) holding the
  /// value in `slot`.
  void WriteValue(std::string_view ns, std::string_view name, const TypeDesc& type,
                  const void* slot);

  /// Writes <name xmlns="ns"> with one child element per parameter, in ns, in the given order.
  void WriteParameters(std::string_view ns, std::string_view name,
                       std::span<const ConstParameter> params);

 private:
  struct Binding {
    std::string_view prefix;
    std::string_view ns;
  };
  void WriteAt(std::string_view ns, std::string_view name, const TypeDesc& type, const void* slot,
               bool outermost);
  void WriteRecordContent(const TypeDesc& type, const void* record);
  void StartElement(std::string_view ns, std::string_view name);
  void EndElement();
  std::string_view EnsureBound(std::string_view ns, std::string_view preferred = {});
  const std::string_view* PrefixOf(std::string_view ns) const;
  bool PrefixInUse(std::string_view prefix) const;
  std::string_view FreePrefix(std::string_view ns) const;
  [[noreturn]] void Fail(std::error_code ec, std::string_view detail) const;

  binxml::Writer& writer_;
  std::vector<Binding> bindings_;
  std::vector<std::size_t> marks_;
  std::vector<std::string_view> path_;
};

/// Deep equality of two values of `type`: members, items, entries (in order) and kept unknown
/// members (compared as XML). Doubles compare as values, NaN equal to NaN.
bool Equal(const TypeDesc& type, const void* a, const void* b);

/// Whether two elements hold the same infoset: names, namespaces, declarations, attributes and
/// content in order, numbers compared by value (a writer may pick another record for the same
/// number, 2.0 as an integer) and other texts by their characters.
bool SameInfoset(const binxml::Element& a, const binxml::Element& b);

/// Makes a captured element independent of the document it came from: declares on it every
/// namespace prefix that it or its descendants use without declaring.
void MakeSelfContained(binxml::Element& element);

}  // namespace tessel::transport::serialization
