// minimal_feature_set.cpp: the members of the minimal feature set, in their order.
#include "features/minimal/oop/minimal_feature_set.hpp"

#include <utility>

#include "features/minimal/oop/absolute_maximum.hpp"
#include "features/minimal/oop/length.hpp"
#include "features/minimal/oop/maximum.hpp"
#include "features/minimal/oop/mean.hpp"
#include "features/minimal/oop/median.hpp"
#include "features/minimal/oop/minimum.hpp"
#include "features/minimal/oop/root_mean_square.hpp"
#include "features/minimal/oop/standard_deviation.hpp"
#include "features/minimal/oop/sum_values.hpp"
#include "features/minimal/oop/variance.hpp"

namespace features::minimal::oop {
namespace {

template <common::FeatureFunction Member>
void append(common::FeatureRecords& out, common::SeriesView series) {
  common::FeatureRecords records = Member{}.apply(series);
  for (common::FeatureFunctionReturn& record : records) out.push_back(std::move(record));
}

}  // namespace

common::FeatureRecords MinimalFeatureSet::apply(common::SeriesView series) const {
  common::FeatureRecords out;
  append<AbsoluteMaximum>(out, series);
  append<Mean>(out, series);
  append<Median>(out, series);
  append<Variance>(out, series);
  append<StandardDeviation>(out, series);
  append<Length>(out, series);
  append<Maximum>(out, series);
  append<Minimum>(out, series);
  append<RootMeanSquare>(out, series);
  append<SumValues>(out, series);
  return out;
}

}  // namespace features::minimal::oop
