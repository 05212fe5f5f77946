// sort_aside.cpp: the groups out of order and those across chunks found, and put into the side
// buffer by the grouping's stable sort (or copied, where there are no keys).
#include "columnar/sort_aside.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "columnar/key_order.hpp"

namespace columnar {
namespace {

// Rows [begin, end) of the chunks, copied one chunk's part after another to `out`.
void copy_rows(const ColumnChunks& values, std::size_t begin, std::size_t end, double* out) {
  for (std::size_t k = chunk_of(values.starts, begin); begin < end; ++k) {
    const std::size_t until = std::min(end, values.starts[k + 1]);
    if (until > begin) {
      std::memcpy(out, values.chunks[k].data + (begin - values.starts[k]) * sizeof(double),
                  (until - begin) * sizeof(double));
      out += until - begin;
      begin = until;
    }
  }
}

}  // namespace

std::optional<SortedAside> sort_aside(const ColumnChunks& values,
                                      const std::optional<ColumnChunks>& keys,
                                      std::span<const std::size_t> offsets, bool int_min_missing,
                                      bool with_keys, extractor::FunctionRef<bool()> interrupted) {
  SortedAside aside;
  HugeVector<std::int64_t> across;
  series_across_chunks(values.starts, offsets,
                       [&](std::size_t g) { across.push_back(static_cast<std::int64_t>(g)); });
  if (keys) {
    const HugeVector<std::int64_t> fell =
        groups_out_of_order(*keys, offsets, int_min_missing, interrupted);
    std::set_union(fell.begin(), fell.end(), across.begin(), across.end(),
                   std::back_inserter(aside.groups));
  } else {
    aside.groups = std::move(across);
  }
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
  if (keys) {
    if (with_keys) aside.keys = HugeBlock<std::uint64_t>(std::max<std::size_t>(n, 1));
    sort_groups_into(values, *keys, offsets, aside.groups, aside.offsets, aside.values.get(),
                     with_keys ? aside.keys.get() : nullptr, int_min_missing, interrupted);
  } else {  // at most one group a bound between chunks
    for (std::size_t k = 0; k < moved; ++k) {
      const auto g = static_cast<std::size_t>(aside.groups[k]);
      copy_rows(values, offsets[g], offsets[g + 1],
                aside.values.get() + static_cast<std::size_t>(aside.offsets[k]));
    }
  }
  return aside;
}

}  // namespace columnar
