// series_features.hpp: the selected features of one series, written into one result row.
#pragma once

#include <cstddef>

#include "columnar/feature_selection.hpp"
#include "features/common/series_view.hpp"

namespace columnar {

using features::common::SeriesView;

// Writes feature `selection[j]` of `series` to out[j * stride], each equal bit for bit to what
// the batch driver gives for the same series. The median's precondition (see median_defined.hpp)
// is the caller's to check; nothing else can fail. Allocates only the median's working copy of a
// long series. With `median` the series' median is that value, found by the caller (ranges that
// slide keep theirs up to date), and not computed here.
void series_features(SeriesView series, const FeatureSelection& selection, double* out,
                     std::size_t stride, const double* median = nullptr);

}  // namespace columnar
