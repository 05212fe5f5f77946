// minimal_feature_set.cpp: the minimal feature set's records, from the values its members share.
#include "features/minimal/oop/minimal_feature_set.hpp"

#include "features/minimal/functional/minimal_features.hpp"

namespace features::minimal::oop {

// The ten members (AbsoluteMaximum, Mean, Median, Variance, StandardDeviation, Length, Maximum,
// Minimum, RootMeanSquare, SumValues, in this order) would each traverse the series for
// themselves; minimal_features gives the same values, bit for bit, from passes they share. The
// members stay the reference it is tested against (core/tests/minimal_set_test.cpp).
common::FeatureRecords MinimalFeatureSet::apply(common::SeriesView series) const {
  double values[functional::kMinimalFeatureCount];
  functional::minimal_features(series, values);
  common::FeatureRecords out;
  // Each record is made in its place, its name written there once: a name made elsewhere and
  // moved in would be read back in wide loads right after its narrow writes, which stalls.
  for (std::size_t i = 0; i < functional::kMinimalFeatureCount; ++i) {
    out.emplace_back(functional::kMinimalFeatureNames[i], values[i]);
  }
  return out;
}

}  // namespace features::minimal::oop
