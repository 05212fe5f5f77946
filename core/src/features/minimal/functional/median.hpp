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

}  // namespace features::minimal::functional
