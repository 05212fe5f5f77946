// variance.hpp: the feature "variance", the population variance in two passes.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/moments.hpp"

namespace features::minimal::oop {

// Divisor n: the quiet NaN when empty, without reading; NaN when any element is NaN; never -0.0.
struct Variance {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("variance", functional::variance(series));
  }
};

}  // namespace features::minimal::oop
