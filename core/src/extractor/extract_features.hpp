// extract_features.hpp: the batch driver, the extraction engine's single entry point.
#pragma once

#include <span>
#include <vector>

#include "extractor/feature_maps.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/interrupted.hpp"
#include "extractor/thread_pool.hpp"

namespace extractor {

// Applies the minimal feature set to every series of every item on the worker pool. Result i
// belongs to item i. Reads the batch in place and keeps nothing of it. The only failure is an
// `InternalFailure` from a feature (the lowest-index one when several fail); nothing partial is
// returned then.
//
// While the calling thread waits for the pool it calls `interrupted()` every ~20 ms; once that
// returns true, the call's remaining work is dropped and, when none of its tasks is running any
// more, `Interrupted` is thrown (also when a feature failed in the meantime). A check that throws
// ends the call the same way, with its own exception.
std::vector<ItemFeatures> extract_features(
    std::span<const SeriesMap> batch, FunctionRef<bool()> interrupted = pool::kNeverInterrupted);

}  // namespace extractor
