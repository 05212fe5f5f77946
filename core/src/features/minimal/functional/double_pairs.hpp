// double_pairs.hpp: two doubles side by side in one vector register, for loops over a series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

// The vector width of every x86-64 and AArch64 target (GCC and Clang vector extensions), and the
// same bits as integers; a comparison of two Pairs gives all-ones or all-zeros lanes.
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::uint64_t __attribute__((vector_size(16)));

// Elements first and first + 1 of the series.
inline Pair load_pair(common::SeriesView series, std::size_t first) noexcept {
  double values[2];
  series.copy_to(values, first, 2);
  Pair pair;
  std::memcpy(&pair, values, sizeof pair);
  return pair;
}

// True when either lane of a comparison result is set.
inline bool any_lane(PairBits mask) noexcept { return (mask[0] | mask[1]) != 0; }

}  // namespace features::minimal::functional
