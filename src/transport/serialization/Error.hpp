// Error codes of the data-contract reader and writer.
#pragma once

#include <system_error>

namespace tessel::transport::serialization {

/// Why a value could not be read or written. Errors of the binary XML underneath keep their own
/// codes (WireErrc); these are the ones the data-contract rules add.
enum class DataErrc {
  UnexpectedElement = 1,  ///< an element where the contract allows none, or not the one expected
  MissingElement,         ///< an element the contract requires (a map entry's Key or Value)
  InvalidValue,           ///< text that does not parse as the value's type
  UnknownEnumName,        ///< an enumeration name that names no member
  UnnamedEnumValue,       ///< writing: an enumeration value that names no member
  NilNotAllowed,          ///< nil for a value that cannot be absent
  DuplicateKey,           ///< a map key that occurs twice
  TooManyItems,           ///< more objects than ReadLimits::MaxItemsInObjectGraph
  TooManyNamespaces,      ///< writing: more nested namespaces than there are prefixes
};

const std::error_category& DataCategory() noexcept;
std::error_code make_error_code(DataErrc e) noexcept;

}  // namespace tessel::transport::serialization

template <>
struct std::is_error_code_enum<tessel::transport::serialization::DataErrc> : std::true_type {};
