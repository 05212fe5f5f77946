// growing_run.hpp: the features of a run of windows that share their first value, each one value
// longer than the last.
#pragma once

#include <cstddef>

#include "columnar/feature_selection.hpp"
#include "columnar/sliding_median.hpp"

namespace columnar {

// The least windows a run must hold for growing_run_features to pay.
inline constexpr std::size_t kLeastGrowingRun = 4;

// Window k of the run is the `length + k` doubles from position `first` of the buffer at
// `bytes` (which need not be aligned), for k in [0, windows); `length` is 2 or more, and the
// run's values [first, first + length + windows - 1) hold no NaN (the caller has checked).
// Writes feature selection[j] of window k to out[j * stride + k], each bit for bit what
// series_features gives for that window alone. `median` is the chunk's sliding median: the
// run's first window slides from the range it holds where it can, and it is left holding the
// run's last window.
void growing_run_features(const unsigned char* bytes, std::size_t first, std::size_t length,
                          std::size_t windows, const FeatureSelection& selection, double* out,
                          std::size_t stride, SlidingWindow& median);

}  // namespace columnar
