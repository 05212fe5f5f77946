// mean.hpp: the feature "mean", the sum divided by the count.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/moments.hpp"

namespace features::minimal::oop {

// Sum over count: NaN when empty (-0.0 / 0.0) or when any element is NaN.
struct Mean {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("mean", functional::mean(series));
  }
};

}  // namespace features::minimal::oop
