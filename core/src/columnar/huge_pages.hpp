// huge_pages.hpp: large fresh buffers that the kernel backs with huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "runtime/fallible_allocation.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace columnar {

inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
// Blocks from this size on start at a huge page boundary and fill their last huge page, so that
// every page they span can be a huge page (the parts of a block outside whole huge pages take
// 4 KiB pages, which, where the kernel runs under a hypervisor, cost several microseconds a
// fault).
inline constexpr std::size_t kAlignedFromBytes = 2 * kHugePageBytes;

// Where transparent huge pages are given on request, a buffer of many megabytes that is about
// to be written at scattered places costs one fault and one TLB entry per 2 MiB instead of per
// 4 KiB. Only the whole huge pages inside the block are asked for; a refusal changes nothing
// but the speed, so it is ignored. Values are never affected.
inline void ask_huge_pages(void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = kHugePageBytes;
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

// Uninitialised memory for `bytes` (at least one byte), in whole huge pages from
// kAlignedFromBytes on, asked for huge pages; released by release_huge with the same size.
// runtime::AllocationRefused where it cannot be had: every block of the companion comes from
// here, and its calls raise MemoryError for that.
inline void* allocate_huge(std::size_t bytes) {
  if (bytes < kAlignedFromBytes) return runtime::allocate_or_refuse(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - (kHugePageBytes - 1)) {
    runtime::refuse_allocation();
  }
  const std::size_t whole = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  void* block = runtime::allocate_or_refuse(whole, std::align_val_t{kHugePageBytes});
  ask_huge_pages(block, whole);
  return block;
}

inline void release_huge(void* block, std::size_t bytes) noexcept {
  if (bytes < kAlignedFromBytes) {
    ::operator delete(block);
  } else {
    ::operator delete(block, std::align_val_t{kHugePageBytes});
  }
}

// An allocator of such blocks for std::vector. Elements it value-initialises are zeroed as
// usual; `resize` of a vector of doubles or integers therefore writes every element once.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>& /*other*/) noexcept {}  // NOLINT: conversion
  T* allocate(std::size_t count) {
    return static_cast<T*>(allocate_huge(runtime::checked_bytes(count, sizeof(T))));
  }
  void deallocate(T* block, std::size_t count) noexcept { release_huge(block, count * sizeof(T)); }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// An uninitialised array of `count` elements (trivial types) in such a block.
template <class T>
class HugeBlock {
 public:
  HugeBlock() noexcept = default;
  explicit HugeBlock(std::size_t count)
      : data_(static_cast<T*>(allocate_huge(runtime::checked_bytes(count, sizeof(T))))),
        count_(count) {}
  HugeBlock(HugeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  HugeBlock& operator=(HugeBlock&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~HugeBlock() { reset(); }

  T* get() const noexcept { return data_; }
  T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return count_; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  void reset() noexcept {
    if (data_ != nullptr) release_huge(data_, count_ * sizeof(T));
    data_ = nullptr;
    count_ = 0;
  }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace columnar
