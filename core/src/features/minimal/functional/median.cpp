// median.cpp: the median by selection, with the sign of middle zeros taken from input order.
//
// Only the values at the one or two middle positions of the sorted series matter, and among
// non-NaN doubles the value at a sorted position is the same for every correct sort, except for
// which of two equal zeros lands there. So the median selects instead of sorting, then settles
// the sign of a middle zero the way a stable sort would. Long series are first narrowed, in one
// pass, to the few elements strictly between two bounds read off a sample; the elements equal to
// a bound are only counted, so repeated values make that pass cheaper rather than the selection
// longer, and a middle position that falls among them is answered by the bound itself.
#include "features/minimal/functional/median.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "runtime/internal_failure.hpp"

namespace features::minimal::functional {
namespace {

constexpr const char* kUnordered =
    "required value absent: two values of the series have no ordering (one is NaN)";

// From this length on, a sample narrows the selection first.
constexpr std::size_t kSampledFrom = 4096;

// What a pass over the whole series does besides its own work, with each element in series
// order: nothing for the median alone; the minimal set adds up the squared deviations there.
// Each pass works on a copy in a local, which it hands back at the end, so that the compiler
// keeps the running sum in a register rather than in memory that a store of the pass might
// change.
struct NoVisit {
  void operator()(double /*x*/) const noexcept {}
};

// The terms and their order are those of Variance's second pass: each deviation rounded, then
// its square, then the addition, from -0.0 in series order.
struct SquaredDeviations {
  double mean;
  double sum = -0.0;
  void operator()(double x) noexcept {
    const double deviation = x - mean;
    sum += deviation * deviation;
  }
};

// Whether the series holds a NaN, the one value unordered with itself. Two elements a step, with
// no early exit: the scan is one vector compare and one or per step.
template <class Visit = NoVisit>
bool holds_unordered(common::SeriesView series, Visit&& visit_out = {}) {
  auto visit = visit_out;
  const std::size_t n = series.size();
  PairBits unordered{};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair x = load_pair(series, i);
    unordered |= std::bit_cast<PairBits>(x != x);
    visit(x[0]);
    visit(x[1]);
  }
  bool found = any_lane(unordered);
  for (; i < n; ++i) {
    found |= series[i] != series[i];
    visit(series[i]);
  }
  visit_out = visit;
  return found;
}

[[noreturn]] void index_out_of_bounds(
    std::size_t length, std::uint64_t index,
    std::source_location where = std::source_location::current()) {
  runtime::raise_failure("index out of bounds: the length is " + std::to_string(length) +
                             " but the index is " + std::to_string(index),
                         where);
}

// The values at the two middle positions of the sorted series (the same position twice for an
// odd length), and the number of negative elements when either of them is a zero. Zeros are not
// told apart here.
struct Middle {
  double lower;
  double upper;
  std::size_t negatives = 0;
};

// Selects the values at sorted positions `lower` <= `upper` <= lower + 1 of values[0, n), which it
// reorders.
Middle select_middle(double* values, std::size_t n, std::size_t lower, std::size_t upper) {
  std::nth_element(values, values + upper, values + n);
  const double upper_value = values[upper];
  if (lower == upper) return {upper_value, upper_value};
  return {*std::max_element(values, values + upper), upper_value};
}

// Series below kSampledFrom are selected by select_partitioning; up to this length in buffers on
// the stack (2 KiB), where they cost no allocation, and beyond it in a block of the heap.
constexpr std::size_t kShortSelectionUpTo = 128;

// The range that a selection has narrowed to: from[0, n) holds the elements between two pivots,
// sorted position `k` among them is the one sought, and `below` is the largest element below the
// range (-infinity while none is).
struct Range {
  double* from;
  std::size_t n;
  std::size_t k;
  double below = -std::numeric_limits<double>::infinity();
};

// One round of select_partitioning, reading from[0, range.n) and writing to `to`: the values at
// the range's positions k - 1 (when `two`) and k when the pivot's equals hold position k;
// otherwise nullopt, with `range` narrowed to the side that holds it, now in `to`.
//
// The pivot is the median of the elements at a quarter, a half and three quarters of the range:
// on sorted or reversed series that is the middle value, and on series that rise and then fall
// (or the reverse) a value near it, where the first, middle and last elements would give one of
// the smallest or largest. The elements smaller than the pivot are written from the front and the
// larger ones from the back, and the equal ones are only counted: so every round drops at least
// the pivot, and repeated values end it early. Each element is written to both ends and only the
// end it belongs to advances, so no step branches on the data and no step reads what the one
// before it wrote; std::nth_element mispredicts about every other comparison. The value below
// position k is the pivot where the pivot's equals reach below k, and otherwise the largest of the
// elements below: of this round's smaller ones, or of those that earlier rounds left below the
// range, the largest of which is the last pivot that the range left behind.
//
// The first round reads the series itself, and scans it on the way: `visit` sees each element in
// series order, and a NaN among them fails the median once the round is over (a NaN compares
// neither smaller nor larger, so until then it is only dropped as an equal of the pivot).
template <bool kFirst, class Source, class Visit>
std::optional<Middle> narrow(Source from, Range& range, bool two, double* to, Visit& visit_out) {
  auto visit = visit_out;
  const std::size_t n = range.n;
  const double a = from[n / 4];
  const double b = from[n / 2];
  const double c = from[n - 1 - n / 4];
  const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
  std::size_t smaller = 0;
  std::size_t larger = 0;
  bool unordered = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = from[i];
    if constexpr (kFirst) {
      unordered |= x != x;
      visit(x);
    }
    to[smaller] = x;
    to[n - 1 - larger] = x;
    smaller += static_cast<std::size_t>(x < pivot);
    larger += static_cast<std::size_t>(pivot < x);
  }
  if constexpr (kFirst) {
    visit_out = visit;
    if (unordered) fail_unordered();
  }
  const std::size_t not_larger = n - larger;
  if (range.k >= smaller && range.k < not_larger) {
    if (!two || range.k > smaller) return Middle{pivot, pivot};
    double largest = range.below;
    for (std::size_t i = 0; i < smaller; ++i) largest = std::max(largest, to[i]);
    return Middle{largest, pivot};
  }
  if (range.k < smaller) {
    range.from = to;
    range.n = smaller;
  } else {
    range.below = pivot;
    range.from = to + not_larger;
    range.k -= not_larger;
    range.n = larger;
  }
  return std::nullopt;
}

