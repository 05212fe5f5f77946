// sort_aside.cpp: the out-of-order groups found, and sorted from the column into the side buffer
// by the grouping's stable sort.
#include "columnar/sort_aside.hpp"

#include <algorithm>

#include "columnar/key_order.hpp"

namespace columnar {

std::optional<SortedAside> sort_aside(const Column& values, const Column& keys,
                                      std::span<const std::size_t> offsets, bool int_min_missing,
                                      bool with_keys, extractor::FunctionRef<bool()> interrupted) {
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
  if (with_keys) aside.keys = HugeBlock<std::uint64_t>(std::max<std::size_t>(n, 1));
  sort_groups_into(values, keys, offsets, aside.groups, aside.offsets, aside.values.get(),
                   with_keys ? aside.keys.get() : nullptr, int_min_missing, interrupted);
  return aside;
}

}  // namespace columnar
