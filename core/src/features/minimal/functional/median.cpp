// median.cpp: the median by selection, with the sign of middle zeros taken from input order.
//
// Only the values at the one or two middle positions of the sorted series matter, and among
// non-NaN doubles the value at a sorted position is the same for every correct sort, except for
// which of two equal zeros lands there. So the median selects instead of sorting, then settles
// the sign of a middle zero the way a stable sort would. Long series are first narrowed to the
// few elements between two bounds read off a sample, in one pass; selection then runs on those.
#include "features/minimal/functional/median.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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

// Up to this length the working copy lives on the stack (1 KiB).
constexpr std::size_t kOnStackUpTo = 128;

// A comparison sort of two or more values compares every one of them, so it would meet every NaN,
// wherever it stands; reporting it from this one check is the same. A NaN is the one value
// unordered with itself. Two elements a step, with no early exit: the scan is one vector compare
// and one or per step.
void reject_unordered(common::SeriesView series) {
  const std::size_t n = series.size();
  PairBits unordered{};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair x = load_pair(series, i);
    unordered |= std::bit_cast<PairBits>(x != x);
  }
  bool found = any_lane(unordered);
  for (; i < n; ++i) found |= series[i] != series[i];
  if (found) runtime::raise_failure(kUnordered);
}

[[noreturn]] void index_out_of_bounds(
    std::size_t length, std::uint64_t index,
    std::source_location where = std::source_location::current()) {
  runtime::raise_failure("index out of bounds: the length is " + std::to_string(length) +
                             " but the index is " + std::to_string(index),
                         where);
}

// The values at the two middle positions of the sorted series (the same position twice for an
// odd length). Zeros are not told apart here.
struct Middle {
  double lower;
  double upper;
};

// Selects the values at sorted positions `lower` <= `upper` <= lower + 1 of values[0, n), which it
// reorders.
Middle select_middle(double* values, std::size_t n, std::size_t lower, std::size_t upper) {
  std::nth_element(values, values + upper, values + n);
  const double upper_value = values[upper];
  if (lower == upper) return {upper_value, upper_value};
  return {*std::max_element(values, values + upper), upper_value};
}

// Narrows the selection to the elements between two bounds read off a sorted sample. The bounds
// lie a few standard deviations of the sample count around the middle positions' place in the
// sample, so they almost always bracket the middle. One pass then counts the elements
// below the lower bound and gathers those between the bounds into `out`, which has room for the
// whole series. nullopt when the bounds missed the middle after all; the caller then selects on
// a full copy.
std::optional<Middle> select_from_sample(common::SeriesView series, std::size_t lower,
                                         std::size_t upper, double* out) {
  const std::size_t n = series.size();
  // About n^(2/3) values: sorting them is cheap, and their quantiles bracket the middle tightly.
  const double cube_root = std::cbrt(static_cast<double>(n));
  const std::size_t size = std::min(n / 4, static_cast<std::size_t>(cube_root * cube_root));
  std::vector<double> sample(size);
  // Positions from a fixed-seed generator: the same sample every time, and no aliasing with a
  // series that repeats with some period.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (double& value : sample) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    value = series[(state >> 11) % n];
  }
  std::sort(sample.begin(), sample.end());

  const auto place = static_cast<std::size_t>(static_cast<double>(lower) / static_cast<double>(n) *
                                              static_cast<double>(size));
  const auto margin = static_cast<std::size_t>(3.0 * std::sqrt(static_cast<double>(size))) + 1;
  const double low = sample[place > margin ? place - margin : 0];
  const double high = sample[std::min(size - 1, place + 1 + margin)];

  // Two elements a step: the count below is kept in vector lanes (a set lane is -1, so it is
  // subtracted), and the rare step with an element between the bounds gathers it.
  const Pair low_pair{low, low};
  const Pair high_pair{high, high};
  PairBits below_lanes{};
  std::size_t within = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const Pair x = load_pair(series, i);
    below_lanes -= std::bit_cast<PairBits>(x < low_pair);
    const PairBits inside = std::bit_cast<PairBits>((x >= low_pair) & (x <= high_pair));
    if (any_lane(inside)) {
      if (inside[0] != 0) out[within++] = x[0];
      if (inside[1] != 0) out[within++] = x[1];
    }
  }
  std::size_t below = static_cast<std::size_t>(below_lanes[0] + below_lanes[1]);
  for (; i < n; ++i) {
    const double x = series[i];
    below += x < low;
    if (x >= low && x <= high) out[within++] = x;
  }
  if (below > lower || below + within <= upper) return std::nullopt;
  return select_middle(out, within, lower - below, upper - below);
}

// A stable ascending sort puts the zeros, which compare equal whatever their sign, after the
// negative values and in input order. The zero that lands at sorted position `position` is
// therefore the (position - negatives)-th zero of the input.
double zero_at(common::SeriesView series, std::size_t position) {
  const auto negatives = static_cast<std::size_t>(
      std::count_if(series.begin(), series.end(), [](double x) { return x < 0.0; }));
  std::size_t wanted = position - negatives;
  for (const double x : series) {
    if (x == 0.0 && wanted-- == 0) return x;
  }
  return 0.0;  // not reached: the caller saw a zero at that position
}

// The value a stable sort would have at `position`, given the value the selection found there.
double stable_value(common::SeriesView series, std::size_t position, double selected) {
  return selected == 0.0 ? zero_at(series, position) : selected;
}

}  // namespace

double median(common::SeriesView series) {
  const std::size_t n = series.size();
  if (n == 1) return series[0];  // nothing to compare
  if (n >= 2) reject_unordered(series);

  // The middle positions. For an even length the lower one is m - 1 in unsigned arithmetic: for
  // an empty series it wraps to 2^64 - 1, which fails the bounds check against the length 0.
  const std::size_t m = n / 2;
  const std::size_t lower = n % 2 == 1 ? m : m - 1;
  if (lower >= n) index_out_of_bounds(n, lower);

  // The working copy: every element is written before it is read, so it is not zeroed first.
  // A short series is copied to the stack, where it costs no allocation.
  double on_stack[kOnStackUpTo];
  std::unique_ptr<double[]> on_heap;
  if (n > kOnStackUpTo) on_heap = std::make_unique_for_overwrite<double[]>(n);
  double* const work = on_heap ? on_heap.get() : on_stack;
  std::optional<Middle> middle;
  if (n >= kSampledFrom) middle = select_from_sample(series, lower, m, work);
  if (!middle) {
    series.copy_to(work, 0, n);
    middle = select_middle(work, n, lower, m);
  }
  const double lower_value = stable_value(series, lower, middle->lower);
  if (lower == m) return lower_value;
  // The sum first, then the halving: an overflowing sum gives an infinity.
  return (lower_value + stable_value(series, m, middle->upper)) * 0.5;
}

}  // namespace features::minimal::functional
