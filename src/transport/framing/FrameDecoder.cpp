#include "transport/framing/FrameDecoder.hpp"

#include <algorithm>

#include "transport/Error.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::framing {

std::string_view RecordTypeName(RecordType type) noexcept {
  switch (type) {
    case RecordType::Version:
      return "Version";
    case RecordType::Mode:
      return "Mode";
    case RecordType::Via:
      return "Via";
    case RecordType::KnownEncoding:
      return "Known Encoding";
    case RecordType::ExtensibleEncoding:
      return "Extensible Encoding";
    case RecordType::UnsizedEnvelope:
      return "Unsized Envelope";
    case RecordType::SizedEnvelope:
      return "Sized Envelope";
    case RecordType::End:
      return "End";
    case RecordType::Fault:
      return "Fault";
    case RecordType::UpgradeRequest:
      return "Upgrade Request";
    case RecordType::UpgradeResponse:
      return "Upgrade Response";
    case RecordType::PreambleAck:
      return "Preamble Ack";
    case RecordType::PreambleEnd:
      return "Preamble End";
    case RecordType::Octets:
      return "Message Octets";
  }
  return "Unknown";
}

std::string_view ModeName(Mode mode) noexcept {
  switch (mode) {
    case Mode::SingletonUnsized:
      return "singleton-unsized";
    case Mode::Duplex:
      return "duplex";
    case Mode::Simplex:
      return "simplex";
    case Mode::SingletonSized:
      return "singleton-sized";
  }
  return "unknown";
}

std::string_view KnownEncodingName(std::uint8_t encoding) noexcept {
  switch (encoding) {
    case 0x00:
      return "SOAP 1.1 UTF-8";
    case 0x01:
      return "SOAP 1.1 UTF-16";
    case 0x02:
      return "SOAP 1.1 Unicode little-endian";
    case 0x03:
      return "SOAP 1.2 UTF-8";
    case 0x04:
      return "SOAP 1.2 UTF-16";
    case 0x05:
      return "SOAP 1.2 Unicode little-endian";
    case 0x06:
      return "SOAP 1.2 MTOM";
    case 0x07:
      return "SOAP 1.2 binary";
    case 0x08:
      return "SOAP 1.2 binary with in-band dictionary";
    default:
      return "unknown";
  }
}

// With an unknown side the first record decides: a version record means the initiator, and the
// other records allowed in Start mean the receiver.
FrameDecoder::State FrameDecoder::StartState(StreamSide side) noexcept {
  switch (side) {
    case StreamSide::Initiator:
      return State::InitiatorVersion;
    case StreamSide::Receiver:
      return State::ReceiverStart;
    default:
      return State::Start;
  }
}

// Start and Upgraded need care: in the first the side is still open, and in the second only
// resume_ remembers it.
StreamSide FrameDecoder::Side() const noexcept {
  switch (state_) {
    case State::Start:
      return StreamSide::Unknown;
    case State::ReceiverStart:
    case State::ReceiverEnvelopes:
      return StreamSide::Receiver;
    case State::Upgraded:
      return resume_ == State::ReceiverStart ? StreamSide::Receiver : StreamSide::Initiator;
    default:
      return StreamSide::Initiator;
  }
}

void FrameDecoder::ResumeAfterUpgrade() noexcept {
  if (state_ == State::Upgraded)
    state_ = resume_;
}

bool FrameDecoder::Allowed(RecordType t) const noexcept {
  switch (state_) {
    case State::Start:
      return t == RecordType::Version || t == RecordType::UpgradeResponse ||
             t == RecordType::PreambleAck || t == RecordType::Fault;
    case State::InitiatorVersion:
      return t == RecordType::Version;
    case State::InitiatorMode:
      return t == RecordType::Mode;
    case State::InitiatorVia:
      return t == RecordType::Via;
    case State::InitiatorEncoding:
      return t == RecordType::KnownEncoding || t == RecordType::ExtensibleEncoding;
    case State::InitiatorPreambleTail:
      return t == RecordType::UpgradeRequest || t == RecordType::PreambleEnd;
    // The mode record read earlier picks the one envelope form allowed here, while an end record
    // is accepted in either case.
    case State::InitiatorEnvelopes:
      if (t == RecordType::End)
        return true;
      if (mode_ == Mode::SingletonUnsized)
        return t == RecordType::UnsizedEnvelope;
      return t == RecordType::SizedEnvelope;
    case State::InitiatorOctets:
      return false;
    case State::ReceiverStart:
      return t == RecordType::UpgradeResponse || t == RecordType::PreambleAck ||
             t == RecordType::Fault;
    case State::ReceiverEnvelopes:
      return t == RecordType::SizedEnvelope || t == RecordType::UnsizedEnvelope ||
             t == RecordType::End || t == RecordType::Fault;
    case State::Upgraded:
      return false;
  }
  return false;
}

