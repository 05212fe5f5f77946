// minimal_feature_set.cpp: the members of the minimal feature set, in their order.
#include "features/minimal/oop/minimal_feature_set.hpp"

#include <iterator>

#include "features/minimal/oop/length.hpp"
#include "features/minimal/oop/median.hpp"

namespace features::minimal::oop {
namespace {

template <common::FeatureFunction Member>
void append(common::FeatureRecords& out, common::SeriesView series) {
  common::FeatureRecords records = Member{}.apply(series);
  out.insert(out.end(), std::make_move_iterator(records.begin()),
             std::make_move_iterator(records.end()));
}

}  // namespace

common::FeatureRecords MinimalFeatureSet::apply(common::SeriesView series) const {
  common::FeatureRecords out;
  append<Median>(out, series);
  append<Length>(out, series);
  return out;
}

}  // namespace features::minimal::oop
