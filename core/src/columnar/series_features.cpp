// series_features.cpp: one switch over the selected features, calling the feature functions.
#include "columnar/series_features.hpp"

#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/moments.hpp"

namespace columnar {

namespace fn = features::minimal::functional;

void series_features(SeriesView series, const FeatureSelection& selection, double* out,
                     std::size_t stride) {
  for (std::size_t j = 0; j < selection.size(); ++j) {
    double& slot = out[j * stride];
    switch (selection[j]) {
      case Feature::kAbsoluteMaximum: slot = fn::absolute_maximum(series); break;
      case Feature::kMean: slot = fn::mean(series); break;
      case Feature::kMedian: slot = fn::median(series); break;
      case Feature::kVariance: slot = fn::variance(series); break;
      case Feature::kStandardDeviation: slot = fn::standard_deviation(series); break;
      case Feature::kLength: slot = fn::element_count(series); break;
      case Feature::kMaximum: slot = fn::maximum(series); break;
      case Feature::kMinimum: slot = fn::minimum(series); break;
      case Feature::kRootMeanSquare: slot = fn::root_mean_square(series); break;
      case Feature::kSumValues: slot = fn::sum_values(series); break;
    }
  }
}

}  // namespace columnar
