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

}  // namespace features::minimal::functional
