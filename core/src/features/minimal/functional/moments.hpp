// moments.hpp: sums over a series and the means built on them, each rounding exactly as written.
#pragma once

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

// S, the sequential sum of the elements; -0.0 when empty; NaN when any element is NaN; +0.0 for
// zeros holding at least one +0.0.
double sum_values(common::SeriesView series) noexcept;

// S / n; NaN when empty (-0.0 / 0.0); NaN when any element is NaN; -0.0 for all -0.0 elements.
double mean(common::SeriesView series) noexcept;

// Population variance Q / n, Q the sequential sum of (x - mean) * (x - mean); the quiet NaN
// 0x7FF8000000000000 when empty, without reading; NaN when any element is NaN; never -0.0.
double variance(common::SeriesView series) noexcept;

// sqrt(variance), the variance computed afresh; NaN when empty or when any element is NaN.
double standard_deviation(common::SeriesView series) noexcept;

// sqrt(R / n), R the sequential sum of x * x; NaN when empty (sqrt(-0.0 / 0.0)); NaN when any
// element is NaN; +0.0 for zeros of either sign.
double root_mean_square(common::SeriesView series) noexcept;

}  // namespace features::minimal::functional
