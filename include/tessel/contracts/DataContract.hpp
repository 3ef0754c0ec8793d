#pragma once
// What every data contract of the two services has in common: the change
// notification, the store for members a receiver does not know, the ordered
// map of the wire format, the enumeration tables and the macros that declare
// a record's members once.
//
// Representation of values in records:
//   strings              std::optional<std::string>, absent = std::nullopt; compared by value
//   numbers, bools, enums by value (for doubles, NaN equals NaN)
//   records, lists, maps std::shared_ptr (null = absent); compared by identity
//
// Records are plain objects, not copyable (use CloneData). Members that hold
// a number, a bool or an enumeration are read and written as whole values
// (relaxed atomics), so one thread may read such a member while another sets
// it, as when the library updates a cached record in place; everything else
// (strings, records, lists, maps, PropertyChanged subscriptions made while
// others set members) needs the caller's own synchronization.

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessel/events/Event.hpp"

namespace Korvax::Tessel::APIClient {

using OptionalString = std::optional<std::string>;

// Wire namespaces of the contracts.
inline constexpr std::string_view kServiceNamespace = "http://tempuri.org/";
inline constexpr std::string_view kModelNamespace =
    "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.Model";
inline constexpr std::string_view kEnumerationNamespace =
    "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.Model.Enumeration";
inline constexpr std::string_view kFaultNamespace =
    "http://schemas.datacontract.org/2004/07/Korvax.Tessel.APIServer.ExceptionFaults";
inline constexpr std::string_view kSystemNamespace =
    "http://schemas.datacontract.org/2004/07/System";

// A map that keeps its keys unique and yields them in insertion order, as the
// platform's dictionary does. Lookup is linear: the maps of this API are small.
template <class K, class V>
class Dictionary {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  Dictionary() = default;
  Dictionary(std::initializer_list<value_type> items) {
    for (const auto& item : items)
      Set(item.first, item.second);
  }

  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() noexcept { items_.clear(); }

  [[nodiscard]] V* Find(const K& key) noexcept {
    for (auto& item : items_)
      if (item.first == key)
        return &item.second;
    return nullptr;
  }
  [[nodiscard]] const V* Find(const K& key) const noexcept {
    for (const auto& item : items_)
      if (item.first == key)
        return &item.second;
    return nullptr;
  }
  [[nodiscard]] bool Contains(const K& key) const noexcept { return Find(key) != nullptr; }

  // Adds a new key; returns false and changes nothing when the key exists.
  bool Add(K key, V value) {
    if (Contains(key))
      return false;
    Append(std::move(key), std::move(value));
    return true;
  }
  // Adds the key or replaces its value, keeping its place.
  void Set(K key, V value) {
    if (V* existing = Find(key)) {
      *existing = std::move(value);
    } else {
      Append(std::move(key), std::move(value));
    }
  }
  V& operator[](const K& key) {
    if (V* existing = Find(key))
      return *existing;
    Append(key, V{});
    return items_.back().second;
  }
  bool Remove(const K& key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  // The first entry makes room for a few, so that a small map grows by one allocation.
  void Append(K key, V value) {
    if (items_.capacity() == 0)
      items_.reserve(kFirstCapacity);
    items_.emplace_back(std::move(key), std::move(value));
  }

  static constexpr std::size_t kFirstCapacity = 4;
  std::vector<value_type> items_;
};

template <class T>
using List = std::vector<T>;

// Members of a received record that this version does not know. The
// serializer fills it with what it kept; a fresh record holds none.
class ExtensionDataObject {
 public:
  ExtensionDataObject() = default;
  ExtensionDataObject(const ExtensionDataObject&) = delete;
  ExtensionDataObject& operator=(const ExtensionDataObject&) = delete;
  virtual ~ExtensionDataObject() = default;
};

class PropertyChangedEventArgs : public Events::EventArgs {
 public:
  explicit PropertyChangedEventArgs(std::string propertyName)
      : propertyName_(std::move(propertyName)) {}
  [[nodiscard]] const std::string& PropertyName() const noexcept { return propertyName_; }

 private:
  std::string propertyName_;
};

namespace detail {
// Members whose values are read and written as whole values: numbers, bools
// and enumerations (all lock-free on the platforms the library builds for).
template <class T>
constexpr bool AtomicMember() {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return std::atomic_ref<T>::is_always_lock_free;
  else
    return false;
}
template <class T>
inline constexpr bool kAtomicMember = AtomicMember<T>();

template <class T>
T LoadMember(const T& field) noexcept {
  if constexpr (kAtomicMember<T>) {
    // The field is never a const object: records are made and written by the
    // library; the cast only lets atomic_ref take it.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
  } else {
    return field;
  }
}

template <class T>
bool SameMemberValue(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else if constexpr (requires {
                         a.get();
                         typename T::element_type;
                       }) {
    return a.get() == b.get();  // records, lists, maps: identity
  } else {
    return a == b;
  }
}
}  // namespace detail

// Base of every record: change notification and extension data.
class DataContract {
 public:
  DataContract() = default;
  DataContract(const DataContract&) = delete;
  DataContract& operator=(const DataContract&) = delete;
  virtual ~DataContract() = default;

  // Raised by a member's setter when the stored value changed; the sender is
  // the record, the argument names the member.
  Events::Event<DataContract, PropertyChangedEventArgs> PropertyChanged;

