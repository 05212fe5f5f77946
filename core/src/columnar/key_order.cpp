// key_order.cpp: each block of positions compares its keys with their predecessors in the same
// group.
#include "columnar/key_order.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace columnar {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// Whether key y may follow key x in a group sorted by key, missing keys last.
struct FloatInOrder {
  bool operator()(double x, double y) const noexcept {
    return y != y || (x == x && x <= y);
  }
};
struct IntInOrder {
  bool operator()(std::int64_t x, std::int64_t y) const noexcept { return x <= y; }
};
struct IntMissingLastInOrder {  // the smallest int64 stands for a missing key
  bool operator()(std::int64_t x, std::int64_t y) const noexcept {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    return y == kMissing || (x != kMissing && x <= y);
  }
};

template <class T, class InOrder>
bool in_order_with(const Column& keys, std::span<const std::size_t> offsets, InOrder in_order,
                   extractor::FunctionRef<bool()> interrupted) {
  const std::size_t begin = offsets.front();
  const std::size_t end = offsets.back();
  const std::size_t blocks = (end - begin + kBlock - 1) / kBlock;
  std::atomic<bool> fell{false};
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    const std::size_t first = begin + b * kBlock;
    const std::size_t last = std::min(end, first + kBlock);
    // The block's part of each group it meets; a group's first position has no predecessor.
    auto g = static_cast<std::size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), first) - offsets.begin() - 1);
    bool ordered = true;
    for (std::size_t from = first; from < last && ordered; ++g) {
      const std::size_t to = std::min(last, offsets[g + 1]);
      T previous = keys.load<T>(from == offsets[g] ? from : from - 1);
      for (std::size_t i = from; i < to; ++i) {  // plain loads the compiler can schedule
        const T key = keys.load<T>(i);
        ordered &= in_order(previous, key);
        previous = key;
      }
      from = to;
    }
    if (!ordered) fell.store(true, std::memory_order_relaxed);
  }, end - begin, interrupted);
  return !fell.load();
}

}  // namespace

bool keys_in_order(const Column& keys, std::span<const std::size_t> offsets, bool int_min_missing,
                   extractor::FunctionRef<bool()> interrupted) {
  if (keys.type == ElementType::kFloat64) {
    return in_order_with<double>(keys, offsets, FloatInOrder{}, interrupted);
  }
  if (int_min_missing) {
    return in_order_with<std::int64_t>(keys, offsets, IntMissingLastInOrder{}, interrupted);
  }
  return in_order_with<std::int64_t>(keys, offsets, IntInOrder{}, interrupted);
}

}  // namespace columnar
