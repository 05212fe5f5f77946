// monotone_run.hpp: the features of a run of windows whose starts and ends never fall, by any
// steps (time windows over keys with gaps).
#pragma once

#include <cstddef>

#include "columnar/feature_selection.hpp"
#include "columnar/sliding_median.hpp"

namespace columnar {

// The least windows a run must hold for monotone_run_features to pay.
inline constexpr std::size_t kLeastMonotoneRun = 8;
// Growing runs shorter than this are computed within a monotone run that holds them, whose lanes
// they would otherwise leave idle and which they would cut in two.
inline constexpr std::size_t kLeastGrowingRunApart = 16;
// Windows up to this length join a monotone run even where the median cannot slide to them: each
// is then sorted afresh, which costs little at that length.
inline constexpr std::size_t kSortedAfreshUpTo = 16;

// Window k of the run is the doubles [starts[k], ends[k]) of the buffer at `bytes` (which need
// not be aligned), for k in [0, windows); every window holds 2 or more values, starts and ends
// never fall from one window to the next, and the run's values [starts[0], ends[windows - 1])
// hold no NaN (the caller has checked). Writes feature selection[j] of window k to
// out[j * stride + k], each bit for bit what series_features gives for that window alone.
// `median` is the chunk's sliding median: the run's first window slides from the range it holds
// where it can, and it is left holding the run's last window.
void monotone_run_features(const unsigned char* bytes, const std::size_t* starts,
                           const std::size_t* ends, std::size_t windows,
                           const FeatureSelection& selection, double* out, std::size_t stride,
                           SlidingWindow& median);

}  // namespace columnar
