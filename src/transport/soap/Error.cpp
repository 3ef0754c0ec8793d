/*
 * Connects SoapErrc to std::error_code: make_error_code pairs the enumerator's number with the
 * category, and the category's message() turns that number back into text.
 */
#include "transport/soap/Error.hpp"

#include <string>

namespace tessel::transport::soap {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessel.soap"; }
  std::string message(int code) const override {
    switch (static_cast<SoapErrc>(code)) {
      case SoapErrc::NotAnEnvelope:
        return "not a SOAP envelope";
      case SoapErrc::UnsupportedEnvelopeVersion:
        return "SOAP 1.1 envelope where SOAP 1.2 is spoken";
      case SoapErrc::MissingBody:
        return "envelope without a body";
      case SoapErrc::MissingFaultDetail:
        return "fault without a detail";
      case SoapErrc::NotDecoded:
        return "no decoded message";
    }
    // An error_code can carry any int, so numbers without an enumerator, such as 0, end here.
    return "unknown SOAP error";
  }
};

}  // namespace

const std::error_category& SoapCategory() noexcept {
  // Categories compare by address, so every code must refer to this one object.
  static const Category category;
  return category;
}

std::error_code make_error_code(SoapErrc e) noexcept {
  return {static_cast<int>(e), SoapCategory()};
}

}  // namespace tessel::transport::soap
