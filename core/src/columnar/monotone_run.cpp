// monotone_run.cpp: windows whose starts and ends never fall, computed eight side by side. Each
// of the eight lanes of four vectors adds its own window's values in order from its first: the
// block's positions are visited once, from the first lane's start to the last lane's end, each
// value broadcast to every lane, and a lane that does not hold a position adds -0.0 there, which
// leaves any sum as it is, so every lane's sum is its window's sequential sum. The positions every
// lane holds (from the last lane's start to the first lane's end, most of them where windows
// overlap) need no mask. The extremes, which without NaN fold to the same value in any order, come
// from running extremes out of one position each lane's window holds, or, where the median is
// asked for, from the ends of the one sorted window that is slid from window to window for it.
#include "columnar/monotone_run.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <type_traits>

#include "columnar/run_row.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

using fn::PairBits;
using Positions = std::array<std::size_t, kLanes>;

// `term` where the lane's mask is set, else -0.0 (the sign bit alone).
Pair or_minus_zero(Pair term, PairBits mask) noexcept {
  const PairBits sign{std::bit_cast<std::uint64_t>(-0.0), std::bit_cast<std::uint64_t>(-0.0)};
  return std::bit_cast<Pair>((std::bit_cast<PairBits>(term) & mask) | (sign & ~mask));
}

// Each lane's first position and end as doubles (exact below 2^53), pair by pair.
struct LaneBounds {
  Pair first[kPairs], end[kPairs];

  // Which lanes of pair p hold position `at`: with kFromFirst, those whose window starts at or
  // before it; with kBeforeEnd, those whose window ends after it; both checks where both are
  // asked for, every lane where neither is.
  template <bool kFromFirst, bool kBeforeEnd>
  PairBits hold(std::size_t p, Pair at) const noexcept {
    PairBits mask = ~PairBits{0, 0};
    if constexpr (kFromFirst) mask &= std::bit_cast<PairBits>(first[p] <= at);
    if constexpr (kBeforeEnd) mask &= std::bit_cast<PairBits>(at < end[p]);
    return mask;
  }
};

// Calls visit(lo, hi, from_first, before_end) over the positions [first[0], end[kLanes - 1]) in
// order, cut where the last lane starts and where the first lane ends: each piece with the checks
// its positions need (std::bool_constant), so that where every lane holds a position none is made.
template <class Visit>
void for_each_piece(const Positions& first, const Positions& end, const Visit& visit) {
  using Yes = std::true_type;
  using No = std::false_type;
  const std::size_t last_start = first[kLanes - 1];
  const std::size_t first_end = end[0];
  if (last_start <= first_end) {  // every lane holds [last_start, first_end)
    visit(first[0], last_start, Yes{}, No{});
    visit(last_start, first_end, No{}, No{});
    visit(first_end, end[kLanes - 1], No{}, Yes{});
  } else {
    visit(first[0], first_end, Yes{}, No{});
    visit(first_end, last_start, Yes{}, Yes{});
    visit(last_start, end[kLanes - 1], No{}, Yes{});
  }
}

// A window's maximum, minimum and absolute maximum; as made, those of no value (which any value
// replaces).
struct Extremes {
  double maximum = -std::numeric_limits<double>::infinity();
  double minimum = std::numeric_limits<double>::infinity();
  double absolute_maximum = -std::numeric_limits<double>::infinity();

  void take(double x) noexcept {
    maximum = fn::larger(maximum, x);
    minimum = fn::smaller(minimum, x);
    absolute_maximum = fn::larger(absolute_maximum, fn::ieee_abs(x));
  }
  void take(const Extremes& other) noexcept {
    maximum = fn::larger(maximum, other.maximum);
    minimum = fn::smaller(minimum, other.minimum);
    absolute_maximum = fn::larger(absolute_maximum, other.absolute_maximum);
  }
};