// The values at sorted positions `lower` and `upper` (lower == upper, or lower == upper - 1) of a
// series without NaN, by rounds of `narrow` that alternate between the two halves of `buffers`
// (room for 2n values); the first round reads the series itself, shows `visit` every element and
// fails on a NaN. Pivots that keep dropping only a few elements (an input shaped against the
// median of three) would make the rounds quadratic in the length: once the rounds have read
// eight times the length, std::nth_element selects from what is left.
template <class Visit>
Middle select_partitioning(common::SeriesView series, std::size_t lower, std::size_t upper,
                           double* buffers, Visit& visit) {
  const std::size_t n = series.size();
  const bool two = lower != upper;
  Range range{.from = nullptr, .n = n, .k = upper};
  double* const halves[2] = {buffers, buffers + n};
  if (const auto done = narrow<true>(series, range, two, halves[0], visit)) return *done;
  NoVisit nothing;
  std::size_t read = n;
  for (int next = 1; range.n > 1; next = 1 - next) {
    read += range.n;
    if (read > 8 * n) {
      double* const values = range.from;
      std::nth_element(values, values + range.k, values + range.n);
      const double at_k = values[range.k];
      if (!two) return {at_k, at_k};
      return {range.k > 0 ? *std::max_element(values, values + range.k) : range.below, at_k};
    }
    const double* const from = range.from;
    if (range.k == 0) {
      // The smallest of the range, as when a pivot fell just below the middle: one pass.
      double smallest = from[0];
      for (std::size_t i = 1; i < range.n; ++i) smallest = std::min(smallest, from[i]);
      return {two ? range.below : smallest, smallest};
    }
    if (const auto done = narrow<false>(from, range, two, halves[next], nothing)) return *done;
  }
  return {two ? range.below : range.from[0], range.from[0]};
}

