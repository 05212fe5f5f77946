// key_order.cpp: each block of positions compares its keys with their predecessors in the same
// group.
#include "columnar/key_order.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace columnar {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// Whether `later` may follow `earlier` in a group sorted by key, missing keys last.
struct InOrder {
  bool floating;
  bool int_min_missing;
  Column keys;
  bool operator()(std::size_t earlier, std::size_t later) const noexcept {
    if (floating) {
      const double x = keys.load<double>(earlier);
      const double y = keys.load<double>(later);
      return std::isnan(y) || (!std::isnan(x) && x <= y);
    }
    const auto x = keys.load<std::int64_t>(earlier);
    const auto y = keys.load<std::int64_t>(later);
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    if (int_min_missing && (x == kMissing || y == kMissing)) return y == kMissing;
    return x <= y;
  }
};

}  // namespace

bool keys_in_order(const Column& keys, std::span<const std::size_t> offsets, bool int_min_missing,
                   extractor::FunctionRef<bool()> interrupted) {
  const std::size_t begin = offsets.front();
  const std::size_t end = offsets.back();
  const std::size_t blocks = (end - begin + kBlock - 1) / kBlock;
  const InOrder in_order{keys.type == ElementType::kFloat64, int_min_missing, keys};
  std::atomic<bool> fell{false};
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    const std::size_t first = begin + b * kBlock;
    const std::size_t last = std::min(end, first + kBlock);
    // The group of the block's first position; the positions at a group's start have no
    // predecessor in it.
    auto g = static_cast<std::size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), first) - offsets.begin() - 1);
    for (std::size_t i = first; i < last; ++i) {
      while (offsets[g + 1] <= i) ++g;
      if (i != offsets[g] && !in_order(i - 1, i)) {
        fell.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }, end - begin, interrupted);
  return !fell.load();
}

}  // namespace columnar
