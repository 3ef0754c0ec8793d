#pragma once
// Generic helpers over the data contracts, driven by their property lists:
// non-default sample values of every member type, deep equality, and a check
// that two object graphs share no record, list or map.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessel/contracts/DataContract.hpp"

namespace tessel::test {

namespace kit {
namespace api = ::Korvax::Tessel::APIClient;

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsDictionary : std::false_type {};
template <class K, class V>
struct IsDictionary<api::Dictionary<K, V>> : std::true_type {};

template <class T>
concept Record = requires {
  T::VisitProperties([](auto&&...) {});
};

// The n-th member of an enumeration (wrapping around).
template <api::DataContractEnum E>
E NthMember(std::size_t n) {
  const auto members = DescribeEnum(E{}).members;
  return static_cast<E>(members[n % members.size()].value);
}
}  // namespace kit

template <class T>
T Sample(int seed);

// A record with every member set to a non-default sample.
template <kit::Record R>
std::shared_ptr<R> SampleRecord(int seed) {
  auto record = std::make_shared<R>();
  int n = seed;
  R::VisitProperties([&](std::string_view, auto getter, auto setter) {
    using T = std::decay_t<decltype((std::declval<const R&>().*getter)())>;
    ((*record).*setter)(Sample<T>(++n));
  });
  return record;
}

// A key of a map: distinct for distinct n, also for two-member enumerations.
template <class K>
K SampleKey(int n) {
  if constexpr (std::is_enum_v<K>) {
    return kit::NthMember<K>(static_cast<std::size_t>(n));
  } else {
    return static_cast<K>(n + 1);
  }
}

// A value different from the member type's default (enumerations: a member
// other than the one of value 0; strings, lists, maps and records: present
// and not empty).
template <class T>
T Sample(int seed) {
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    const auto members = DescribeEnum(T{}).members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& m = members[(static_cast<std::size_t>(seed) + i) % members.size()];
      if (m.value != 0)
        return static_cast<T>(m.value);
    }
    return T{};
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(seed % 100 + 1);
  } else if constexpr (std::is_floating_point_v<T>) {
    return seed + 0.25;
  } else if constexpr (std::is_same_v<T, kit::api::OptionalString>) {
    return "text " + std::to_string(seed);
  } else if constexpr (kit::IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    if constexpr (kit::Record<E>) {
      return SampleRecord<E>(seed * 100);
    } else if constexpr (kit::IsVector<E>::value) {
      using Item = typename E::value_type;
      return std::make_shared<E>(E{Sample<Item>(seed), Sample<Item>(seed + 1)});
    } else {
      static_assert(kit::IsDictionary<E>::value);
      auto map = std::make_shared<E>();
      for (int i = 0; i < 2; ++i)
        map->Set(SampleKey<typename E::key_type>(i), Sample<typename E::mapped_type>(seed + i));
      return map;
    }
  } else {
    static_assert(sizeof(T) == 0, "no sample for this member type");
  }
}

// Equal values; records, lists and maps compared by content.
template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (kit::IsSharedPtr<T>::value) {
    return (!a && !b) || (a && b && DeepEqual(*a, *b));
  } else if constexpr (kit::Record<T>) {
    bool equal = true;
    T::VisitProperties([&](std::string_view, auto getter, auto) {
      equal = equal && DeepEqual((a.*getter)(), (b.*getter)());
    });
    return equal;
  } else if constexpr (kit::IsVector<T>::value || kit::IsDictionary<T>::value) {
    if (a.size() != b.size())
      return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
      if (!DeepEqual(*ia, *ib))
        return false;
    return true;
  } else if constexpr (requires { a.first; }) {
    return DeepEqual(a.first, b.first) && DeepEqual(a.second, b.second);
  } else if constexpr (std::is_floating_point_v<T>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else {
    return a == b;
  }
}

// True when no record, list or map reachable from a is also reachable from b
// at the same place.
template <class T>
bool SharesNothing(const T& a, const T& b) {
  if constexpr (kit::IsSharedPtr<T>::value) {
    if (!a || !b)
      return true;
    return a.get() != b.get() && SharesNothing(*a, *b);
  } else if constexpr (kit::Record<T>) {
    bool none = true;
    T::VisitProperties([&](std::string_view, auto getter, auto) {
      none = none && SharesNothing((a.*getter)(), (b.*getter)());
    });
    return none;
  } else if constexpr (kit::IsVector<T>::value || kit::IsDictionary<T>::value) {
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib)
      if (!SharesNothing(*ia, *ib))
        return false;
    return true;
  } else if constexpr (requires { a.second; }) {
    return SharesNothing(a.second, b.second);
  } else {
    return true;
  }
}

// The value of a key that the map must hold (throws when it does not, which
// fails the test).
template <class Map>
const typename Map::mapped_type& At(const Map& map, const typename Map::key_type& key) {
  const auto* value = map.Find(key);
  if (value == nullptr)
    throw std::out_of_range("the map lacks the key");
  return *value;
}
template <class Map>
const typename Map::mapped_type& At(const std::shared_ptr<Map>& map,
                                    const typename Map::key_type& key) {
  if (!map)
    throw std::out_of_range("the map is absent");
  return At(*map, key);
}

// The wire names of a record's members, in the order VisitMembers gives them.
template <kit::Record R>
std::vector<std::string> MemberNames() {
  std::vector<std::string> names;
  R::VisitMembers([&](std::string_view name, auto) { names.emplace_back(name); });
  return names;
}

}  // namespace tessel::test
