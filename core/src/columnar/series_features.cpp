// series_features.cpp: the selected features of a series, from the passes the minimal set shares
// where the selection holds all of its members but the median, else feature by feature.
#include "columnar/series_features.hpp"

#include <array>

#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/minimal_features.hpp"
#include "features/minimal/functional/moments.hpp"

namespace columnar {

namespace fn = features::minimal::functional;

static_assert(fn::kMinimalFeatureCount == kFeatureCount);
static_assert(fn::kMedianPosition == static_cast<std::size_t>(Feature::kMedian));

void series_features(SeriesView series, const FeatureSelection& selection, double* out,
                     std::size_t stride, const double* median) {
  // The shared passes give the ten values in the order of Feature, each bit for bit its own
  // function's; without the median they neither sort nor allocate.
  if (selection.all_in_order() && median == nullptr) {  // the common case, in a loop the
    std::array<double, kFeatureCount> values;            // compiler unrolls
    fn::minimal_features(series, values);
    for (std::size_t j = 0; j < kFeatureCount; ++j) out[j * stride] = values[j];
    return;
  }
  if (selection.has_all_but(Feature::kMedian)) {
    std::array<double, kFeatureCount> values;
    if (selection.has(Feature::kMedian) && median == nullptr) {
      fn::minimal_features(series, values);
    } else {
      fn::minimal_features_but_median(series, values);
      if (median != nullptr) values[fn::kMedianPosition] = *median;
    }
    for (std::size_t j = 0; j < selection.size(); ++j) {
      out[j * stride] = values[static_cast<std::size_t>(selection[j])];
    }
    return;
  }
  for (std::size_t j = 0; j < selection.size(); ++j) {
    double& slot = out[j * stride];
    switch (selection[j]) {
      case Feature::kAbsoluteMaximum: slot = fn::absolute_maximum(series); break;
      case Feature::kMean: slot = fn::mean(series); break;
      case Feature::kMedian: slot = median != nullptr ? *median : fn::median(series); break;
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