// Two bounds read off a sample of the series, and the tally of one pass against them: the
// elements below the lower bound, equal to it, strictly between the two (gathered), and equal to
// the upper bound. In sorted order these groups follow one another.
struct Tally {
  double low;
  double high;
  std::size_t below = 0;
  std::size_t at_low = 0;
  std::size_t within = 0;
  std::size_t at_high = 0;
};

// About n^(2/3) elements at positions from a fixed-seed generator (the same sample every time,
// and no aliasing with a series that repeats with some period). Its quantiles a few standard
// deviations of the sample count around the place of sorted position `lower` almost always
// bracket the middle. Fails on a NaN in the sample, which is a NaN of the series.
Tally sample_bounds(common::SeriesView series, std::size_t lower) {
  const std::size_t n = series.size();
  const double cube_root = std::cbrt(static_cast<double>(n));
  const std::size_t size = std::min(n / 4, static_cast<std::size_t>(cube_root * cube_root));
  std::vector<double> sample(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (double& value : sample) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    value = series[(state >> 11) % n];
  }
  if (holds_unordered(common::SeriesView{sample.data(), size})) fail_unordered();

  const auto place = static_cast<std::size_t>(static_cast<double>(lower) / static_cast<double>(n) *
                                              static_cast<double>(size));
  const auto margin = static_cast<std::size_t>(3.0 * std::sqrt(static_cast<double>(size))) + 1;
  const std::size_t low_rank = place > margin ? place - margin : 0;
  const std::size_t high_rank = std::min(size - 1, place + 1 + margin);
  // Only the two sample quantiles are needed, not the sorted sample. The second selection runs
  // on the part above the first one's place, which it leaves alone (low_rank < high_rank).
  const auto low_at = sample.begin() + static_cast<std::ptrdiff_t>(low_rank);
  std::nth_element(sample.begin(), low_at, sample.end());
  std::nth_element(low_at + 1, sample.begin() + static_cast<std::ptrdiff_t>(high_rank),
                   sample.end());
  return {.low = sample[low_rank], .high = sample[high_rank]};
}

// The pass: tallies the series against `tally`'s bounds and gathers the elements strictly between
// them into `out`, which has room for the whole series. Fails on a NaN, which no group takes.
//
// Two elements a step; the counts are kept in vector lanes (a set lane is -1, so it is
// subtracted), and each element is written to the end of `out` whether or not it is kept, the
// end advancing only for a kept one: no branch that data could make unpredictable.
template <class Visit>
void tally_series(common::SeriesView series, Tally& tally, double* out, Visit& visit_out) {
  auto visit = visit_out;
  const std::size_t n = series.size();
  const Pair low{tally.low, tally.low};
  const Pair high{tally.high, tally.high};
  PairBits unordered{};
  PairBits below{};
  PairBits at_low{};
  PairBits at_high{};
  std::size_t within = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair x = load_pair(series, i);
    unordered |= std::bit_cast<PairBits>(x != x);
    below -= std::bit_cast<PairBits>(x < low);
    at_low -= std::bit_cast<PairBits>(x == low);
    at_high -= std::bit_cast<PairBits>(x == high);
    const PairBits inside = std::bit_cast<PairBits>((x > low) & (x < high));
    visit(x[0]);
    visit(x[1]);
    out[within] = x[0];
    within += inside[0] & 1;
    out[within] = x[1];
    within += inside[1] & 1;
  }
  bool found = any_lane(unordered);
  tally.below = static_cast<std::size_t>(below[0] + below[1]);
  tally.at_low = static_cast<std::size_t>(at_low[0] + at_low[1]);
  tally.at_high = static_cast<std::size_t>(at_high[0] + at_high[1]);
  for (; i < n; ++i) {
    const double x = series[i];
    visit(x);
    found |= x != x;
    tally.below += x < tally.low;
    tally.at_low += x == tally.low;
    tally.at_high += x == tally.high;
    if (x > tally.low && x < tally.high) out[within++] = x;
  }
  visit_out = visit;
  if (found) fail_unordered();
  tally.within = static_cast<std::size_t>(within);
  // Equal bounds (zeros of opposite sign included) counted the same elements twice.
  if (tally.low == tally.high) tally.at_high = 0;
}

