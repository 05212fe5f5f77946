// maximum.hpp: the feature "maximum", the largest element under maxNum.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/extremes.hpp"

namespace features::minimal::oop {

// -infinity when empty or all quiet NaN; +0.0 beats -0.0; after a signalling NaN, the largest
// later element or NaN.
struct Maximum {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("maximum", functional::maximum(series));
  }
};

}  // namespace features::minimal::oop
