// extract_features.cpp: two nested indexed maps, items and then each item's series.
#include "extractor/extract_features.hpp"

#include "extractor/thread_pool.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"

namespace extractor {
namespace {

using features::minimal::oop::MinimalFeatureSet;

// The pool's work estimates, in element units. Besides its points, a series costs about as much
// as this many points (the ten features' calls, its records and map, its share of the result);
// an item adds its map and vectors.
constexpr std::size_t kSeriesOverhead = 256;
constexpr std::size_t kItemOverhead = 256;

std::size_t series_work(const SeriesView& series) { return series.size() + kSeriesOverhead; }

std::size_t item_work(const SeriesMap& item) {
  std::size_t work = kItemOverhead;
  for (const auto& [name, series] : item) work += series_work(series);
  return work;
}

SeriesFeatures series_step(const MinimalFeatureSet& feature_set, const SeriesRef& ref) {
  features::common::FeatureRecords records = feature_set.apply(ref.series);
  return SeriesFeatures{*ref.name, FeatureMap::from_records(records)};
}

ItemFeatures item_step(const MinimalFeatureSet& feature_set, const SeriesMap& item,
                       FunctionRef<bool()> interrupted) {
  std::vector<SeriesRef> refs;
  refs.reserve(item.size());
  std::size_t work = 0;
  for (const auto& [name, series] : item) {
    refs.push_back(SeriesRef{&name, series});
    work += series_work(series);
  }

  std::vector<SeriesFeatures> series;
  series.reserve(refs.size());
  pool::map_into(
      refs.size(), [&](std::size_t i) { return series_step(feature_set, refs[i]); }, series, work,
      interrupted);
  refs = {};

  ItemFeatures features;
  features.reserve(series.size());
  for (auto& one : series) features.emplace(std::move(one.name), std::move(one.features));
  return features;
}

}  // namespace

std::vector<ItemFeatures> extract_features(std::span<const SeriesMap> batch,
                                           FunctionRef<bool()> interrupted) {
  const MinimalFeatureSet feature_set;
  std::vector<ItemFeatures> result;
  result.reserve(batch.size());
  pool::thread_count();  // the first call of the process starts the pool, even for no items
  std::size_t work = 0;
  for (const SeriesMap& item : batch) work += item_work(item);
  pool::map_into(
      batch.size(), [&](std::size_t i) { return item_step(feature_set, batch[i], interrupted); },
      result, work, interrupted);
  return result;
}

}  // namespace extractor