// The middle values from the tally and the gathered elements, which it reorders; nullopt when a
// middle position lies outside the groups, that is, when the bounds missed the middle.
std::optional<Middle> middle_from_tally(const Tally& tally, double* gathered, std::size_t lower,
                                        std::size_t upper) {
  const std::size_t gathered_from = tally.below + tally.at_low;
  const std::size_t high_from = gathered_from + tally.within;
  if (lower < tally.below || upper >= high_from + tally.at_high) return std::nullopt;

  Middle middle{};
  const auto in_gathered = [&](std::size_t position) {
    return position >= gathered_from && position < high_from;
  };
  if (in_gathered(lower) && in_gathered(upper)) {
    middle = select_middle(gathered, tally.within, lower - gathered_from, upper - gathered_from);
  } else {
    const auto value_at = [&](std::size_t position) {
      if (position < gathered_from) return tally.low;
      if (position >= high_from) return tally.high;
      const std::size_t k = position - gathered_from;
      std::nth_element(gathered, gathered + k, gathered + tally.within);
      return gathered[k];
    };
    middle.lower = value_at(lower);
    middle.upper = value_at(upper);
  }

  // The negative elements are those below the first zero in sorted order, whichever group it
  // falls in.
  if (middle.lower == 0.0 || middle.upper == 0.0) {
    if (tally.low >= 0.0) {
      middle.negatives = tally.below;
    } else if (tally.high <= 0.0) {
      middle.negatives = high_from;
    } else {
      middle.negatives =
          gathered_from + static_cast<std::size_t>(std::count_if(gathered, gathered + tally.within,
                                                                 [](double x) { return x < 0.0; }));
    }
  }
  return middle;
}

// The input's zeros number `first` and first + 1 (counting from 0), or only number `first` when
// `count` is 1. Blocks of eight elements whose zeros all come before the wanted one are only
// counted.
void zeros_from(common::SeriesView series, std::size_t first, std::size_t count, double* out) {
  constexpr std::size_t kBlock = 8;
  const std::size_t n = series.size();
  const Pair zero{0.0, 0.0};
  std::size_t seen = 0;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    PairBits zeros{};
    for (std::size_t j = 0; j < kBlock; j += 2) {
      zeros -= std::bit_cast<PairBits>(load_pair(series, i + j) == zero);
    }
    const auto in_block = static_cast<std::size_t>(zeros[0] + zeros[1]);
    if (seen + in_block > first) break;
    seen += in_block;
  }
  std::size_t found = 0;
  for (; i < n && found < count; ++i) {
    const double x = series[i];
    if (x != 0.0) continue;
    if (seen >= first) out[found++] = x;
    ++seen;
  }
}

// The values a stable sort would have at sorted positions `lower` and `upper` (only the first
// when they are the same), given the values the selection found there. A stable ascending sort
// puts the zeros, which compare equal whatever their sign, after the negative values and in input
// order: the zero at sorted position p is the input's zero number p - negatives.
Middle stable_middle(common::SeriesView series, std::size_t lower, std::size_t upper,
                     Middle middle) {
  const bool lower_zero = middle.lower == 0.0;
  const bool upper_zero = upper != lower && middle.upper == 0.0;
  if (!lower_zero && !upper_zero) return middle;
  double zeros[2] = {0.0, 0.0};
  const std::size_t first = (lower_zero ? lower : upper) - middle.negatives;
  zeros_from(series, first, lower_zero && upper_zero ? 2 : 1, zeros);
  if (lower_zero) middle.lower = zeros[0];
  if (upper_zero) middle.upper = zeros[lower_zero ? 1 : 0];
  return middle;
}

