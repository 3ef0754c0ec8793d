/*
 * Keeps the session strings of both directions of a connection. On the reading side, Apply parses
 * a table from the front of a payload into append-only segments, then publishes it by raising the
 * count that lookups and snapshots go by. On the writing side, FindOrAdd hands out odd ids at once
 * but keeps new strings pending, AppendPendingTable serialises them, and Commit or Rollback
 * settles them. The table must be appended before Commit, which empties the pending list.
 */
#include "transport/binxml/Session.hpp"

#include <atomic>

#include "transport/Error.hpp"
#include "transport/binxml/Text.hpp"
#include "transport/framing/MultiByteInt31.hpp"

namespace tessel::transport::binxml {

std::uint64_t SessionStrings::NextSerial() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Index 15 gives 15 + 16 = 31, segment 0, offset 15; index 16 gives 32, segment 1, offset 0.
// Growing allocates a further segment and moves no existing string, so views handed out earlier
// stay valid.
std::string& SessionStrings::Slot(std::size_t index) {
  std::size_t offset = 0;
  const std::size_t k = SegmentOf(index, offset);
  if (!segments_[k])
    segments_[k] = std::make_unique<std::string[]>(kFirst << k);
  return segments_[k][offset];
}

std::error_code ReaderSession::Apply(std::span<const std::byte> payload,
                                     std::span<const std::byte>& document) {
  lastAdded_ = 0;
  std::error_code ec;
  std::uint32_t tableSize = 0;
  const std::size_t n = DecodeMultiByteInt31(payload, tableSize, ec);
  if (ec)
    return ec == WireErrc::NeedMore ? make_error_code(WireErrc::Truncated) : ec;
  if (tableSize > payload.size() - n)
    return WireErrc::LyingLength;
  auto table = payload.subspan(n, tableSize);
  // New strings go in past the count and count only once the whole table has read: readers of
  // earlier snapshots never look there, and a table that fails adds nothing.
  std::size_t count = count_;
  std::size_t bytes = bytes_;
  while (!table.empty()) {
    std::uint32_t length = 0;
    const std::size_t m = DecodeMultiByteInt31(table, length, ec);
    if (ec)
      return WireErrc::LyingLength;  // the table's size cuts a string's length
    if (length > table.size() - m)
      return WireErrc::LyingLength;
    const std::string_view s(reinterpret_cast<const char*>(table.data() + m), length);
    std::size_t units = 0;
    if (!ValidateUtf8(s, units))
      return WireErrc::InvalidUtf8;
    // Both limits are tested before the slot is written. The count limit keeps the string's id, 2
    // * count + 1, below kMultiByteInt31Max.
    if (bytes + length + kSessionEntryOverhead > max_ || count >= (kMultiByteInt31Max - 1) / 2)
      return WireErrc::SessionTableLimitExceeded;
    strings_->Slot(count).assign(s);
    ++count;
    bytes += length + kSessionEntryOverhead;
    table = table.subspan(m + length);
  }
  lastAdded_ = count - count_;
  count_ = count;
  bytes_ = bytes;
  document = payload.subspan(n + tableSize);
  return {};
}

void ReaderSession::Clear() {
  // A fresh table, not an emptied one, because snapshots share the old one; it also brings a new
  // serial. With nothing counted, the present table stays.
  if (count_ > 0)
    strings_ = std::make_shared<SessionStrings>();
  count_ = 0;
  bytes_ = 0;
  lastAdded_ = 0;
}

std::optional<std::uint32_t> WriterSession::Find(std::string_view s) const {
  auto it = ids_.find(s);
  if (it == ids_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> WriterSession::FindOrAdd(std::string_view s) {
  if (auto id = Find(s))
    return id;
  // A .NET reader counts each string with its length prefix against the session size.
  const std::size_t cost = s.size() + MultiByteInt31Size(static_cast<std::uint32_t>(s.size()));
  std::size_t units = 0;
  // The nextId_ test leaves room for the step of 2 below.
  if (s.empty() || s.size() > kMultiByteInt31Max || committedBytes_ + pendingBytes_ + cost > max_ ||
      nextId_ > kMultiByteInt31Max - 2 || !ValidateUtf8(s, units)) {
    return std::nullopt;
  }
  const std::uint32_t id = nextId_;
  nextId_ += 2;
  pending_.emplace_back(s);
  pendingBytes_ += cost;
  ids_.emplace(std::string(s), id);
  return id;
}

void WriterSession::AppendPendingTable(std::vector<std::byte>& out) const {
  std::size_t size = 0;
  for (const auto& s : pending_)
    size += MultiByteInt31Size(static_cast<std::uint32_t>(s.size())) + s.size();
  AppendMultiByteInt31(out, static_cast<std::uint32_t>(size));
  for (const auto& s : pending_) {
    AppendMultiByteInt31(out, static_cast<std::uint32_t>(s.size()));
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    out.insert(out.end(), p, p + s.size());
  }
}

void WriterSession::Commit() {
  committedBytes_ += pendingBytes_;
  pendingBytes_ = 0;
  pending_.clear();
}

void WriterSession::Rollback() {
  // Pending strings hold the highest ids without gaps, so stepping back reuses exactly theirs:
  // with 7, 9 and 11 pending, nextId_ goes from 13 to 7.
  for (const auto& s : pending_)
    ids_.erase(s);
  nextId_ -= static_cast<std::uint32_t>(2 * pending_.size());
  pending_.clear();
  pendingBytes_ = 0;
}

}  // namespace tessel::transport::binxml
