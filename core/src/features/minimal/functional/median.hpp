// median.hpp: the median of a series, as a stable sort of a working copy would give it.
#pragma once

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

// The middle value (odd length) or (lower + upper) * 0.5 of the two middle values (even length),
// so two middle values whose sum overflows give an infinity. Equal values keep their input order,
// which decides the sign of a zero in the middle. A single value is returned as it is, NaN
// included. Fails (InternalFailure) on an empty series and on a NaN among two or more values.
// Never writes the series.
double median(common::SeriesView series);

struct MedianAndDeviations {
  double median;
  double squared_deviations;
};

// `median`, with the same value and failures, and Q, the sum of (x - mean) * (x - mean) over the
// series from -0.0 in series order (each deviation, square and addition rounded once), added up
// in the median's own pass over the series rather than in a pass of its own. Q is of no use when
// the median fails.
MedianAndDeviations median_and_squared_deviations(common::SeriesView series, double mean);

// For callers that select the middle values themselves (the minimal set on a short series).

// Fails as the median does on a NaN among two or more values: the same InternalFailure, with the
// same message and source position.
[[noreturn, gnu::cold]] void fail_unordered();

// The out-of-line part of median_from_middle, where a middle value is a zero.
double median_with_middle_zero(common::SeriesView series, double lower, double upper);

// The median of a series of two or more values without NaN, from the values found at its two
// middle sorted positions (the same one twice for an odd length) by a selection that may have
// given a zero the sign of another zero: such a zero's sign is settled from the input order, as
// a stable sort would place it.
inline double median_from_middle(common::SeriesView series, double lower, double upper) {
  if (lower == 0.0 || upper == 0.0) [[unlikely]]
    return median_with_middle_zero(series, lower, upper);
  return series.size() % 2 == 1 ? upper : (lower + upper) * 0.5;
}

}  // namespace features::minimal::functional
