#include "transport/serialization/RecordArena.hpp"

#include <algorithm>
#include <utility>

namespace tessel::transport::serialization {

RecordArena::Block* RecordArena::NewBlock(std::size_t bytes) {
  static_assert(sizeof(Block) <= kHeadBytes && kHeadBytes % kAlign == 0);
  const std::size_t size = std::max(blockBytes_, kHeadBytes + bytes);
  Leave();
  current_ = ::new (::operator new(size)) Block(size);
  return current_;
}

void RecordArena::Leave() noexcept {
  if (current_ != nullptr)
    std::exchange(current_, nullptr)->Release();
}

void RecordArena::Free(Block* block) noexcept {
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

}  // namespace tessel::transport::serialization
