// moments.cpp: the running sums behind sum, mean, variance and root mean square.
#include "features/minimal/functional/moments.hpp"

#include <cmath>

#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/sequential_sum.hpp"

namespace features::minimal::functional {

double sum_values(common::SeriesView series) noexcept {
  return sequential_sum(series, [](double x) { return x; });
}

// No special case for the empty series: -0.0 / 0.0 is the NaN it should give.
double mean(common::SeriesView series) noexcept {
  return sum_values(series) / element_count(series);
}

// Two passes, the textbook formula rather than a one-pass update: each deviation is rounded,
// then its square, then the addition, and nothing else rounds.
double variance(common::SeriesView series) noexcept {
  if (series.empty()) return kQuietNaN;
  const double m = mean(series);
  const double q = sequential_sum(series, [m](double x) {
    const double deviation = x - m;
    return deviation * deviation;
  });
  return q / element_count(series);
}

double standard_deviation(common::SeriesView series) noexcept {
  return std::sqrt(variance(series));
}

double root_mean_square(common::SeriesView series) noexcept {
  const double r = sequential_sum(series, [](double x) { return x * x; });
  return std::sqrt(r / element_count(series));
}

}  // namespace features::minimal::functional
