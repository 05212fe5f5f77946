// extract_columns.hpp: the features of every series (or range) of one flat buffer, on the pool.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "columnar/feature_selection.hpp"
#include "columnar/median_defined.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// The first series (lowest index) whose median could not be taken, and why.
struct MedianFailure {
  std::size_t series;
  MedianProblem problem;
};

// Series i is the doubles [offsets[i], offsets[i + 1]) from `values` (which need not be aligned for
// a double); `offsets` holds at least one position, never
// falls and stays within `values` (the caller has checked). `out` is a table of one row per
// series and one column per selected feature, column by column (the count of series apart):
// out[j * count + i] gets feature selection[j] of series i.
//
// With `skip_nan` every series is computed over its values other than NaN (in order), and a
// series with none left gets length 0 and NaN for every other feature. Without it, a series
// whose median cannot be taken is not computed, and when the median is selected the first such
// series is returned (the rows of the others are written all the same); nothing is reported.
//
// The series are spread over the pool in chunks; `interrupted` is polled as by
// `extractor::pool::run_indexed`, and `extractor::Interrupted` ends the call the same way.
std::optional<MedianFailure> extract_columns(
    const void* values, std::span<const std::size_t> offsets,
    const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same for ranges that may overlap and come in any order: range i is the doubles
// [starts[i], ends[i]) of `values` (`starts` and `ends` of one size; every range within
// `values`, starts[i] <= ends[i], as the caller has checked); MedianFailure::series is the
// index of the range. Each range is computed from its own first value on, like a series of its
// own (no sum carries over from another range). The ranges are chunked by their lengths, in two
// parallel passes over them.
std::optional<MedianFailure> extract_ranges(
    const void* values, std::span<const std::size_t> starts, std::span<const std::size_t> ends,
    const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same for the count windows of a grouped buffer, whose bounds are never stored: group g is
// [group_offsets[g], group_offsets[g + 1]) of `values` (never falling, within `values`), its
// windows w in [window_offsets[g], window_offsets[g + 1]), as count_window_offsets gives them
// for `step`; the k-th window of group g is the `size` values from group_offsets[g] + k * step,
// cut at the group's end. MedianFailure::series is the index of the window.
std::optional<MedianFailure> extract_count_windows(
    const void* values, std::span<const std::size_t> group_offsets,
    std::span<const std::int64_t> window_offsets, std::size_t size, std::size_t step,
    const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
