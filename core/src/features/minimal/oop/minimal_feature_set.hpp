// minimal_feature_set.hpp: the ten summary statistics computed for every series.
#pragma once

#include "features/common/feature_function.hpp"

namespace features::minimal::oop {

// The records of its ten members, in a fixed order (functional::kMinimalFeatureNames), each value
// bit for bit what that member's own `apply` gives. Stateless; `apply` may run concurrently on one
// instance. Fails exactly when a member (the median) fails, with its failure, and then returns
// nothing.
struct MinimalFeatureSet {
  common::FeatureRecords apply(common::SeriesView series) const;
};

}  // namespace features::minimal::oop
