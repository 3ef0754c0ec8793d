#include "transport/serialization/RecordArena.hpp"

#include <cstdint>
#include <utility>

namespace tessel::transport::serialization {

// The head of a block; the objects' memory follows it, up to kBlockBytes in all. `holds` counts
// the objects made in the block that are not yet destroyed, and one more while an arena fills it;
// `used` is written only by that arena.
struct RecordArena::Block {
  std::atomic<std::size_t> holds{1};
  std::size_t used = 0;

  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kDataOffset = (sizeof(std::atomic<std::size_t>) + sizeof(std::size_t) + kAlign - 1) & ~(kAlign - 1);
  static constexpr std::size_t kCapacity = kBlockBytes - kDataOffset;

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

static_assert(RecordArena::kBlockBytes > 4 * sizeof(std::size_t));

RecordArena::Block* RecordArena::Room(std::size_t bytes) {
  if (current_ != nullptr && current_->Aligned(Block::kAlign) + bytes <= Block::kCapacity)
    return current_;
  static_assert(sizeof(Block) <= Block::kDataOffset);
  Leave();
  current_ = ::new (::operator new(kBlockBytes)) Block();
  return current_;
}

void RecordArena::Leave() noexcept {
  if (current_ != nullptr)
    std::exchange(current_, nullptr)->Release();
}

void* RecordArena::Take(Block* block, std::size_t bytes, std::size_t align) noexcept {
  if (align < Block::kAlign)
    align = Block::kAlign;
  const std::size_t at = block->Aligned(align);
  if (at + bytes > Block::kCapacity)
    return nullptr;
  block->used = at + bytes;
  block->holds.fetch_add(1, std::memory_order_relaxed);
  return block->Data() + at;
}

bool RecordArena::Give(Block* block, void* p) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = reinterpret_cast<std::uintptr_t>(block->Data());
  if (at < begin || at >= begin + Block::kCapacity)
    return false;
  block->Release();
  return true;
}

}  // namespace tessel::transport::serialization