// Called from Complete, when the record in record_ is whole and valid. Allowed has already vetted
// the type against the old state, so no transition is checked again here.
void FrameDecoder::Advance() {
  const RecordType t = record_.type;
  switch (t) {
    case RecordType::Version:
      state_ = State::InitiatorMode;
      break;
    case RecordType::Mode:
      mode_ = record_.mode;
      state_ = State::InitiatorVia;
      break;
    case RecordType::Via:
      state_ = State::InitiatorEncoding;
      break;
    case RecordType::KnownEncoding:
    case RecordType::ExtensibleEncoding:
      // In singleton-sized mode no preamble end follows the encoding; the rest of the stream is
      // raw message octets.
      state_ =
          mode_ == Mode::SingletonSized ? State::InitiatorOctets : State::InitiatorPreambleTail;
      break;
    case RecordType::UpgradeRequest:
      // The bytes after this record belong to the upgrade protocol, so decoding pauses and resume_
      // keeps the state to return to.
      resume_ = State::InitiatorPreambleTail;
      state_ = State::Upgraded;
      break;
    case RecordType::UpgradeResponse:
      resume_ = State::ReceiverStart;
      state_ = State::Upgraded;
      break;
    case RecordType::PreambleEnd:
      state_ = State::InitiatorEnvelopes;
      break;
    case RecordType::PreambleAck:
      state_ = State::ReceiverEnvelopes;
      break;
    case RecordType::End:
      // A pooled connection may carry another session after the end record.
      state_ = state_ == State::InitiatorEnvelopes ? State::InitiatorVersion : State::ReceiverStart;
      break;
    case RecordType::Fault:
      state_ = State::ReceiverStart;
      break;
    case RecordType::SizedEnvelope:
    case RecordType::UnsizedEnvelope:
    case RecordType::Octets:
      break;
  }
}

std::size_t FrameDecoder::LimitFor(RecordType type) const noexcept {
  switch (type) {
    case RecordType::Via:
      return limits_.MaxViaSize;
    case RecordType::ExtensibleEncoding:
      return limits_.MaxContentTypeSize;
    case RecordType::Fault:
      return limits_.MaxFaultSize;
    case RecordType::UpgradeRequest:
      return limits_.MaxUpgradeProtocolSize;
    default:
      return limits_.MaxEnvelopeSize;
  }
}

// Storing the error makes it final: every later Put returns it and consumes nothing.
std::size_t FrameDecoder::Fail(std::size_t used, std::error_code& ec, std::error_code e) {
  offset_ += used;
  error_ = e;
  ec = e;
  return used;
}

std::size_t FrameDecoder::Complete(std::size_t used, std::error_code& ec) {
  offset_ += used;
  const RecordType t = record_.type;
  if (t == RecordType::Via || t == RecordType::ExtensibleEncoding || t == RecordType::Fault ||
      t == RecordType::UpgradeRequest) {
    // The text is a view of the same bytes as the payload, not a copy, and lives no longer than
    // they do.
    record_.text = std::string_view(reinterpret_cast<const char*>(record_.payload.data()),
                                    record_.payload.size());
    record_.payload = {};
    std::size_t units = 0;
    // offset_ already includes this record, so Fail gets 0 and does not count it twice.
    if (!binxml::ValidateUtf8(record_.text, units))
      return Fail(0, ec, WireErrc::InvalidUtf8);
  }
  Advance();
  phase_ = Phase::Type;
  ec.clear();
  return used;
}

