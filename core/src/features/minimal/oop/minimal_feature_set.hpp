// minimal_feature_set.hpp: the ten summary statistics computed for every series.
#pragma once

#include "features/common/feature_function.hpp"

namespace features::minimal::oop {

// Applies its members one after another to the same series and returns their records
// concatenated, in a fixed order. Stateless; `apply` may run concurrently on one instance.
// Fails exactly when a member fails, and then returns nothing.
struct MinimalFeatureSet {
  common::FeatureRecords apply(common::SeriesView series) const;
};

}  // namespace features::minimal::oop