std::size_t negatives_in(common::SeriesView series) {
  return static_cast<std::size_t>(
      std::count_if(series.begin(), series.end(), [](double x) { return x < 0.0; }));
}

// The median from the stable middle values at sorted positions `lower` and `upper`.
double pick(std::size_t lower, std::size_t upper, Middle stable) {
  if (lower == upper) return stable.lower;
  // The sum first, then the halving: an overflowing sum gives an infinity.
  return (stable.lower + stable.upper) * 0.5;
}

// The median; `visit` sees every element once, in series order, while the series is scanned for
// NaNs (for a single element, which is not scanned, it sees nothing).
template <class Visit>
double median_visiting(common::SeriesView series, Visit& visit) {
  const std::size_t n = series.size();
  if (n == 1) return series[0];  // nothing to compare

  // The middle positions. For an even length the lower one is m - 1 in unsigned arithmetic: for
  // an empty series it wraps to 2^64 - 1, which fails the bounds check against the length 0.
  const std::size_t m = n / 2;
  const std::size_t lower = n % 2 == 1 ? m : m - 1;
  if (lower >= n) index_out_of_bounds(n, lower);

  // The working copies: every element is written before it is read, so they are not zeroed
  // first. A long series needs one (the tally's gathered elements, or the copy that a missed
  // tally selects from), a shorter one two for select_partitioning, on the stack up to
  // kShortSelectionUpTo.
  double on_stack[2 * kShortSelectionUpTo];
  std::unique_ptr<double[]> on_heap;
  if (n > kShortSelectionUpTo) {
    on_heap = std::make_unique_for_overwrite<double[]>(n < kSampledFrom ? 2 * n : n);
  }
  double* const work = n > kShortSelectionUpTo ? on_heap.get() : on_stack;
  // Either selection finds any NaN of the series in its pass over it.
  Middle middle;
  if (n >= kSampledFrom) {
    Tally tally = sample_bounds(series, lower);
    tally_series(series, tally, work, visit);
    if (const auto from_tally = middle_from_tally(tally, work, lower, m)) {
      return pick(lower, m, stable_middle(series, lower, m, *from_tally));
    }
    series.copy_to(work, 0, n);
    middle = select_middle(work, n, lower, m);
  } else {
    middle = select_partitioning(series, lower, m, work, visit);
  }
  if (middle.lower == 0.0 || middle.upper == 0.0) middle.negatives = negatives_in(series);
  return pick(lower, m, stable_middle(series, lower, m, middle));
}

}  // namespace

// A comparison sort of two or more values compares every one of them, so it would meet every NaN,
// wherever it stands; reporting it from here, whichever check found the NaN, is the same. Every
// such failure carries this one source position.
[[gnu::noinline]] void fail_unordered() { runtime::raise_failure(kUnordered); }

double median_with_middle_zero(common::SeriesView series, double lower_value, double upper_value) {
  const std::size_t m = series.size() / 2;
  const std::size_t lower = series.size() % 2 == 1 ? m : m - 1;
  const Middle found{lower_value, upper_value, negatives_in(series)};
  return pick(lower, m, stable_middle(series, lower, m, found));
}

double median(common::SeriesView series) {
  NoVisit nothing;
  return median_visiting(series, nothing);
}

MedianAndDeviations median_and_squared_deviations(common::SeriesView series, double mean) {
  SquaredDeviations q{mean};
  const double value = median_visiting(series, q);
  if (series.size() == 1) q(series[0]);  // the median scanned nothing
  return {value, q.sum};
}

}  // namespace features::minimal::functional
