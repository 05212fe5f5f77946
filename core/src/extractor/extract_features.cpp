// extract_features.cpp: two nested indexed maps, items and then each item's series.
#include "extractor/extract_features.hpp"

#include "extractor/thread_pool.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"

namespace extractor {
namespace {

using features::minimal::oop::MinimalFeatureSet;

// The fixed cost of one series beside its points (maps, name copy), in element units.
constexpr std::size_t kSeriesOverhead = 256;

// The estimated work of an item's series, for the pool's division of the work.
std::size_t series_work(const SeriesMap& item) {
  std::size_t work = 0;
  for (const auto& entry : item) work += entry.second.size() + kSeriesOverhead;
  return work;
}

// The work of the batch, counted only as far as `enough`: beyond it the pool divides freely.
std::size_t batch_work(std::span<const SeriesMap> batch, std::size_t enough) {
  std::size_t work = 0;
  for (const SeriesMap& item : batch) {
    work += series_work(item) + kSeriesOverhead;
    if (work >= enough) return pool::kUnknownWork;
  }
  return work;
}

SeriesFeatures series_step(const MinimalFeatureSet& feature_set, const SeriesRef& ref) {
  features::common::FeatureRecords records = feature_set.apply(ref.series);
  FeatureMap features;
  if (!records.empty()) features.reserve(records.size());
  for (auto& record : records) {
    // A repeated name keeps its first key and takes the later value.
    auto [slot, inserted] = features.try_emplace(std::move(record.name), record.value);
    if (!inserted) slot->second = record.value;
  }
  return SeriesFeatures{*ref.name, std::move(features)};
}

ItemFeatures item_step(const MinimalFeatureSet& feature_set, const SeriesMap& item,
                       FunctionRef<bool()> interrupted) {
  std::vector<SeriesRef> refs;
  refs.reserve(item.size());
  for (const auto& [name, series] : item) refs.push_back(SeriesRef{&name, series});

  std::vector<SeriesFeatures> series;
  series.reserve(refs.size());
  pool::map_into(
      refs.size(), [&](std::size_t i) { return series_step(feature_set, refs[i]); }, series,
      series_work(item), interrupted);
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
  pool::map_into(
      batch.size(), [&](std::size_t i) { return item_step(feature_set, batch[i], interrupted); },
      result, batch_work(batch, 2 * pool::kMinTaskWork), interrupted);
  return result;
}

}  // namespace extractor
