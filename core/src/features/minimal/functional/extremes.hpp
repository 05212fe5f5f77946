// extremes.hpp: maxNum and minNum, and the left-to-right folds over a series built on them.
#pragma once

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

// The larger of a and b. A signalling NaN operand gives the quiet NaN; one quiet NaN gives the
// other operand; two NaNs give the quiet NaN; of -0.0 and +0.0, +0.0 is the larger.
double max_num(double a, double b) noexcept;

// The smaller of a and b, with NaNs treated as by max_num; of -0.0 and +0.0, -0.0 is the smaller.
double min_num(double a, double b) noexcept;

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