// Hands out at most one record per call. A cleared ec means record_ is complete and the return
// value says how many bytes it took, so the caller passes the rest again; NeedMore means all input
// was used and the partial record is kept in the decoder. The payload may point into in or into
// body_, so it must be used before the next Put and before the caller's buffer changes.
std::size_t FrameDecoder::Put(std::span<const std::byte> in, std::error_code& ec) {
  if (error_) {
    ec = error_;
    return 0;
  }
  if (state_ == State::Upgraded) {
    ec = WireErrc::StreamUpgraded;
    return 0;
  }
  if (phase_ == Phase::Type) {  // the previous record has been handed out
    body_.clear();
    record_ = FrameRecord{};
  }
  // Octets have no type byte or size, so each non-empty input becomes one record as it stands, and
  // state_ stays where it is.
  if (state_ == State::InitiatorOctets) {
    if (in.empty()) {
      ec = WireErrc::NeedMore;
      return 0;
    }
    record_.type = RecordType::Octets;
    record_.offset = offset_;
    record_.payload = in;
    offset_ += in.size();
    ec.clear();
    return in.size();
  }

  std::size_t used = 0;
  while (used < in.size()) {
    switch (phase_) {
      case Phase::Type: {
        const auto byte = static_cast<std::uint8_t>(in[used]);
        record_.offset = offset_ + used;
        ++used;
        if (byte > 0x0C)
          return Fail(used, ec, WireErrc::UnknownRecord);
        record_.type = static_cast<RecordType>(byte);
        if (!Allowed(record_.type))
          return Fail(used, ec, WireErrc::InvalidRecordSequence);
        switch (record_.type) {
          case RecordType::Version:
            fixedNeed_ = 2;
            fixedHave_ = 0;
            phase_ = Phase::Fixed;
            break;
          case RecordType::Mode:
          case RecordType::KnownEncoding:
            fixedNeed_ = 1;
            fixedHave_ = 0;
            phase_ = Phase::Fixed;
            break;
          case RecordType::UnsizedEnvelope:
            sizeValue_ = 0;
            sizeBytes_ = 0;
            bodyHave_ = 0;
            phase_ = Phase::ChunkSize;
            break;
          case RecordType::Via:
          case RecordType::ExtensibleEncoding:
          case RecordType::SizedEnvelope:
          case RecordType::Fault:
          case RecordType::UpgradeRequest:
            sizeValue_ = 0;
            sizeBytes_ = 0;
            phase_ = Phase::Size;
            break;
          default:
            return Complete(used, ec);  // records without data
        }
        break;
      }
      case Phase::Fixed: {
        // A version's two bytes may arrive in separate calls; fixedHave_ carries the count across.
        fixed_[fixedHave_++] = static_cast<std::uint8_t>(in[used++]);
        if (fixedHave_ < fixedNeed_)
          break;
        switch (record_.type) {
          case RecordType::Version:
            record_.majorVersion = fixed_[0];
            record_.minorVersion = fixed_[1];
            // Minor versions may only add values to existing records; another major version is
            // another protocol.
            if (fixed_[0] != 1)
              return Fail(used, ec, WireErrc::InvalidRecord);
            break;
          case RecordType::Mode:
            if (fixed_[0] < 1 || fixed_[0] > 4)
              return Fail(used, ec, WireErrc::InvalidRecord);
            record_.mode = static_cast<Mode>(fixed_[0]);
            break;
          default:
            if (fixed_[0] > 0x08)
              return Fail(used, ec, WireErrc::InvalidRecord);
            record_.encoding = fixed_[0];
        }
        return Complete(used, ec);
      }
      case Phase::Size:
      case Phase::ChunkSize: {
        const auto byte = static_cast<std::uint32_t>(in[used]);
        // A zero byte ends the envelope only as the first byte of a size and after at least one
        // chunk. An envelope whose first chunk is zero falls through to the zero-size check and
        // fails.
        if (phase_ == Phase::ChunkSize && sizeBytes_ == 0 && byte == 0 && bodyHave_ > 0) {
          ++used;  // the terminator of an unsized envelope
          record_.payload = body_;
          return Complete(used, ec);
        }
        ++used;
        // The last byte a size may have can add only three bits and no continuation flag; this
        // bounds the length of a size and keeps the value within 31 bits.
        if (sizeBytes_ == kMultiByteInt31MaxBytes - 1 && byte > 0x07) {
          return Fail(used, ec, WireErrc::LyingLength);
        }
        // Each byte adds seven bits, lowest first: 0xAC 0x02 gives 44, then 44 + (2 << 7) = 300.
        sizeValue_ |= (byte & 0x7F) << (7 * sizeBytes_);
        ++sizeBytes_;
        if ((byte & 0x80) != 0)
          break;
        if (sizeValue_ == 0)
          return Fail(used, ec, WireErrc::InvalidRecord);
        // The limit is tested before any of the announced bytes are stored. For chunks it covers
        // the running total: 100 bytes held and a chunk of 50 are tested as 150, which also
        // becomes bodyNeed_.
        const std::size_t limit = LimitFor(record_.type);
        const std::size_t total =
            phase_ == Phase::ChunkSize ? bodyHave_ + sizeValue_ : std::size_t{sizeValue_};
        if (total > limit)
          return Fail(used, ec, WireErrc::EnvelopeTooLarge);
        if (phase_ == Phase::Size) {
          bodyHave_ = 0;
          bodyInPlace_ = false;
        }
        bodyNeed_ = total;
        phase_ = Phase::Body;
        break;
      }
      case Phase::Body: {
        const std::size_t take = std::min(bodyNeed_ - bodyHave_, in.size() - used);
        const bool chunked = record_.type == RecordType::UnsizedEnvelope;
        // A payload that lies whole in the input is handed out as a view. Chunks are always
        // copied, because their pieces must be joined without the sizes between them.
        if (!chunked && bodyHave_ == 0 && take == bodyNeed_) {
          record_.payload = in.subspan(used, take);  // all here: no copy
          used += take;
          bodyHave_ = take;
          return Complete(used, ec);
        }
        // With 10 bytes needed and 4 present, 4 are copied now and 6 on a later call.
        body_.insert(body_.end(), in.begin() + static_cast<std::ptrdiff_t>(used),
                     in.begin() + static_cast<std::ptrdiff_t>(used + take));
        used += take;
        bodyHave_ += take;
        if (bodyHave_ < bodyNeed_)
          break;
        // A full chunk is not a full envelope; the next byte starts another size or is the
        // terminator.
        if (chunked) {
          sizeValue_ = 0;
          sizeBytes_ = 0;
          phase_ = Phase::ChunkSize;
          break;
        }
        record_.payload = body_;
        return Complete(used, ec);
      }
    }
  }
  offset_ += used;
  ec = WireErrc::NeedMore;
  return used;
}

