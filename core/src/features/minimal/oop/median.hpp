// median.hpp: the feature "median".
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/median.hpp"

namespace features::minimal::oop {

// The series' median; fails, and returns nothing, where the median fails.
struct Median {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("median", functional::median(series));
  }
};

}  // namespace features::minimal::oop
