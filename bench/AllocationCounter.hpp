#pragma once
// Counts the allocations of the whole program: the benchmark binaries replace the global
// operator new (AllocationCounter.cpp) to report allocations per message.

#include <cstddef>

namespace tessel::bench {

/// Calls of operator new since the program started, on all threads.
std::size_t Allocations() noexcept;

}  // namespace tessel::bench