// The extremes of [from, to) (no NaN there): from a few values one at a time, else four at a
// time in two pairs of lanes each, so that the folds wait on one another a quarter as often.
Extremes extremes_of(const unsigned char* bytes, std::size_t from, std::size_t to) noexcept {
  Extremes out;
  std::size_t at = from;
  if (to - from >= 8) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    Pair maximum[2], minimum[2], absolute_maximum[2];
    for (std::size_t h = 0; h < 2; ++h) {
      maximum[h] = absolute_maximum[h] = Pair{-kInfinity, -kInfinity};
      minimum[h] = Pair{kInfinity, kInfinity};
    }
    for (; at + 4 <= to; at += 4) {
      for (std::size_t h = 0; h < 2; ++h) {
        const Pair x = load_doubles<Pair>(bytes, at + 2 * h);
        maximum[h] = fn::larger(maximum[h], x);
        minimum[h] = fn::smaller(minimum[h], x);
        absolute_maximum[h] = fn::larger(absolute_maximum[h], fn::pair_abs(x));
      }
    }
    const Pair high = fn::larger(maximum[0], maximum[1]);
    const Pair low = fn::smaller(minimum[0], minimum[1]);
    const Pair magnitude = fn::larger(absolute_maximum[0], absolute_maximum[1]);
    out.maximum = fn::larger(high[0], high[1]);
    out.minimum = fn::smaller(low[0], low[1]);
    out.absolute_maximum = fn::larger(magnitude[0], magnitude[1]);
  }
  for (; at < to; ++at) out.take(load_double(bytes, at));
  return out;
}

// `running` with the extremes of [from, to) taken in: most pieces between two lanes' starts or
// ends hold a value or two, taken one at a time here.
inline void take_piece(const unsigned char* bytes, std::size_t from, std::size_t to,
                       Extremes& running) noexcept {
  if (to - from < 8) {
    for (std::size_t at = from; at < to; ++at) running.take(load_double(bytes, at));
  } else {
    running.take(extremes_of(bytes, from, to));
  }
}

// The extremes of every lane's window (none holding a NaN). Where one position `middle` lies in
// every window (the last lane's start), window l is [first[l], middle) and [middle, end[l]): the
// extremes of the values before `middle` are folded backwards from it, those from it forwards,
// piece by piece between the lanes' starts (or ends), each handed to the lanes whose window
// starts (or ends) there. Otherwise each window is folded alone. Without NaN, larger and smaller
// fold to the same value in any order and grouping (a total order with -0.0 below +0.0), so each
// is the fold in the window's order.
std::array<Extremes, kLanes> lane_extremes(const unsigned char* bytes, const Positions& first,
                                           const Positions& end) noexcept {
  std::array<Extremes, kLanes> out;
  const std::size_t middle = first[kLanes - 1];
  if (middle >= end[0]) {
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = extremes_of(bytes, first[l], end[l]);
    return out;
  }
  Extremes running;
  std::size_t l = kLanes;
  for (std::size_t at = middle;;) {  // running: the extremes of [at, middle)
    while (l > 0 && first[l - 1] == at) out[--l] = running;
    if (l == 0) break;
    take_piece(bytes, first[l - 1], at, running);
    at = first[l - 1];
  }
  running = Extremes{};
  l = 0;
  for (std::size_t at = middle;;) {  // running: the extremes of [middle, at)
    while (l < kLanes && end[l] == at) out[l++].take(running);
    if (l == kLanes) break;
    take_piece(bytes, at, end[l], running);
    at = end[l];
  }
  return out;
}

// Lane l of `rows` given `extremes`.
void set_extremes(LaneRows& rows, std::size_t l, const Extremes& extremes) noexcept {
  rows.maximum[l] = extremes.maximum;
  rows.minimum[l] = extremes.minimum;
  rows.absolute_maximum[l] = extremes.absolute_maximum;
}

