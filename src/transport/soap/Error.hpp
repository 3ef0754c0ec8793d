// Error codes of the SOAP message layer.
#pragma once

#include <system_error>

namespace tessel::transport::soap {

/// Why a received payload is not a message this layer can read. Errors of the binary XML
/// underneath keep their own codes (WireErrc).
enum class SoapErrc {
  NotAnEnvelope = 1,           ///< the document is not a SOAP envelope
  UnsupportedEnvelopeVersion,  ///< a SOAP 1.1 envelope (the binding speaks SOAP 1.2)
  MissingBody,                 ///< an envelope without s:Body
  MissingFaultDetail,          ///< OpenFaultDetail on a message that has no fault detail
  NotDecoded,                  ///< a message object that holds no decoded message
};

const std::error_category& SoapCategory() noexcept;
std::error_code make_error_code(SoapErrc e) noexcept;

}  // namespace tessel::transport::soap

template <>
struct std::is_error_code_enum<tessel::transport::soap::SoapErrc> : std::true_type {};
