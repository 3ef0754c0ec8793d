#include "transport/serialization/RecordArena.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tessel::transport::serialization {

// The head of a block; the objects' memory follows it, up to the block size its arena chose. `holds` counts
// the objects made in the block that are not yet destroyed, and one more while an arena fills it;
// `used` is written only by that arena.
struct RecordArena::Block {
  explicit Block(std::size_t bytes) noexcept : capacity(bytes - kDataOffset) {}

  std::atomic<std::size_t> holds{1};
  std::size_t used = 0;
  const std::size_t capacity;

  static constexpr std::size_t kDataOffset = kHeadBytes;

  std::byte* Data() noexcept { return reinterpret_cast<std::byte*>(this) + kDataOffset; }
  std::size_t Aligned(std::size_t align) const noexcept {
    return (used + align - 1) & ~(align - 1);
  }
  void Release() noexcept {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Block();
      ::operator delete(static_cast<void*>(this));
    }
  }
};

RecordArena::Block* RecordArena::Room(std::size_t bytes) {
  if (current_ != nullptr && current_->Aligned(kAlign) + bytes <= current_->capacity)
    return current_;
  static_assert(sizeof(Block) <= kHeadBytes && kHeadBytes % kAlign == 0);
  const std::size_t size = std::max(blockBytes_, Block::kDataOffset + bytes);
  Leave();
  current_ = ::new (::operator new(size)) Block(size);
  return current_;
}

void RecordArena::Leave() noexcept {
  if (current_ != nullptr)
    std::exchange(current_, nullptr)->Release();
}

void* RecordArena::Take(Block* block, std::size_t bytes, std::size_t align) noexcept {
  if (align < kAlign)
    align = kAlign;
  const std::size_t at = block->Aligned(align);
  if (at + bytes > block->capacity)
    return nullptr;
  block->used = at + bytes;
  block->holds.fetch_add(1, std::memory_order_relaxed);
  return block->Data() + at;
}

bool RecordArena::Give(Block* block, void* p) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = reinterpret_cast<std::uintptr_t>(block->Data());
  if (at < begin || at >= begin + block->capacity)
    return false;
  block->Release();
  return true;
}

}  // namespace tessel::transport::serialization
