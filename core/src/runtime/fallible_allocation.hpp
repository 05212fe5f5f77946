// fallible_allocation.hpp: allocations whose failure the caller gets as an exception to report.
//
// The core's global allocation functions end the process when memory runs out (allocation.cpp),
// as movra promises. The frame companion promises MemoryError instead, so its buffers and
// containers take their memory through these functions, which throw AllocationRefused (a
// std::bad_alloc) where the memory cannot be had or its size does not fit in a size_t. The
// exception unwinds like any other, across the pool to the calling thread and up to the binding's
// boundary, which raises MemoryError for it.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace runtime {

class AllocationRefused : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory allocation refused"; }
};

[[noreturn]] inline void refuse_allocation() { throw AllocationRefused{}; }

// count * size, or AllocationRefused where that overflows a size_t.
inline std::size_t checked_bytes(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) refuse_allocation();
  return count * size;
}

// `bytes` (at least one) from the process's non-throwing allocation functions, released with
// the plain ::operator delete of the same alignment.
inline void* allocate_or_refuse(std::size_t bytes) {
  void* block = ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
  if (block == nullptr) refuse_allocation();
  return block;
}

inline void* allocate_or_refuse(std::size_t bytes, std::align_val_t alignment) {
  void* block = ::operator new(bytes == 0 ? 1 : bytes, alignment, std::nothrow);
  if (block == nullptr) refuse_allocation();
  return block;
}

// An allocator for the companion's standard containers.
template <class T>
struct FallibleAllocator {
  using value_type = T;
  FallibleAllocator() noexcept = default;
  template <class U>
  FallibleAllocator(const FallibleAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t count) {
    return static_cast<T*>(allocate_or_refuse(checked_bytes(count, sizeof(T))));
  }
  void deallocate(T* block, std::size_t /*count*/) noexcept { ::operator delete(block); }
  friend bool operator==(const FallibleAllocator&, const FallibleAllocator&) noexcept {
    return true;
  }
};

template <class T>
using FallibleVector = std::vector<T, FallibleAllocator<T>>;

}  // namespace runtime
