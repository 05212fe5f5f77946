// extremes.cpp: maxNum and minNum, and the folds for maximum, minimum and absolute maximum.
#include "features/minimal/functional/extremes.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace features::minimal::functional {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// What a fold reads of each element: the element itself, or its magnitude (the sign bit cleared).
struct Element {
  template <class V>
  V operator()(V x) const noexcept {
    return x;
  }
};
struct Magnitude {
  double operator()(double x) const noexcept { return ieee_abs(x); }
  Pair operator()(Pair x) const noexcept { return pair_abs(x); }
};

// Folds the read elements with `num` (max_num or min_num) from `start`, with the result of the
// element by element fold in every case.
//
// Over elements that hold no NaN, `pick` (larger or smaller) gives the extreme in a total order in
// which -0.0 lies below +0.0, and that does not depend on the order of the fold. So blocks without
// a NaN are folded in independent vector lanes: 2.5 to 4 times faster than element by element on
// x86-64 with SSE2 (benchmarks/bench_features.py). With a NaN the order matters (a signalling NaN
// resets the running extreme), so from the first block that holds a NaN on, the fold goes element
// by element. A NaN is the one value unordered with itself, so `x != x` finds every kind of NaN.
template <double (*num)(double, double), class Pick, class Read>
double fold(common::SeriesView series, double start, Pick pick, Read read) noexcept {
  constexpr std::size_t kPairs = 4;  // four independent chains hide the latency of a step
  constexpr std::size_t kBlock = 2 * kPairs;
  const std::size_t n = series.size();
  std::size_t i = 0;
  double acc = start;
  if (n >= kBlock) {
    Pair lanes[kPairs];
    std::fill(std::begin(lanes), std::end(lanes), Pair{start, start});
    for (; i + kBlock <= n; i += kBlock) {
      Pair block[kPairs];
      PairBits nan_lanes{};
      for (std::size_t j = 0; j < kPairs; ++j) {
        block[j] = read(load_pair(series, i + 2 * j));
        nan_lanes |= std::bit_cast<PairBits>(block[j] != block[j]);
      }
      if (any_lane(nan_lanes)) break;
      for (std::size_t j = 0; j < kPairs; ++j) lanes[j] = pick(lanes[j], block[j]);
    }
    for (const Pair& lane : lanes) acc = pick(pick(acc, lane[0]), lane[1]);
  }
  for (; i < n; ++i) acc = num(acc, read(series[i]));
  return acc;
}

}  // namespace

// The signalling test comes first: a signalling NaN must not be passed over like a quiet one, so
// that it resets the running extreme. The NaNs are recognised from their bits, since no
// comparison tells quiet from signalling.
double with_nan_operand(double a, double b) noexcept {
  if (is_signalling_nan(a) || is_signalling_nan(b)) return kQuietNaN;
  if (!is_nan(a)) return a;
  if (!is_nan(b)) return b;
  return kQuietNaN;
}

double maximum(common::SeriesView series) noexcept {
  return fold<max_num>(series, -kInfinity, larger, Element{});
}

double minimum(common::SeriesView series) noexcept {
  return fold<min_num>(series, kInfinity, smaller, Element{});
}

double absolute_maximum(common::SeriesView series) noexcept {
  return fold<max_num>(series, -kInfinity, larger, Magnitude{});
}

}  // namespace features::minimal::functional
