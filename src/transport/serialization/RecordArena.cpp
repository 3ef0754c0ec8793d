#include "transport/serialization/RecordArena.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tessel::transport::serialization {
namespace {

// A freed block of the default size, kept for the next one an arena makes: reads that follow
// one another (a weight push after the other) then fill their blocks without the allocator. One
// at most is kept, by whichever thread freed it; any thread may take it.
std::atomic<void*> spareBlock{nullptr};

}  // namespace

RecordArena::Block* RecordArena::NewBlock(std::size_t bytes) {
  static_assert(sizeof(Block) <= kHeadBytes && kHeadBytes % kAlign == 0);
  const std::size_t size = std::max(blockBytes_, kHeadBytes + bytes);
  Leave();
  void* memory = size == kBlockBytes ? spareBlock.exchange(nullptr, std::memory_order_acquire)
                                     : nullptr;
  if (memory == nullptr)
    memory = ::operator new(size);
  current_ = ::new (memory) Block(size);
  return current_;
}

void RecordArena::Leave() noexcept {
  if (current_ != nullptr)
    std::exchange(current_, nullptr)->Release();
}

void RecordArena::Free(Block* block) noexcept {
  const std::size_t size = kHeadBytes + block->capacity;
  block->~Block();
  void* none = nullptr;
  if (size == kBlockBytes &&
      spareBlock.compare_exchange_strong(none, block, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    return;
  }
  ::operator delete(static_cast<void*>(block));
}

}  // namespace tessel::transport::serialization
