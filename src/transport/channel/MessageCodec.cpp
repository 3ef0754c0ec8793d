#include "transport/channel/MessageCodec.hpp"

#include <utility>

namespace tessel::transport::channel {
namespace {

class SoapCodec final : public MessageCodec {
 public:
  SoapCodec(const binxml::ReaderQuotas& quotas, std::size_t maxReaderSessionBytes)
      : quotas_(quotas), readerSession_(maxReaderSessionBytes) {}

  std::vector<std::byte> Encode(const soap::MessageHeaders& headers,
                                const soap::BodyWriter& body) override {
    return soap::EncodeMessage(writerSession_, headers, body);
  }

  std::error_code Decode(std::vector<std::byte> payload, InboundMessage& out) override {
    out.payloadSize = payload.size();
    if (auto ec = soap::IncomingMessage::Decode(readerSession_, std::move(payload), quotas_,
                                                out.message)) {
      return ec;
    }
    out.isFault = out.message.IsFault();
    return {};
  }

 private:
  binxml::ReaderQuotas quotas_;
  binxml::ReaderSession readerSession_;
  binxml::WriterSession writerSession_;
};

}  // namespace

std::unique_ptr<MessageCodec> MakeSoapCodec(const binxml::ReaderQuotas& quotas,
                                            std::size_t maxReaderSessionBytes) {
  return std::make_unique<SoapCodec>(quotas, maxReaderSessionBytes);
}

}  // namespace tessel::transport::channel
