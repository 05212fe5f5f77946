// extremes.hpp: maxNum and minNum, and the left-to-right folds over a series built on them.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "features/common/series_view.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace features::minimal::functional {

// The NaN cases, which max_num and min_num share: a signalling NaN operand gives the quiet NaN;
// one quiet NaN gives the other operand; two NaNs give the quiet NaN. Rare, so out of line.
[[gnu::cold, gnu::noinline]] double with_nan_operand(double a, double b) noexcept;

template <class V>
using BitsOf = std::conditional_t<std::is_same_v<V, double>, std::uint64_t, PairBits>;

// Of two non-NaN operands the larger; of equal ones (identical, or zeros of opposite sign) their
// bitwise and, which is +0.0 for the two zeros. Lane by lane for a Pair.
//
// Written as the and of the two one-sided picks, each of which keeps its second operand on a tie:
// the picks agree unless the operands are equal, and then their and is that of the operands. Each
// pick is one vector max instruction on x86-64, so a step is three instructions rather than two
// compares and two blends.
inline constexpr auto larger = []<class V>(V a, V b) noexcept {
  const V keep_b = a > b ? a : b;
  const V keep_a = b > a ? b : a;
  return std::bit_cast<V>(std::bit_cast<BitsOf<V>>(keep_b) & std::bit_cast<BitsOf<V>>(keep_a));
};

// Of two non-NaN operands the smaller; of equal ones their bitwise or, -0.0 for the two zeros.
inline constexpr auto smaller = []<class V>(V a, V b) noexcept {
  const V keep_b = a < b ? a : b;
  const V keep_a = b < a ? b : a;
  return std::bit_cast<V>(std::bit_cast<BitsOf<V>>(keep_b) | std::bit_cast<BitsOf<V>>(keep_a));
};

// Both lanes with their sign bits cleared, as ieee_abs does for one double.
inline Pair pair_abs(Pair x) noexcept {
  return std::bit_cast<Pair>(std::bit_cast<PairBits>(x) & ~kSignBit);
}

// The larger of a and b. A signalling NaN operand gives the quiet NaN; one quiet NaN gives the
// other operand; two NaNs give the quiet NaN; of -0.0 and +0.0, +0.0 is the larger.
inline double max_num(double a, double b) noexcept {
  if (is_nan(a) || is_nan(b)) [[unlikely]]
    return with_nan_operand(a, b);
  return larger(a, b);
}

// The smaller of a and b, with NaNs treated as by max_num; of -0.0 and +0.0, -0.0 is the smaller.
inline double min_num(double a, double b) noexcept {
  if (is_nan(a) || is_nan(b)) [[unlikely]]
    return with_nan_operand(a, b);
  return smaller(a, b);
}

// max_num folded over the elements from -infinity; -infinity when empty or all quiet NaN; after a
// signalling NaN, the largest later element, or NaN if there is none; +0.0 beats -0.0.
double maximum(common::SeriesView series) noexcept;

// min_num folded over the elements from +infinity; +infinity when empty or all quiet NaN; after a
// signalling NaN, the smallest later element, or NaN if there is none; -0.0 beats +0.0.
double minimum(common::SeriesView series) noexcept;

// max_num folded over the elements' magnitudes (sign bit cleared) from -infinity; -infinity when
// empty or all quiet NaN; signalling NaNs as in `maximum`; +0.0 for zeros of either sign.
double absolute_maximum(common::SeriesView series) noexcept;

}  // namespace features::minimal::functional
