// series_features.cpp: one switch over the selected features, calling the feature functions.
#include "columnar/series_features.hpp"

#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/moments.hpp"

namespace columnar {

namespace fn = features::minimal::functional;

void series_features(SeriesView series, const FeatureSelection& selection, double* out) {
  for (std::size_t j = 0; j < selection.size(); ++j) {
    switch (selection[j]) {
      case Feature::kAbsoluteMaximum: out[j] = fn::absolute_maximum(series); break;
      case Feature::kMean: out[j] = fn::mean(series); break;
      case Feature::kMedian: out[j] = fn::median(series); break;
      case Feature::kVariance: out[j] = fn::variance(series); break;
      case Feature::kStandardDeviation: out[j] = fn::standard_deviation(series); break;
      case Feature::kLength: out[j] = fn::element_count(series); break;
      case Feature::kMaximum: out[j] = fn::maximum(series); break;
      case Feature::kMinimum: out[j] = fn::minimum(series); break;
      case Feature::kRootMeanSquare: out[j] = fn::root_mean_square(series); break;
      case Feature::kSumValues: out[j] = fn::sum_values(series); break;
    }
  }
}

}  // namespace columnar
