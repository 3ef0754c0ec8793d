/*
 * Turns DataErrc values into std::error_code: the number is paired with one shared category
 * object, which later maps it back to text.
 */
#include "transport/serialization/Error.hpp"

#include <string>

namespace tessel::transport::serialization {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessel.datacontract"; }
  std::string message(int code) const override {
    // An error_code carries a plain int, so a number outside the enumeration, such as 0, matches
    // no case and gets the text after the switch.
    switch (static_cast<DataErrc>(code)) {
      case DataErrc::UnexpectedElement:
        return "unexpected element";
      case DataErrc::MissingElement:
        return "missing element";
      case DataErrc::InvalidValue:
        return "invalid value";
      case DataErrc::UnknownEnumName:
        return "unknown enumeration name";
      case DataErrc::UnnamedEnumValue:
        return "enumeration value without a member name";
      case DataErrc::NilNotAllowed:
        return "nil for a value that cannot be absent";
      case DataErrc::DuplicateKey:
        return "duplicate map key";
      case DataErrc::TooManyItems:
        return "too many items in the object graph";
      case DataErrc::TooManyNamespaces:
        return "too many nested namespaces";
    }
    return "unknown data-contract error";
  }
};

}  // namespace

const std::error_category& DataCategory() noexcept {
  // Categories compare by address, so codes are equal only if they share this one instance.
  static const Category category;
  return category;
}

// Argument-dependent lookup finds this when a DataErrc converts implicitly to std::error_code;
// MissingElement, for example, becomes value 2.
std::error_code make_error_code(DataErrc e) noexcept {
  return {static_cast<int>(e), DataCategory()};
}

}  // namespace tessel::transport::serialization
