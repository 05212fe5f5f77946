// extract_features.hpp: the batch driver, the extraction engine's single entry point.
#pragma once

#include <span>
#include <vector>

#include "extractor/feature_maps.hpp"

namespace extractor {

// Applies the minimal feature set to every series of every item on the worker pool. Result i
// belongs to item i. Reads the batch in place and keeps nothing of it. The only failure is an
// `InternalFailure` from a feature (the lowest-index one when several fail); nothing partial is
// returned then.
std::vector<ItemFeatures> extract_features(std::span<const SeriesMap> batch);

}  // namespace extractor
