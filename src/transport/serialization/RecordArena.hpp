// Memory for the many small objects that one read (or one copy) makes: records, lists and maps
// held by std::shared_ptr. Each object is made by std::allocate_shared into a shared block, so
// that the records of a weight push cost one allocation instead of one each.
//
// Every object keeps its own control block and lives exactly as long as its own shared_ptrs, as
// with std::make_shared: dropping a record destroys it (and releases the records it holds) even
// while others of its block live on. Only the memory is shared: a block is released when the last
// object made in it is destroyed and the arena that fills it has moved on or gone (one released
// block of the default size is kept for the next arena, so that reads one after the other do not
// allocate a block each). An object that an application keeps thus keeps its block's memory (a
// few KiB at most) but nothing else alive.
//
// Thread safety: one arena is filled by one thread at a time. The objects made in it may be
// used, kept and destroyed on any thread, also after the arena is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace tessel::transport::serialization {

class RecordArena {
  struct Block;

 public:
  /// Bytes of one block by default: the records of a weight push of two scales fit in one.
  static constexpr std::size_t kBlockBytes = 2048;

  /// The bytes that an object of type T takes in a block, its control block included.
  template <class T>
  static constexpr std::size_t BytesFor() noexcept {
    return (sizeof(T) + kControlAllowance + kAlign - 1) & ~(kAlign - 1);
  }
  /// A block size that holds one object of each of the types (repeat a type for each object).
  template <class... T>
  static constexpr std::size_t BlockFor() noexcept {
    return kHeadBytes + (BytesFor<T>() + ... + 0);
  }

  /// `blockBytes`: the size of each block (head included); an arena that makes a known set of
  /// objects sizes it to fit them, so that a kept object holds no more memory than needed.
  explicit RecordArena(std::size_t blockBytes = kBlockBytes) noexcept : blockBytes_(blockBytes) {}
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;
  ~RecordArena() { Leave(); }

  /// The allocator of the objects of one block: hands out the block's memory and, on
  /// deallocation, gives back the object's hold on the block. Memory that did not fit the block
  /// comes from operator new and goes back to it.
  template <class T>
  class Allocator {
   public:
    using value_type = T;
    explicit Allocator(Block* block) noexcept : block_(block) {}
    template <class U>
    Allocator(const Allocator<U>& other) noexcept : block_(other.block_) {}  // NOLINT

    T* allocate(std::size_t n) {
      static_assert(alignof(T) <= kAlign);
      if (void* p = block_->Take(n * sizeof(T)))
        return static_cast<T*>(p);
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
      if (!block_->Give(p))
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const Allocator<U>& other) const noexcept {
      return block_ == other.block_;
    }

   private:
    template <class U>
    friend class Allocator;
    Block* block_;
  };

  /// A new T made from `args`, in the arena's current block (a new block when it is full). Types
  /// too large for a block are made by std::make_shared.
  template <class T, class... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if constexpr (sizeof(T) + kControlAllowance > kBlockBytes / 4) {
      return std::make_shared<T>(std::forward<Args>(args)...);
    } else {
      return std::allocate_shared<T>(Allocator<T>(Room(BytesFor<T>())),
                                     std::forward<Args>(args)...);
    }
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  // What a shared_ptr control block with this allocator adds to its object, at most (its table
  // pointer, two counts and the allocator). Should one be larger, what does not fit the block
  // comes from operator new.
  static constexpr std::size_t kControlAllowance = 4 * sizeof(void*);
  // The head of a block, before the objects' memory.
  static constexpr std::size_t kHeadBytes = 32;

  // The head of a block; the objects' memory follows it, up to the block size its arena chose.
  // `holds` counts the objects made in the block that are not yet destroyed, and one more while
  // an arena fills it; `used` (a multiple of kAlign) is written only by that arena.
  struct Block {
    explicit Block(std::size_t bytes) noexcept : capacity(bytes - kHeadBytes) {}

    std::atomic<std::size_t> holds{1};
    std::size_t used = 0;
    const std::size_t capacity;

    std::byte* Data() noexcept { return reinterpret_cast<std::byte*>(this) + kHeadBytes; }
    // Memory for an object, or nullptr when the block has not that much free.
    void* Take(std::size_t bytes) noexcept {
      bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
      if (bytes > capacity - used)
        return nullptr;
      void* p = Data() + used;
      used += bytes;
      holds.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
    // Gives back an object's memory: false when `p` is not in this block.
    bool Give(void* p) noexcept {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      const auto begin = reinterpret_cast<std::uintptr_t>(Data());
      if (at < begin || at - begin >= capacity)
        return false;
      Release();
      return true;
    }
    void Release() noexcept {
      if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Free(this);
    }
  };

  // The current block with at least `bytes` free; a new one when it has less.
  Block* Room(std::size_t bytes) {
    if (current_ != nullptr && bytes <= current_->capacity - current_->used)
      return current_;
    return NewBlock(bytes);
  }
  Block* NewBlock(std::size_t bytes);
  // Gives up the arena's hold on its current block.
  void Leave() noexcept;
  static void Free(Block* block) noexcept;

  std::size_t blockBytes_;
  Block* current_ = nullptr;
};

}  // namespace tessel::transport::serialization
