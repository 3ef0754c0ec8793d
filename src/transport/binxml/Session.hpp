// The session string tables of MC-NBFSE: strings that one side of a connection announces at the
// start of an envelope and refers to by odd ids (1, 3, 5, ...) for the rest of the connection.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tessel::transport::binxml {

/// Memory a reader session may hold by default: string bytes plus kSessionEntryOverhead per
/// string. The platform's own limit (2048 bytes) is not kept by every writer, so a reader cannot
/// enforce it; this bounds memory instead.
inline constexpr std::size_t kDefaultMaxReaderSessionBytes = 256 * 1024;
/// What a reader session counts for each string on top of its bytes.
inline constexpr std::size_t kSessionEntryOverhead = 32;
/// Bytes a writer session announces at most, each string counted with its length prefix: the
/// platform's default session size, which a .NET peer enforces. Strings past it are written
/// inline.
inline constexpr std::size_t kDefaultMaxWriterSessionBytes = 2048;

/// The strings of one reader session, kept where they are for as long as anything refers to
/// them: a table only ever appends, so a message decoded earlier may go on reading the strings it
/// knew (ids below its count) on another thread while the connection appends more.
class SessionStrings {
 public:
  SessionStrings() : serial_(NextSerial()) {}
  SessionStrings(const SessionStrings&) = delete;
  SessionStrings& operator=(const SessionStrings&) = delete;

  /// A number no other table of this process has had: what a reader met under an id of this
  /// table holds for every later document read with it, and for no other table.
  std::uint64_t Serial() const noexcept { return serial_; }

  /// The string of an odd id among the first `count` strings.
  std::optional<std::string_view> Lookup(std::uint32_t id, std::size_t count) const noexcept {
    if ((id & 1) == 0 || id / 2 >= count)
      return std::nullopt;
    return std::string_view(At(id / 2));
  }

 private:
  friend class ReaderSession;
  friend class Reader;  // reads known ids without the checks of Lookup
  // Segment k holds kFirst << k strings; their addresses never change.
  static constexpr std::size_t kFirst = 16;
  static constexpr std::size_t kSegments = 28;
  static std::size_t SegmentOf(std::size_t index, std::size_t& offset) noexcept {
    const std::size_t j = index + kFirst;
    const auto k = static_cast<std::size_t>(std::bit_width(j) - std::bit_width(kFirst));
    offset = j - (kFirst << k);
    return k;
  }
  const std::string& At(std::size_t index) const noexcept {
    std::size_t offset = 0;
    const std::size_t k = SegmentOf(index, offset);
    return segments_[k][offset];
  }
  /// The slot for string `index`, making its segment when needed.
  std::string& Slot(std::size_t index);
  static std::uint64_t NextSerial() noexcept;

  std::array<std::unique_ptr<std::string[]>, kSegments> segments_;
  std::uint64_t serial_;
};

/// A reader's view of a session: the strings, and how many of them it may see.
struct SessionSnapshot {
  std::shared_ptr<const SessionStrings> strings;
  std::size_t count = 0;
  std::optional<std::string_view> Lookup(std::uint32_t id) const noexcept {
    return strings != nullptr ? strings->Lookup(id, count) : std::nullopt;
  }
};

/// The strings received on one direction of one connection.
///
/// Thread safety: Apply and Clear on one thread at a time; snapshots taken from it may be read on
/// other threads while it goes on applying tables.
class ReaderSession {
 public:
  explicit ReaderSession(std::size_t maxBytes = kDefaultMaxReaderSessionBytes)
      : strings_(std::make_shared<SessionStrings>()), max_(maxBytes) {}

  /// Reads the StringTable at the start of an envelope's payload, adds its strings and points
  /// `document` at the binary XML that follows. On error nothing is added.
  std::error_code Apply(std::span<const std::byte> payload, std::span<const std::byte>& document);

  /// The string of an odd id, or nullopt if no table announced it.
  std::optional<std::string_view> Lookup(std::uint32_t id) const noexcept {
    return strings_->Lookup(id, count_);
  }
  /// The strings as they are now, for reading a document after the session has moved on.
  SessionSnapshot Snapshot() const { return {strings_, count_}; }
  const SessionStrings& Strings() const noexcept { return *strings_; }

  std::size_t Count() const noexcept { return count_; }
  std::size_t MemoryUsed() const noexcept { return bytes_; }
  std::size_t MaxBytes() const noexcept { return max_; }
  void SetMaxBytes(std::size_t maxBytes) noexcept { max_ = maxBytes; }
  /// The strings added by the last Apply (for diagnostics): ids FirstNewId(), +2, ...
  std::size_t LastAddedCount() const noexcept { return lastAdded_; }
  /// Forgets every string; snapshots taken before keep theirs.
  void Clear();

 private:
  std::shared_ptr<SessionStrings> strings_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t max_;
  std::size_t lastAdded_ = 0;
};

/// The strings this side has announced on one direction of a connection. A writer adds strings
/// while it writes an envelope; the envelope then starts with the table of those new strings,
/// and Commit() makes them part of the session once the envelope is sent (Rollback() forgets
/// them if it is not).
class WriterSession {
 public:
  explicit WriterSession(std::size_t maxBytes = kDefaultMaxWriterSessionBytes) : max_(maxBytes) {}

  std::optional<std::uint32_t> Find(std::string_view s) const;
  /// The id of `s`, adding it as a pending string if it is new; nullopt if it does not fit or
  /// is not UTF-8 (so every string of the session is a valid name).
  std::optional<std::uint32_t> FindOrAdd(std::string_view s);
  /// Appends the StringTable of the pending strings (a single 0 byte when there are none).
  void AppendPendingTable(std::vector<std::byte>& out) const;
  void Commit();
  void Rollback();
  std::size_t PendingCount() const noexcept { return pending_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<std::string> pending_;
  std::size_t committedBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  std::uint32_t nextId_ = 1;
  std::size_t max_;
};

}  // namespace tessel::transport::binxml
