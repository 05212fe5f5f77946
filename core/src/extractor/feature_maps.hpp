// feature_maps.hpp: the driver's input and output maps, and the records between them.
#pragma once

#include "extractor/feature_map.hpp"
#include "features/common/series_view.hpp"
#include "runtime/name.hpp"
#include "runtime/string_map.hpp"

namespace extractor {

using features::common::SeriesView;

// One input item: series name (owned UTF-8 copy) to a view of the series' numbers.
using SeriesMap = runtime::StringMap<SeriesView>;

// One result item: series name to that series' features.
using ItemFeatures = runtime::StringMap<FeatureMap>;

// Borrowed references into one `SeriesMap` entry; nothing is copied.
struct SeriesRef {
  const runtime::Name* name;
  SeriesView series;
};

// The result for one series: an owned copy of its name and its features.
struct SeriesFeatures {
  runtime::Name name;
  FeatureMap features;
};

}  // namespace extractor
