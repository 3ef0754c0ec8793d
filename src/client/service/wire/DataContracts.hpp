// The records, enumerations, lists and maps of the two services, described for the generic
// data-contract reader and writer: Describe<T>() is the description of a value held in a T.
//
// What a C++ type stands for on the wire:
//   bool, std::uint8_t, std::int32_t, double     boolean, unsignedByte, int, double
//   OptionalString                               string (nullopt: nil)
//   an enumeration (DescribeEnum)                its member name, in the enumeration namespace
//   std::shared_ptr<R>, R a record               the record (null: nil)
//   std::shared_ptr<List<T>>                     ArrayOf<T> (inside records: a list, also for
//                                                std::uint8_t items)
//   std::shared_ptr<Dictionary<K, V>>            ArrayOfKeyValueOf<K><V><digest>
// Operation parameters and results use DescribeParameter<T>(), which differs only for byte
// arrays: there std::shared_ptr<std::vector<std::uint8_t>> is base64 (the IO service's data
// blocks), while inside records the same C++ type is a list of unsignedByte (IOSetting).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessel/contracts/DataContract.hpp"
#include "transport/serialization/RecordArena.hpp"
#include "transport/serialization/TypeDescription.hpp"

namespace tessel::service::wire {

namespace ser = tessel::transport::serialization;
namespace api = Korvax::Tessel::APIClient;

/// The members of a received record that its type does not know, as the serializer keeps them
/// in DataContract::ExtensionData().
class KeptExtensionData final : public api::ExtensionDataObject {
 public:
  ser::ExtensionMembers members;
};

template <class T>
concept WireRecord = std::derived_from<T, api::DataContract> && requires {
  { T::ContractName } -> std::convertible_to<std::string_view>;
  { T::ContractNamespace } -> std::convertible_to<std::string_view>;
};

template <class T>
struct WireType;  // a description maker per C++ type, below

template <class T>
const ser::TypeDesc& Describe() {
  static const ser::TypeDesc type = WireType<T>::Make();
  return type;
}

template <class T>
const ser::TypeDesc& DescribeParameter() {
  if constexpr (std::is_same_v<T, std::shared_ptr<std::vector<std::uint8_t>>>)
    return ser::PrimitiveType(ser::Kind::Bytes);
  else
    return Describe<T>();
}

namespace detail {

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Type = T;
};

template <class R>
std::vector<ser::MemberDesc> Members() {
  std::vector<ser::MemberDesc> members;
  // One record of the type, to measure where each member lies in it (once per type): a member
  // of a record lies at the same place in every record of its type.
  const auto probe = std::make_unique<R>();
  const auto* base = reinterpret_cast<const std::byte*>(probe.get());
  R::VisitMembers([&](std::string_view name, auto storage) {
    using Storage = decltype(storage);
    using M = typename MemberOf<typename Storage::value_type>::Type;
    const auto* at = reinterpret_cast<const std::byte*>(&(probe.get()->*Storage::value));
    members.push_back(ser::MemberDesc{
        name, &Describe<M>(),
        [](void* r) -> void* { return &(static_cast<R*>(r)->*Storage::value); },
        [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Storage::value); },
        at - base});
  });
  return members;
}

template <class E>
constexpr auto EnumEntries() {
  constexpr api::EnumInfo info = DescribeEnum(E{});
  std::array<ser::EnumEntry, info.members.size()> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = ser::EnumEntry{info.members[i].name, info.members[i].value};
  return entries;
}
template <class E>
inline constexpr auto kEnumEntries = EnumEntries<E>();

template <ser::Kind K>
struct PrimitiveWireType {
  static ser::TypeDesc Make() { return ser::PrimitiveType(K); }
};

}  // namespace detail

template <>
struct WireType<bool> : detail::PrimitiveWireType<ser::Kind::Bool> {};
template <>
struct WireType<std::uint8_t> : detail::PrimitiveWireType<ser::Kind::UInt8> {};
template <>
struct WireType<std::int32_t> : detail::PrimitiveWireType<ser::Kind::Int32> {};
template <>
struct WireType<double> : detail::PrimitiveWireType<ser::Kind::Double> {};
template <>
struct WireType<api::OptionalString> : detail::PrimitiveWireType<ser::Kind::String> {};

template <api::DataContractEnum E>
struct WireType<E> {
  static ser::TypeDesc Make() {
    constexpr api::EnumInfo info = DescribeEnum(E{});
    return ser::MakeEnumType(
        info.contractName, info.contractNamespace, detail::kEnumEntries<E>,
        {[](const void* s) { return static_cast<std::int32_t>(*static_cast<const E*>(s)); },
         [](void* s, std::int32_t v) { *static_cast<E*>(s) = static_cast<E>(v); }});
  }
};

