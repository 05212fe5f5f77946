// absolute_maximum.hpp: the feature "absolute_maximum", the largest magnitude under maxNum.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/extremes.hpp"

namespace features::minimal::oop {

// -infinity (not 0.0) when empty or all quiet NaN; +0.0 for zeros of either sign; signalling NaNs
// as in Maximum.
struct AbsoluteMaximum {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("absolute_maximum", functional::absolute_maximum(series));
  }
};

}  // namespace features::minimal::oop
