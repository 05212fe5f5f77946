// huge_pages.hpp: asks the kernel to back a large fresh buffer with huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace columnar {

// Where transparent huge pages are given on request, a buffer of many megabytes that is about
// to be written at scattered places costs one fault and one TLB entry per 2 MiB instead of per
// 4 KiB. Only the whole huge pages inside the block are asked for; a refusal changes nothing
// but the speed, so it is ignored. Values are never affected.
inline void ask_huge_pages(void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)block;
  (void)bytes;
#endif
}

// Gives an empty vector `count` copies of `value` in a block asked for huge pages before it is
// first written: a vector of many megabytes then costs a few faults instead of one per 4 KiB
// (which, where the kernel runs under a hypervisor, cost several microseconds each).
template <class T>
void assign_fresh(std::vector<T>& numbers, std::size_t count, const T& value) {
  numbers.reserve(count);
  ask_huge_pages(numbers.data(), count * sizeof(T));
  numbers.assign(count, value);
}

}  // namespace columnar
