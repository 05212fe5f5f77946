// sort_aside.cpp: the out-of-order groups found, copied block by block of the side buffer, and
// sorted there by the grouping's stable sort.
#include "columnar/sort_aside.hpp"

#include <algorithm>

#include "columnar/key_order.hpp"

namespace columnar {

std::optional<SortedAside> sort_aside(const Column& values, const Column& keys,
                                      std::span<const std::size_t> offsets, bool int_min_missing,
                                      extractor::FunctionRef<bool()> interrupted) {
  SortedAside aside;
  aside.groups = groups_out_of_order(keys, offsets, int_min_missing, interrupted);
  if (aside.groups.empty()) return std::nullopt;
  const std::size_t moved = aside.groups.size();
  aside.offsets.resize(moved + 1);
  aside.offsets[0] = 0;
  for (std::size_t k = 0; k < moved; ++k) {
    const auto g = static_cast<std::size_t>(aside.groups[k]);
    aside.offsets[k + 1] =
        aside.offsets[k] + static_cast<std::int64_t>(offsets[g + 1] - offsets[g]);
  }
  const auto n = static_cast<std::size_t>(aside.offsets[moved]);
  aside.value_count = n;
  aside.values = HugeBlock<double>(std::max<std::size_t>(n, 1));
  HugeBlock<std::uint64_t> side_keys(std::max<std::size_t>(n, 1));

  // Blocks of the side buffer, so that one long group is copied on all threads: each block finds
  // the group of its first place and copies from there on.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::span<const std::int64_t> side(aside.offsets);
  extractor::pool::run_indexed((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    const std::size_t first = b * kBlock;
    const std::size_t last = std::min(n, first + kBlock);
    auto k = static_cast<std::size_t>(
        std::upper_bound(side.begin(), side.end(), static_cast<std::int64_t>(first)) -
        side.begin() - 1);
    for (std::size_t at = first; at < last; ++k) {
      const auto to = std::min(last, static_cast<std::size_t>(side[k + 1]));
      // Place `at` of the side buffer is row `from + (at - side[k])` of the column.
      const std::size_t from = offsets[static_cast<std::size_t>(aside.groups[k])] -
                               static_cast<std::size_t>(side[k]);
      for (; at < to; ++at) {
        aside.values[at] = values.load<double>(from + at);
        side_keys[at] = keys.load<std::uint64_t>(from + at);
      }
    }
  }, 2 * n, interrupted);
  sort_groups(side_keys.get(), aside.values.get(), side, keys.type == ElementType::kFloat64,
              int_min_missing, interrupted);
  return aside;
}

}  // namespace columnar
