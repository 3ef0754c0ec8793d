/*
 * Builds the descriptions that the generic reader and writer work from, and derives the stable
 * names of collections from the names of their parts. A list or map description stores pointers to
 * the descriptions it was built from, so those must exist first and stay at the same address while
 * it is in use. MakeMapType adds a namespace digest to the entry name when the key or value type
 * is outside the built-in namespaces. IsAbsent works the other way, from a finished description to
 * the object in a slot.
 */
#include "transport/serialization/TypeDescription.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "transport/serialization/Md5.hpp"

namespace tessel::transport::serialization {
namespace {

TypeDesc Primitive(Kind kind, std::string_view name) {
  TypeDesc t;
  t.kind = kind;
  t.name = name;
  t.ns = kSchemaNamespace;
  return t;
}

}  // namespace

const TypeDesc& PrimitiveType(Kind kind) {
  // Built on the first call and kept until the program ends, so the address of an element can be
  // stored as an item, key or value type. The order must match the indexes in the switch below.
  static const std::array<TypeDesc, 6> types = {
      Primitive(Kind::Bool, "boolean"),  Primitive(Kind::UInt8, "unsignedByte"),
      Primitive(Kind::Int32, "int"),     Primitive(Kind::Double, "double"),
      Primitive(Kind::String, "string"), Primitive(Kind::Bytes, "base64Binary"),
  };
  switch (kind) {
    case Kind::Bool:
      return types[0];
    case Kind::UInt8:
      return types[1];
    case Kind::Int32:
      return types[2];
    case Kind::Double:
      return types[3];
    case Kind::String:
      return types[4];
    case Kind::Bytes:
      return types[5];
    case Kind::Enum:
    case Kind::Record:
    case Kind::List:
    case Kind::Map:
      break;
  }
  throw std::invalid_argument("not a primitive kind");
}

TypeDesc MakeEnumType(std::string_view name, std::string_view ns,
                      std::span<const EnumEntry> members, EnumOps ops) {
  TypeDesc t;
  t.kind = Kind::Enum;
  t.name = name;
  t.ns = ns;
  t.enumMembers = members;
  t.enumOps = ops;
  return t;
}

TypeDesc MakeRecordType(std::string_view name, std::string_view ns, std::vector<MemberDesc> members,
                        RecordOps ops) {
  TypeDesc t;
  t.kind = Kind::Record;
  t.name = name;
  t.ns = ns;
  t.members = std::move(members);
  t.record = ops;
  return t;
}

TypeDesc MakeListType(const TypeDesc& item, ListOps ops) {
  TypeDesc t;
  t.kind = Kind::List;
  // A list of int becomes "ArrayOfint" in kArraysNamespace. A list of that list becomes
  // "ArrayOfArrayOfint" and stays there, because kArraysNamespace is not a built-in namespace and
  // is taken over from the item.
  t.name = "ArrayOf" + item.name;
  t.ns = IsBuiltInNamespace(item.ns) ? std::string(kArraysNamespace) : item.ns;
  // Only the address is kept: a temporary passed as `item` would leave this pointer dangling.
  t.item = &item;
  t.list = ops;
  return t;
}

TypeDesc MakeMapType(const TypeDesc& key, const TypeDesc& value, MapOps ops) {
  TypeDesc t;
  t.kind = Kind::Map;
  t.entryName = "KeyValueOf" + key.name + value.name;
  if (!IsBuiltInNamespace(key.ns) || !IsBuiltInNamespace(value.ns)) {
    // The argument namespaces, each after a space, behind the generic type's parameter count.
    t.entryName += NamespacesDigest(" 2 " + key.ns + " " + value.ns);
  }
  t.name = "ArrayOf" + t.entryName;
  t.ns = kArraysNamespace;
  t.key = &key;
  t.value = &value;
  t.map = ops;
  return t;
}

std::string NamespacesDigest(std::string_view namespaces) {
  const auto digest =
      Md5(std::span(reinterpret_cast<const std::uint8_t*>(namespaces.data()), namespaces.size()));
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Six bytes are eight base64 characters, without padding.
  std::string out;
  for (std::size_t i = 0; i < 6; i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(digest[i]) << 16) |
                            (static_cast<std::uint32_t>(digest[i + 1]) << 8) | digest[i + 2];
    // Takes the 24 bits six at a time, highest first. The bytes FB FF BF give 62, 63, 62, 63,
    // which are written "_P_S_P_S", so the result can be longer than eight characters.
    for (int shift = 18; shift >= 0; shift -= 6) {
      const char c = kAlphabet[(v >> shift) & 0x3F];
      if (c == '/')
        out += "_S";
      else if (c == '+')
        out += "_P";
      else
        out += c;
    }
  }
  return out;
}

bool IsBuiltInNamespace(std::string_view ns) noexcept {
  return ns == kSchemaNamespace || ns == kSerializationNamespace;
}

bool IsAbsent(const TypeDesc& type, const void* slot) {
  // The kind decides what `slot` is cast to, so type and slot must belong together. An empty
  // string or byte vector counts as present.
  switch (type.kind) {
    case Kind::String:
      return !static_cast<const std::optional<std::string>*>(slot)->has_value();
    case Kind::Bytes:
      return *static_cast<const std::shared_ptr<std::vector<std::uint8_t>>*>(slot) == nullptr;
    case Kind::Record:
      return type.record.get(slot) == nullptr;
    case Kind::List:
      return type.list.get(slot) == nullptr;
    case Kind::Map:
      return type.map.get(slot) == nullptr;
    case Kind::Bool:
    case Kind::UInt8:
    case Kind::Int32:
    case Kind::Double:
    case Kind::Enum:
      break;
  }
  return false;
}

}  // namespace tessel::transport::serialization
