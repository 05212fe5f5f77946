// root_mean_square.hpp: the feature "root_mean_square", the square root of the mean square.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/moments.hpp"

namespace features::minimal::oop {

// Squares summed in series order: NaN when empty or when any element is NaN; +0.0 for zeros.
struct RootMeanSquare {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("root_mean_square", functional::root_mean_square(series));
  }
};

}  // namespace features::minimal::oop