template <WireRecord R>
struct WireType<std::shared_ptr<R>> {
  using Slot = std::shared_ptr<R>;
  static ser::TypeDesc Make() {
    ser::RecordOps ops;
    ops.get = [](const void* s) -> const void* { return static_cast<const Slot*>(s)->get(); };
    ops.make = [](void* s) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = std::make_shared<R>();
      return slot.get();
    };
    ops.makeIn = [](void* s, ser::RecordArena& arena) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = arena.Make<R>();
      return slot.get();
    };
    ops.clear = [](void* s) { static_cast<Slot*>(s)->reset(); };
    ops.getExtension = [](const void* r) -> const ser::ExtensionMembers* {
      const auto* kept =
          dynamic_cast<const KeptExtensionData*>(static_cast<const R*>(r)->ExtensionData().get());
      return kept != nullptr ? &kept->members : nullptr;
    };
    ops.setExtension = [](void* r, ser::ExtensionMembers&& members) {
      auto kept = std::make_shared<KeptExtensionData>();
      kept->members = std::move(members);
      static_cast<R*>(r)->SetExtensionData(std::move(kept));
    };
    return ser::MakeRecordType(R::ContractName, R::ContractNamespace, detail::Members<R>(), ops);
  }
};

template <class T>
struct WireType<std::shared_ptr<api::List<T>>> {
  using Slot = std::shared_ptr<api::List<T>>;
  static ser::TypeDesc Make() {
    ser::ListOps ops;
    ops.get = [](const void* s) -> const void* { return static_cast<const Slot*>(s)->get(); };
    ops.make = [](void* s) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = std::make_shared<api::List<T>>();
      return slot.get();
    };
    ops.makeIn = [](void* s, ser::RecordArena& arena) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = arena.Make<api::List<T>>();
      return slot.get();
    };
    ops.clear = [](void* s) { static_cast<Slot*>(s)->reset(); };
    ops.size = [](const void* l) { return static_cast<const api::List<T>*>(l)->size(); };
    ops.item = [](const void* l, std::size_t i) -> const void* {
      return &(*static_cast<const api::List<T>*>(l))[i];
    };
    ops.append = [](void* l) -> void* { return &static_cast<api::List<T>*>(l)->emplace_back(); };
    return ser::MakeListType(Describe<T>(), ops);
  }
};

template <class K, class V>
struct WireType<std::shared_ptr<api::Dictionary<K, V>>> {
  using Map = api::Dictionary<K, V>;
  using Slot = std::shared_ptr<Map>;
  static ser::TypeDesc Make() {
    ser::MapOps ops;
    ops.get = [](const void* s) -> const void* { return static_cast<const Slot*>(s)->get(); };
    ops.make = [](void* s) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = std::make_shared<Map>();
      return slot.get();
    };
    ops.makeIn = [](void* s, ser::RecordArena& arena) -> void* {
      auto& slot = *static_cast<Slot*>(s);
      slot = arena.Make<Map>();
      return slot.get();
    };
    ops.clear = [](void* s) { static_cast<Slot*>(s)->reset(); };
    ops.size = [](const void* m) { return static_cast<const Map*>(m)->size(); };
    ops.key = [](const void* m, std::size_t i) -> const void* {
      return &(static_cast<const Map*>(m)->begin() + static_cast<std::ptrdiff_t>(i))->first;
    };
    ops.value = [](const void* m, std::size_t i) -> const void* {
      return &(static_cast<const Map*>(m)->begin() + static_cast<std::ptrdiff_t>(i))->second;
    };
    ops.add = [](void* m, const ser::EntryFiller& filler) {
      K key{};
      V value{};
      filler.fill(filler.context, &key, &value);
      return static_cast<Map*>(m)->Add(std::move(key), std::move(value));
    };
    return ser::MakeMapType(Describe<K>(), Describe<V>(), ops);
  }
};

/// A value type that the registry below lists: every record, and the maps of the callbacks.
struct RegisteredType {
  std::string_view label;  ///< "APIServiceReference::ScaleSetting", ...
  const ser::TypeDesc* type;
  /// A new slot holding an absent value (a null std::shared_ptr of the type).
  std::shared_ptr<void> (*newSlot)();
};

/// Every record type of both proxy namespaces (fault records included) and the two pushed maps.
std::span<const RegisteredType> RegisteredTypes();

}  // namespace tessel::service::wire
