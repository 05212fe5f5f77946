// median.cpp: selection on a working copy, with the sign of middle zeros taken from input order.
#include "features/minimal/functional/median.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <memory>

#include "features/minimal/functional/float_guard.hpp"
#include "runtime/internal_failure.hpp"


namespace features::minimal::functional {
namespace {

constexpr const char* kUnordered =
    "required value absent: two values of the series have no ordering (one is NaN)";

// Every NaN is reported from this one place, whatever its position: a comparison sort of two or
// more values compares each of them, so it would meet every NaN.
void reject_unordered(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) runtime::raise_failure(kUnordered);
  }
}

[[noreturn]] void index_out_of_bounds(std::size_t length, std::uint64_t index,
                                      std::source_location where = std::source_location::current()) {
  runtime::raise_failure("index out of bounds: the length is " + std::to_string(length) +
                             " but the index is " + std::to_string(index),
                         where);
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

  // The working copy: every element is written before it is read, so it is not zeroed first.
  std::unique_ptr<double[]> copy = n == 0 ? nullptr : std::make_unique_for_overwrite<double[]>(n);
  double* const work = copy.get();
  series.copy_to(work, 0, n);
  if (n >= 2) reject_unordered(work, n);

  const std::size_t m = n / 2;
  if (n % 2 == 1) {
    std::nth_element(work, work + m, work + n);
    return stable_value(series, m, work[m]);
  }
  // The lower middle index is m - 1 in unsigned arithmetic: for an empty series it wraps to
  // 2^64 - 1, which fails the bounds check against the length 0.
  const std::size_t lower = m - 1;
  if (lower >= n) index_out_of_bounds(n, lower);
  std::nth_element(work, work + m, work + n);
  const double upper_value = work[m];
  const double lower_value = *std::max_element(work, work + m);
  // The sum first, then the halving: an overflowing sum gives an infinity.
  return (stable_value(series, lower, lower_value) + stable_value(series, m, upper_value)) * 0.5;
}

}  // namespace features::minimal::functional
