// The framing records of MC-NMF: a sans-I/O decoder fed with bytes, and the encoders for what a
// client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessel::transport::framing {

enum class RecordType : std::uint8_t {
  Version = 0x00,
  Mode = 0x01,
  Via = 0x02,
  KnownEncoding = 0x03,
  ExtensibleEncoding = 0x04,
  UnsizedEnvelope = 0x05,
  SizedEnvelope = 0x06,
  End = 0x07,
  Fault = 0x08,
  UpgradeRequest = 0x09,
  UpgradeResponse = 0x0A,
  PreambleAck = 0x0B,
  PreambleEnd = 0x0C,
  /// Not a record: the message bytes of a singleton-sized stream, which run to its end.
  Octets = 0xFF,
};

enum class Mode : std::uint8_t {
  SingletonUnsized = 1,
  Duplex = 2,
  Simplex = 3,
  SingletonSized = 4
};

/// Known encoding 0x08: binary XML with an in-band (session) dictionary, SOAP 1.2.
inline constexpr std::uint8_t kBinarySessionEncoding = 0x08;
/// The fault namespace of MC-NMF; a fault record's text is this plus a fault name.
inline constexpr std::string_view kFaultNamespace =
    "http://schemas.microsoft.com/ws/2006/05/framing/faults/";

std::string_view RecordTypeName(RecordType type) noexcept;
std::string_view ModeName(Mode mode) noexcept;
std::string_view KnownEncodingName(std::uint8_t encoding) noexcept;

/// Size limits of the decoder; a size field over a limit is an error before anything is
/// allocated (WireErrc::EnvelopeTooLarge).
struct FrameLimits {
  /// Payload of one envelope. The platform's default message size; the channel sets the
  /// binding's own (up to 2147483647).
  std::size_t MaxEnvelopeSize = 65536;
  std::size_t MaxViaSize = 2048;
  std::size_t MaxContentTypeSize = 256;
  std::size_t MaxFaultSize = 4096;
  std::size_t MaxUpgradeProtocolSize = 256;
  /// Limits bounded only by the size field (for an inspector reading a file).
  static constexpr FrameLimits Max() {
    constexpr std::size_t m = 0x7FFFFFFF;
    return {m, m, m, m, m};
  }
};

/// One decoded record. `text` and `payload` point into the bytes given to Put() or into the
/// decoder, and stay valid until the next Put().
struct FrameRecord {
  RecordType type = RecordType::End;
  std::uint64_t offset = 0;            ///< where the record starts in the stream
  std::uint8_t majorVersion = 0;       ///< Version
  std::uint8_t minorVersion = 0;       ///< Version
  Mode mode = Mode::Duplex;            ///< Mode
  std::uint8_t encoding = 0;           ///< KnownEncoding
  std::string_view text;               ///< Via, ExtensibleEncoding, Fault, UpgradeRequest
  std::span<const std::byte> payload;  ///< SizedEnvelope, UnsizedEnvelope, Octets
};

/// Which side's bytes a decoder reads.
enum class StreamSide : std::uint8_t {
  Unknown,    ///< decided by the first record
  Initiator,  ///< the client's: preamble, envelopes, end
  Receiver,   ///< the server's: preamble ack (or fault), envelopes, end or fault
};

/// Decodes a stream of framing records, checking them against the framing grammar. Fed with
/// whatever bytes have arrived; never reads a socket.
///
///     std::error_code ec;
///     while (!input.empty()) {
///       input = input.subspan(decoder.Put(input, ec));
///       if (ec == WireErrc::NeedMore) break;  // all consumed: read more bytes
///       if (ec) return ec;                     // the stream is broken
///       Handle(decoder.Record());
///     }
///
/// An envelope's payload is not allocated from its size field: it is referred to in place when
/// it arrives in one piece, and otherwise collected as its bytes arrive.
///
/// After an upgrade request or response the bytes that follow belong to the upgraded protocol;
/// Put() then returns WireErrc::StreamUpgraded until ResumeAfterUpgrade() is called (with the
/// bytes the upgraded protocol yields).
///
/// Thread safety: one decoder belongs to one thread at a time.
class FrameDecoder {
 public:
  explicit FrameDecoder(StreamSide side = StreamSide::Unknown, const FrameLimits& limits = {})
      : limits_(limits), state_(StartState(side)) {}

  /// Consumes bytes up to the end of the next record and returns how many it consumed. `ec` is
  /// clear when a record is complete (see Record()), WireErrc::NeedMore when all of `bytes` was
  /// consumed inside a record, and any other code when the stream is invalid (that code then
  /// stays).
  std::size_t Put(std::span<const std::byte> bytes, std::error_code& ec);

  const FrameRecord& Record() const noexcept { return record_; }
  /// Bytes consumed so far.
  std::uint64_t Offset() const noexcept { return offset_; }
  /// True while a record has begun but not ended (an end of stream here is a truncation).
  bool InsideRecord() const noexcept { return phase_ != Phase::Type; }
  /// The type of the record begun, while InsideRecord().
  RecordType PartialRecordType() const noexcept { return record_.type; }
  StreamSide Side() const noexcept;
  void ResumeAfterUpgrade() noexcept;
  void SetLimits(const FrameLimits& limits) noexcept { limits_ = limits; }
  /// Bytes the decoder holds for a record that arrived in pieces (grows with what arrives).
  std::size_t BufferCapacity() const noexcept { return body_.capacity(); }

 private:
  enum class State : std::uint8_t {
    Start,
    InitiatorVersion,
    InitiatorMode,
    InitiatorVia,
    InitiatorEncoding,
    InitiatorPreambleTail,
    InitiatorEnvelopes,
    InitiatorOctets,
    ReceiverStart,
    ReceiverEnvelopes,
    Upgraded,
  };
  enum class Phase : std::uint8_t { Type, Fixed, Size, Body, ChunkSize };

  static State StartState(StreamSide side) noexcept;
  bool Allowed(RecordType type) const noexcept;
  void Advance();
  std::size_t Complete(std::size_t used, std::error_code& ec);
  std::size_t Fail(std::size_t used, std::error_code& ec, std::error_code e);
  std::size_t LimitFor(RecordType type) const noexcept;

  FrameLimits limits_;
  State state_;
  State resume_ = State::Start;
  Mode mode_ = Mode::Duplex;
  Phase phase_ = Phase::Type;
  FrameRecord record_;
  std::error_code error_;
  std::uint64_t offset_ = 0;

  std::uint8_t fixed_[2] = {};
  std::size_t fixedNeed_ = 0;
  std::size_t fixedHave_ = 0;
  std::uint32_t sizeValue_ = 0;
  std::size_t sizeBytes_ = 0;
  std::size_t bodyNeed_ = 0;
  std::size_t bodyHave_ = 0;
  std::vector<std::byte> body_;
  bool bodyInPlace_ = false;
};

/// The preamble a client sends: version 1.0, the mode, the via, the known encoding, preamble end.
std::error_code AppendPreamble(std::vector<std::byte>& out, std::string_view via,
                               Mode mode = Mode::Duplex,
                               std::uint8_t encoding = kBinarySessionEncoding);
/// A sized envelope record: the header, then the payload.
std::error_code AppendSizedEnvelope(std::vector<std::byte>& out,
                                    std::span<const std::byte> payload);
/// Turns `payload` into its sized envelope record in place: the header goes before it (in the
/// same buffer, so a payload written with room to spare is sent without a copy).
std::error_code WrapSizedEnvelope(std::vector<std::byte>& payload);
void AppendEnd(std::vector<std::byte>& out);

}  // namespace tessel::transport::framing
