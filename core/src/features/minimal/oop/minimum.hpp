// minimum.hpp: the feature "minimum", the smallest element under minNum.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/extremes.hpp"

namespace features::minimal::oop {

// +infinity when empty or all quiet NaN; -0.0 beats +0.0; after a signalling NaN, the smallest
// later element or NaN.
struct Minimum {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("minimum", functional::minimum(series));
  }
};

}  // namespace features::minimal::oop
