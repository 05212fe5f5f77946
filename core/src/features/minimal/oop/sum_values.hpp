// sum_values.hpp: the feature "sum_values", the elements added in series order.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/moments.hpp"

namespace features::minimal::oop {

// The sequential sum from -0.0: -0.0 when empty, NaN when any element is NaN.
struct SumValues {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("sum_values", functional::sum_values(series));
  }
};

}  // namespace features::minimal::oop
