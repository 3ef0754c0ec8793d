// A writer of binary XML (MC-NBFX), using the MC-NBFS static dictionary and optionally an
// MC-NBFSE writer session for names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/binxml/Session.hpp"
#include "transport/binxml/Text.hpp"

namespace tessel::transport::binxml {

/// Writes one document at a time. Names and namespace URIs found in the static dictionary are
/// written by id; others are added to the session (when there is one and it has room) or
/// written inline. Text is written in the smallest record a WCF reader reads back to the same
/// value, and a text that ends its element uses the WithEndElement form.
///
/// Misuse (an attribute after content, an EndElement without element, invalid UTF-8) does not
/// throw: the first error is kept and Finish() returns it.
///
/// Thread safety: one writer, and its session, belong to one thread at a time.
class Writer {
 public:
  /// `session`: the session of this direction of the connection, or nullptr for documents
  /// without a string table. `namesToSession`: whether new names go into the session.
  explicit Writer(WriterSession* session = nullptr, bool namesToSession = true)
      : session_(session), namesToSession_(namesToSession) {
    buf_.reserve(kInitialCapacity);
  }

  /// Forgets the document written so far (and the session strings it added).
  void Reset();

  void StartElement(std::string_view prefix, std::string_view localName);
  void WriteXmlnsAttribute(std::string_view prefix, std::string_view namespaceUri);
  /// An attribute; the next text call (or WriteTextList) gives its value.
  void StartAttribute(std::string_view prefix, std::string_view localName);
  void EndAttribute();
  void WriteAttribute(std::string_view prefix, std::string_view localName, const TextView& value);
  void WriteAttribute(std::string_view prefix, std::string_view localName, std::string_view value) {
    WriteAttribute(prefix, localName, TextView::String(value));
  }
  void EndElement();

  void WriteText(const TextView& text);
  /// Items separated by spaces (StartListText ... EndListText).
  void WriteTextList(std::span<const TextView> items);
  void WriteString(std::string_view utf8) { WriteText(TextView::String(utf8)); }
  void WriteBool(bool v);
  void WriteInt64(std::int64_t v);
  void WriteInt32(std::int32_t v) { WriteInt64(v); }
  void WriteUInt64(std::uint64_t v);
  void WriteUInt8(std::uint8_t v) { WriteInt64(v); }
  void WriteDouble(double v);
  void WriteFloat(float v);
  void WriteDecimal(const DecimalValue& v);
  void WriteDateTime(const DateTimeValue& v);
  void WriteTimeSpan(std::int64_t ticks);
  void WriteUniqueId(const GuidBytes& v);
  void WriteUuid(const GuidBytes& v);
  void WriteBytes(std::span<const std::byte> bytes);
  /// A string that may be in a dictionary (written by id if it is, else as characters).
  void WriteDictionaryString(std::string_view s);
  void WriteComment(std::string_view text);

  /// Appends the envelope payload to `out`: the string table of the session strings this
  /// document added (only when the writer has a session), then the document. Commits those
  /// strings to the session and resets the writer for the next document. When `out` is empty
  /// and no strings were added, the document's own buffer becomes `out` (no copy).
  std::error_code Finish(std::vector<std::byte>& out);

  /// The document bytes written so far (without the string table).
  std::span<const std::byte> Bytes() const noexcept { return buf_; }
  std::error_code Error() const noexcept { return error_; }

 private:
  enum class State : std::uint8_t { Content, StartTag, Attribute, AttributeValue };
  // Room for a usual message and the few bytes that go before it (string table, frame header),
  // so that it is written without growing its buffer.
  static constexpr std::size_t kInitialCapacity = 1024;

  bool Fail();
  bool BeginText();
  /// The dictionary id of a name or string: from the static dictionary, else from the session
  /// (added to it when new and the writer may). nullopt: written inline. A string found in a
  /// dictionary is valid already; any other is checked, and `valid` is false (nothing added)
  /// when it is not a valid name.
  std::optional<std::uint32_t> NameId(std::string_view s, bool& valid);
  void PutByte(std::uint8_t b) { buf_.push_back(static_cast<std::byte>(b)); }
  void PutString(std::string_view s);
  void PutDictionaryId(std::uint32_t id);
  template <class T>
  void PutLe(T v);
  void PutTextRecord(const TextView& t);
  void PutRecordType(std::uint8_t type);
  void PutInt(std::int64_t v);

  std::vector<std::byte> buf_;
  WriterSession* session_;
  bool namesToSession_;
  State state_ = State::Content;
  std::size_t open_ = 0;
  std::size_t lastText_ = kNone;
  bool listOpen_ = false;
  std::error_code error_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
};

}  // namespace tessel::transport::binxml
