// scalable_allocator.hpp: the allocator of the module's containers: oneTBB's scalable allocator.
//
// Results are built on worker threads and released on the calling thread. The C library's
// allocator handles that producer-consumer pattern poorly (every worker allocation takes its slow
// path); oneTBB's keeps per-thread pools that take frees from other threads cheaply. Memory
// exhaustion ends the process with "memory allocation of N bytes failed", as everywhere else.
//
// Sanitizer builds define MOVRA_PLAIN_MALLOC: the blocks then come from malloc, which the
// sanitizers intercept, so that every allocation is checked rather than hidden in oneTBB's pools.
#pragma once

#ifndef MOVRA_PLAIN_MALLOC
#include <oneapi/tbb/scalable_allocator.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <limits>

#include "runtime/internal_failure.hpp"

namespace runtime {

template <class T>
struct ScalableAllocator {
  using value_type = T;

  ScalableAllocator() noexcept = default;
  template <class U>
  ScalableAllocator(const ScalableAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    const std::size_t bytes = n > std::numeric_limits<std::size_t>::max() / sizeof(T)
                                  ? std::numeric_limits<std::size_t>::max()
                                  : n * sizeof(T);
#ifdef MOVRA_PLAIN_MALLOC
    void* p = std::malloc(bytes == 0 ? 1 : bytes);  // malloc(0) may return null
#else
    void* p = scalable_malloc(bytes);
#endif
    if (p == nullptr) abort_on_allocation_failure(bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept {
#ifdef MOVRA_PLAIN_MALLOC
    std::free(p);
#else
    scalable_free(p);
#endif
  }

  friend bool operator==(const ScalableAllocator&, const ScalableAllocator&) noexcept {
    return true;
  }
};

}  // namespace runtime