  [[nodiscard]] const std::shared_ptr<ExtensionDataObject>& ExtensionData() const noexcept {
    return extensionData_;
  }
  // Stores without notification.
  void SetExtensionData(std::shared_ptr<ExtensionDataObject> data) noexcept {
    extensionData_ = std::move(data);
  }

 protected:
  // The argument object (and its string) is made only when there is a subscriber.
  void RaisePropertyChanged(std::string_view propertyName) {
    PropertyChanged.RaiseWith(*this, [&] {
      return std::make_shared<const PropertyChangedEventArgs>(std::string(propertyName));
    });
  }

  template <class T>
  void AssignMember(T& field, T value, std::string_view name) {
    if constexpr (detail::kAtomicMember<T>) {
      std::atomic_ref<T> stored(field);
      if (detail::SameMemberValue(stored.load(std::memory_order_relaxed), value))
        return;
      stored.store(value, std::memory_order_relaxed);
    } else {
      if (detail::SameMemberValue(field, value))
        return;
      field = std::move(value);
    }
    RaisePropertyChanged(name);
  }

 private:
  std::shared_ptr<ExtensionDataObject> extensionData_;
};

// A data member: read X(), write SetX(value), which notifies on change.
#define TESSEL_DC_DECLARE_MEMBER(Type, Name)               \
 public:                                                   \
  [[nodiscard]] Type Name() const {                        \
    return ::Korvax::Tessel::APIClient::detail::LoadMember(m_##Name); \
  }                                                        \
  void Set##Name(Type value) {                             \
    this->AssignMember(m_##Name, std::move(value), #Name); \
  }                                                        \
                                                           \
 private:                                                  \
  Type m_##Name{};

#define TESSEL_DC_VISIT_MEMBER(Type, Name) \
  visitor(std::string_view{#Name}, std::integral_constant<Type Self::*, &Self::m_##Name>{});

#define TESSEL_DC_VISIT_PROPERTY(Type, Name) \
  visitor(std::string_view{#Name}, &Self::Name, &Self::Set##Name);

// Declares every member of FIELDS (a macro taking a macro F and expanding
// F(Type, Name) once per member, in wire order), and two visitors over them:
//   VisitMembers(v)     v(name, integral_constant<Type Self::*, storage>) per
//                       member in wire order: the serializer's view, which
//                       reads and writes the storage without notification;
//   VisitProperties(v)  v(name, &Self::Name, &Self::SetName) per member in
//                       wire order: for generic code that goes through the
//                       setters (and so notifies), such as copies and tools.
// A class using it declares `using Self = <the class>;`.
#define TESSEL_DC_MEMBERS(FIELDS)                            \
  FIELDS(TESSEL_DC_DECLARE_MEMBER)                           \
                                                             \
 public:                                                     \
  template <class Visitor>                                   \
  static constexpr void VisitMembers(Visitor&& visitor) {    \
    (void)visitor;                                           \
    FIELDS(TESSEL_DC_VISIT_MEMBER)                           \
  }                                                          \
  template <class Visitor>                                   \
  static constexpr void VisitProperties(Visitor&& visitor) { \
    (void)visitor;                                           \
    FIELDS(TESSEL_DC_VISIT_PROPERTY)                         \
  }                                                          \
                                                             \
 private:

#define TESSEL_DC_NO_FIELDS(F)

// Enumerations travel by member name; each has one table of its members.
struct EnumMember {
  std::string_view name;
  std::int32_t value;
};

struct EnumInfo {
  std::string_view contractName;
  std::string_view contractNamespace;
  std::span<const EnumMember> members;
};

#define TESSEL_ENUM_ENUMERATOR(Name, Value) Name = (Value),
#define TESSEL_ENUM_TABLE_ENTRY(Name, Value) {#Name, (Value)},

// Defines `enum class E` from the list TESSEL_ENUM_MEMBERS_E, its member table
// and DescribeEnum(E), found by argument-dependent lookup.
#define TESSEL_DEFINE_ENUM(E)                                                      \
  enum class E : std::int32_t { TESSEL_ENUM_MEMBERS_##E(TESSEL_ENUM_ENUMERATOR) }; \
  inline constexpr ::Korvax::Tessel::APIClient::EnumMember E##_Members[] = {       \
      TESSEL_ENUM_MEMBERS_##E(TESSEL_ENUM_TABLE_ENTRY)};                           \
  constexpr ::Korvax::Tessel::APIClient::EnumInfo DescribeEnum(E) noexcept {       \
    return {#E, ::Korvax::Tessel::APIClient::kEnumerationNamespace, E##_Members};  \
  }

template <class E>
concept DataContractEnum = std::is_enum_v<E> && requires(E e) {
  { DescribeEnum(e) } -> std::same_as<EnumInfo>;
};

// The member name of a value, or nothing when the value names no member.
template <DataContractEnum E>
constexpr std::optional<std::string_view> EnumName(E value) noexcept {
  for (const auto& m : DescribeEnum(E{}).members)
    if (m.value == static_cast<std::int32_t>(value))
      return m.name;
  return std::nullopt;
}

// The value of a member name, or nothing when the enumeration lacks it.
template <DataContractEnum E>
constexpr std::optional<E> EnumFromName(std::string_view name) noexcept {
  for (const auto& m : DescribeEnum(E{}).members)
    if (m.name == name)
      return static_cast<E>(m.value);
  return std::nullopt;
}

// The member name, or the decimal value for a value that names no member.
template <DataContractEnum E>
std::string ToString(E value) {
  if (auto name = EnumName(value))
    return std::string(*name);
  return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace Korvax::Tessel::APIClient
