#include "transport/soap/Message.hpp"

#include "transport/Error.hpp"

namespace tessel::transport::soap {

class CapturedDictionary {};

IncomingMessage::IncomingMessage() = default;
IncomingMessage::IncomingMessage(IncomingMessage&&) noexcept = default;
IncomingMessage& IncomingMessage::operator=(IncomingMessage&&) noexcept = default;
IncomingMessage::~IncomingMessage() = default;

std::vector<std::byte> EncodeMessage(binxml::WriterSession& /*session*/,
                                     const MessageHeaders& /*headers*/,
                                     const BodyWriter& /*body*/) {
  throw WireError(WireErrc::InvalidArgument, "EncodeMessage is not implemented yet");
}

std::error_code IncomingMessage::Decode(binxml::ReaderSession& /*session*/,
                                        std::vector<std::byte> /*payload*/,
                                        const binxml::ReaderQuotas& /*quotas*/,
                                        IncomingMessage& /*out*/) {
  return make_error_code(WireErrc::MalformedXml);
}

const MessageHeaders& IncomingMessage::Headers() const {
  return headers_;
}
bool IncomingMessage::IsFault() const {
  return isFault_;
}
const SoapFault& IncomingMessage::Fault() const {
  return fault_;
}

std::error_code IncomingMessage::OpenDocument(binxml::Reader& /*reader*/) const {
  return make_error_code(WireErrc::MalformedXml);
}
std::error_code IncomingMessage::OpenBody(binxml::Reader& reader) const {
  return OpenDocument(reader);
}
std::error_code IncomingMessage::OpenFaultDetail(binxml::Reader& reader) const {
  return OpenDocument(reader);
}

}  // namespace tessel::transport::soap
