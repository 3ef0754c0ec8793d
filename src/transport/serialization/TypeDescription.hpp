// Descriptions of data-contract types: what the one generic reader and writer need to know of a
// type to read and write its values, and type-erased access to the C++ objects that hold them.
//
// A description is made once per type (by the code that binds concrete types to it) and lives
// for the rest of the program. Every value is reached through its *slot*, the object that holds
// it, whose C++ type depends on the kind:
//
//   Bool, UInt8, Int32, Double   bool, std::uint8_t, std::int32_t, double
//   String                       std::optional<std::string> (nullopt: absent, written as nil)
//   Bytes                        std::shared_ptr<std::vector<std::uint8_t>> (base64 on the wire)
//   Enum                         any object; read and written through EnumOps as its value
//   Record, List, Map            any object; reached through RecordOps, ListOps, MapOps
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/binxml/Document.hpp"

namespace tessel::transport::serialization {

inline constexpr std::string_view kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kSerializationNamespace =
    "http://schemas.microsoft.com/2003/10/Serialization/";
inline constexpr std::string_view kArraysNamespace =
    "http://schemas.microsoft.com/2003/10/Serialization/Arrays";

enum class Kind : std::uint8_t {
  Bool,
  UInt8,
  Int32,
  Double,
  String,
  Bytes,
  Enum,
  Record,
  List,
  Map
};

struct TypeDesc;
class RecordArena;

/// One member of a record, in wire order.
struct MemberDesc {
  /// `offset` when the member's slot is not reached by offset.
  static constexpr std::ptrdiff_t kNoOffset = -1;

  std::string_view name;  ///< the wire name (the element name, in the record's namespace)
  const TypeDesc* type = nullptr;
  void* (*slot)(void* record) = nullptr;
  const void* (*constSlot)(const void* record) = nullptr;
  /// Where the slot lies in the record, in bytes from the record's address, when it lies there
  /// in every record of the type (then the reader takes it so instead of calling `slot`).
  std::ptrdiff_t offset = kNoOffset;

  void* SlotIn(void* record) const {
    return offset != kNoOffset ? static_cast<void*>(static_cast<std::byte*>(record) + offset)
                               : slot(record);
  }
};

/// A member of a received record that its contract does not know: the element as it came, and
/// the number of known members that preceded it, so it is written back at the same place.
struct ExtensionMember {
  std::size_t position = 0;
  binxml::Element element;
};
using ExtensionMembers = std::vector<ExtensionMember>;

struct EnumEntry {
  std::string_view name;
  std::int32_t value;
};

struct EnumOps {
  std::int32_t (*get)(const void* slot) = nullptr;
  void (*set)(void* slot, std::int32_t value) = nullptr;
};

struct RecordOps {
  const void* (*get)(const void* slot) = nullptr;  ///< the record, or nullptr when absent
  void* (*make)(void* slot) = nullptr;             ///< stores a new record, returns it
  /// As make, with the record made in `arena` (RecordArena.hpp); may be null (then make is used).
  void* (*makeIn)(void* slot, RecordArena& arena) = nullptr;
  void (*clear)(void* slot) = nullptr;             ///< makes the slot absent
  /// The kept extension members of a record (nullptr when it has none); both may be null
  /// for types that keep none.
  const ExtensionMembers* (*getExtension)(const void* record) = nullptr;
  void (*setExtension)(void* record, ExtensionMembers&& members) = nullptr;
};

struct ListOps {
  const void* (*get)(const void* slot) = nullptr;  ///< the list, or nullptr when absent
  void* (*make)(void* slot) = nullptr;             ///< stores a new empty list, returns it
  void* (*makeIn)(void* slot, RecordArena& arena) = nullptr;  ///< as for records
  void (*clear)(void* slot) = nullptr;
  std::size_t (*size)(const void* list) = nullptr;
  const void* (*item)(const void* list, std::size_t index) = nullptr;  ///< the item's slot
  void* (*append)(void* list) = nullptr;  ///< appends a default item, returns its slot
};

/// Fills the key and value slots of a new map entry.
struct EntryFiller {
  void* context;
  void (*fill)(void* context, void* keySlot, void* valueSlot);
};

struct MapOps {
  const void* (*get)(const void* slot) = nullptr;  ///< the map, or nullptr when absent
  void* (*make)(void* slot) = nullptr;             ///< stores a new empty map, returns it
  void* (*makeIn)(void* slot, RecordArena& arena) = nullptr;  ///< as for records
  void (*clear)(void* slot) = nullptr;
  std::size_t (*size)(const void* map) = nullptr;
  const void* (*key)(const void* map, std::size_t index) = nullptr;
  const void* (*value)(const void* map, std::size_t index) = nullptr;
  /// Makes a default key and value, lets `filler` fill them, and adds the entry at the end;
  /// false (and nothing added) when the key is there already.
  bool (*add)(void* map, const EntryFiller& filler) = nullptr;
};

/// A data-contract type. `name` and `ns` are its stable name (the XML Schema name for the
/// primitives, the contract name for records and enumerations, `ArrayOf...` for collections).
struct TypeDesc {
  Kind kind = Kind::Bool;
  std::string name;
  std::string ns;
  // Enum
  std::span<const EnumEntry> enumMembers;
  EnumOps enumOps;
  // Record
  std::vector<MemberDesc> members;
  RecordOps record;
  // List: items named after `item`, in `ns`
  const TypeDesc* item = nullptr;
  ListOps list;
  // Map: entries named `entryName` in kArraysNamespace, each with a Key and a Value
  const TypeDesc* key = nullptr;
  const TypeDesc* value = nullptr;
  std::string entryName;
  MapOps map;
};

/// The description of a primitive kind (Bool, UInt8, Int32, Double, String, Bytes).
const TypeDesc& PrimitiveType(Kind kind);
TypeDesc MakeEnumType(std::string_view name, std::string_view ns,
                      std::span<const EnumEntry> members, EnumOps ops);
TypeDesc MakeRecordType(std::string_view name, std::string_view ns, std::vector<MemberDesc> members,
                        RecordOps ops);
/// A list of `item`: `ArrayOf<item>`, in the item's namespace, or in kArraysNamespace for items
/// of the XML Schema and serialization namespaces.
TypeDesc MakeListType(const TypeDesc& item, ListOps ops);
/// A map: entries `KeyValueOf<key><value><digest>` in kArraysNamespace, the map itself
/// `ArrayOf<entry>`. The digest is the platform's hash of the two types' namespaces, left out
/// when both are built-in namespaces.
TypeDesc MakeMapType(const TypeDesc& key, const TypeDesc& value, MapOps ops);

/// The platform's digest of a generic type's argument namespaces: MD5 of `namespaces` (UTF-8),
/// its first six bytes in base64 without padding, '/' and '+' written as "_S" and "_P".
std::string NamespacesDigest(std::string_view namespaces);
/// The XML Schema and serialization namespaces, whose types need no digest.
bool IsBuiltInNamespace(std::string_view ns) noexcept;

/// Whether the slot holds no value (always false for Bool, UInt8, Int32, Double and Enum).
bool IsAbsent(const TypeDesc& type, const void* slot);

}  // namespace tessel::transport::serialization