// Writes the records in the order Allowed demands of an initiator: version, mode, via, known
// encoding, preamble end. All checks come before the first insert, so out is unchanged on error.
std::error_code AppendPreamble(std::vector<std::byte>& out, std::string_view via, Mode mode,
                               std::uint8_t encoding) {
  std::size_t units = 0;
  if (via.empty() || via.size() > kMultiByteInt31Max || !binxml::ValidateUtf8(via, units) ||
      encoding > 0x08) {
    return WireErrc::InvalidArgument;
  }
  const std::byte head[] = {std::byte{0x00},
                            std::byte{0x01},
                            std::byte{0x00},
                            std::byte{0x01},
                            static_cast<std::byte>(mode),
                            std::byte{0x02}};
  out.insert(out.end(), std::begin(head), std::end(head));
  AppendMultiByteInt31(out, static_cast<std::uint32_t>(via.size()));
  const auto* p = reinterpret_cast<const std::byte*>(via.data());
  out.insert(out.end(), p, p + via.size());
  out.push_back(std::byte{0x03});
  out.push_back(static_cast<std::byte>(encoding));
  out.push_back(std::byte{0x0C});
  return {};
}

std::error_code WrapSizedEnvelope(std::vector<std::byte>& payload) {
  if (payload.empty() || payload.size() > kMultiByteInt31Max)
    return WireErrc::InvalidArgument;
  std::byte head[1 + kMultiByteInt31MaxBytes];
  head[0] = std::byte{0x06};
  const std::size_t n =
      1 + EncodeMultiByteInt31(static_cast<std::uint32_t>(payload.size()), head + 1);
  payload.insert(payload.begin(), head, head + n);
  return {};
}

std::error_code AppendSizedEnvelope(std::vector<std::byte>& out,
                                    std::span<const std::byte> payload) {
  if (payload.empty() || payload.size() > kMultiByteInt31Max)
    return WireErrc::InvalidArgument;
  out.push_back(std::byte{0x06});
  AppendMultiByteInt31(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

void AppendEnd(std::vector<std::byte>& out) {
  out.push_back(std::byte{0x07});
}

}  // namespace tessel::transport::framing