// The sums (S, R, Q as sequential_sum adds them), extremes, counts and means of windows
// [first[l], end[l]) for the lanes l of one block (lanes past the run's end repeat its last
// window); the medians, and the extremes `with_extremes` false, are left to the caller.
LaneRows lane_features(const unsigned char* bytes, const Positions& first, const Positions& end,
                       bool with_extremes) noexcept {
  LaneBounds bounds;
  Pair s[kPairs], r[kPairs], n[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    s[p] = r[p] = Pair{-0.0, -0.0};
    bounds.first[p] =
        Pair{static_cast<double>(first[2 * p]), static_cast<double>(first[2 * p + 1])};
    bounds.end[p] = Pair{static_cast<double>(end[2 * p]), static_cast<double>(end[2 * p + 1])};
    n[p] = bounds.end[p] - bounds.first[p];
  }
  for_each_piece(first, end, [&](std::size_t lo, std::size_t hi, auto from_first, auto before_end) {
    for (std::size_t at = lo; at < hi; ++at) {
      const double x = load_double(bytes, at);
      const Pair value{x, x};
      const Pair square = value * value;
      const double position = static_cast<double>(at);
      for (std::size_t p = 0; p < kPairs; ++p) {
        const PairBits held = bounds.hold<from_first(), before_end()>(p, Pair{position, position});
        s[p] += or_minus_zero(value, held);
        r[p] += or_minus_zero(square, held);
      }
    }
  });
  Pair mean[kPairs], q[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    mean[p] = s[p] / n[p];
    q[p] = Pair{-0.0, -0.0};
  }
  for_each_piece(first, end, [&](std::size_t lo, std::size_t hi, auto from_first, auto before_end) {
    for (std::size_t at = lo; at < hi; ++at) {
      const double x = load_double(bytes, at);
      const double position = static_cast<double>(at);
      for (std::size_t p = 0; p < kPairs; ++p) {
        const Pair deviation = Pair{x, x} - mean[p];
        q[p] += or_minus_zero(deviation * deviation,
                              bounds.hold<from_first(), before_end()>(p, Pair{position, position}));
      }
    }
  });
  LaneRows out;
  for (std::size_t p = 0; p < kPairs; ++p) {
    set_pair(out.sum, p, s[p]);
    set_pair(out.squares, p, r[p]);
    set_pair(out.deviations, p, q[p]);
    set_pair(out.count, p, n[p]);
    set_pair(out.mean, p, mean[p]);
  }
  if (with_extremes) {
    const std::array<Extremes, kLanes> extremes = lane_extremes(bytes, first, end);
    for (std::size_t l = 0; l < kLanes; ++l) set_extremes(out, l, extremes[l]);
  }
  return out;
}

// The extremes of the window [begin, end) (no NaN there) whose values `sorted` holds in order:
// its ends, where neither is a zero; a zero's sign is not settled by the sorted order (-0.0
// equals 0.0 there, and larger and smaller take 0.0 above -0.0), so such a window is folded.
// Without zeros at the ends, the greatest magnitude is that of one of them.
Extremes sorted_extremes(const SlidingWindow& sorted, const unsigned char* bytes, std::size_t begin,
                         std::size_t end) noexcept {
  const double lowest = sorted.lowest();
  const double highest = sorted.highest();
  if (lowest == 0.0 || highest == 0.0) return extremes_of(bytes, begin, end);
  return {highest, lowest, fn::larger(fn::ieee_abs(lowest), fn::ieee_abs(highest))};
}

}  // namespace

void monotone_run_features(const unsigned char* bytes, const std::size_t* starts,
                           const std::size_t* ends, std::size_t windows,
                           const FeatureSelection& selection, double* out, std::size_t stride,
                           SlidingWindow& median) {
  const bool with_median = selection.has(Feature::kMedian);
  Positions lane_first, lane_end;
  for (std::size_t k = 0; k < windows; k += kLanes) {
    const std::size_t lanes = std::min(kLanes, windows - k);
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t w = k + std::min(l, lanes - 1);
      lane_first[l] = starts[w];
      lane_end[l] = ends[w];
    }
    LaneRows rows = lane_features(bytes, lane_first, lane_end, !with_median);
    if (with_median) {
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t begin = lane_first[l];
        const std::size_t end = lane_end[l];
        const SeriesView series(bytes + begin * sizeof(double), end - begin);
        // The first window too slides from the one before the run where it can.
        rows.median[l] = median.slides_to(begin, end)
                             ? median.median_after_slide(series, bytes, begin, end)
                             : median.median_afresh(series, begin, end);
        set_extremes(rows, l, sorted_extremes(median, bytes, begin, end));
      }
    }
    write_run_rows(rows, lanes, selection, out + k, stride);
  }
}

}  // namespace columnar
