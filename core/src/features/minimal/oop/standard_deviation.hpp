// standard_deviation.hpp: the feature "standard_deviation", the root of the population variance.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/moments.hpp"

namespace features::minimal::oop {

// The square root of what Variance gives, recomputed rather than shared: NaN when empty or when
// any element is NaN; +0.0 for a constant series.
struct StandardDeviation {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("standard_deviation", functional::standard_deviation(series));
  }
};

}  // namespace features::minimal::oop
