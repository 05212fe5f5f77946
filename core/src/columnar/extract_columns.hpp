// extract_columns.hpp: the features of every series (or range) of one flat buffer, on the pool.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "columnar/column_chunks.hpp"
#include "columnar/feature_selection.hpp"
#include "columnar/median_defined.hpp"
#include "columnar/windows.hpp"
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
// series is returned; each chunk of series stops at its first such series, so `out` is then
// written only in part and is not to be used.
//
// The series are spread over the pool in chunks; `interrupted` is polled as by
// `extractor::pool::run_indexed`, and `extractor::Interrupted` ends the call the same way.
std::optional<MedianFailure> extract_columns(
    const void* values, std::span<const std::size_t> offsets,
    const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Series that lie in a second buffer: series[k] (ascending, each below the count of series) is
// the doubles [offsets[k], offsets[k + 1]) of `values` (which need not be aligned), in place of
// its own range of the first buffer. `offsets` holds series.size() + 1 positions, never falls
// and stays within `values` (the caller has checked).
struct SeriesAside {
  const void* values = nullptr;
  std::span<const std::size_t> series;
  std::span<const std::size_t> offsets;
};

// extract_columns with the series of `aside` taken from its buffer: so a column whose series
// are in order but a few can be computed in place, those few sorted into a small buffer of their
// own. A MedianFailure names the series by its index, as without `aside`.
std::optional<MedianFailure> extract_columns(
    const void* values, std::span<const std::size_t> offsets, const SeriesAside& aside,
    const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same over a buffer of chunks one after another (the chunks of a column, float64 and
// contiguous, read where they lie): every series not in `aside` lies within one chunk (the
// caller has checked; series_across_chunks finds the others), a series that crosses a bound
// between chunks lies in `aside`.
std::optional<MedianFailure> extract_columns(
    const ColumnChunks& values, std::span<const std::size_t> offsets, const SeriesAside& aside,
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

// The same into rows of a larger table: feature j of range i at out[j * stride + i], `stride`
// (the table's rows) at least the count of ranges. Several calls fill one table, each its own
// block of rows.
std::optional<MedianFailure> extract_ranges(
    const void* values, std::span<const std::size_t> starts, std::span<const std::size_t> ends,
    const FeatureSelection& selection, bool skip_nan, double* out, std::size_t stride,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Ranges whose positions are those of a second buffer: the ranges of the blocks [from[k], to[k])
// of consecutive ones (ascending, disjoint, within the count of ranges) lie in `values` there
// (which need not be aligned), the others in the first buffer.
struct RangesAside {
  const void* values = nullptr;
  std::span<const std::size_t> from;
  std::span<const std::size_t> to;
};

// extract_ranges with the ranges of `aside` read from its buffer: windows over a column whose
// groups are in order but a few, those few sorted into a buffer of their own.
std::optional<MedianFailure> extract_ranges(
    const void* values, std::span<const std::size_t> starts, std::span<const std::size_t> ends,
    const RangesAside& aside, const FeatureSelection& selection, bool skip_nan, double* out,
    std::size_t stride,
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

// The same with the groups of `aside` (its series, as long as their spans of the buffer) read
// from its buffer, their windows cut there.
std::optional<MedianFailure> extract_count_windows(
    const void* values, std::span<const std::size_t> group_offsets,
    std::span<const std::int64_t> window_offsets, std::size_t size, std::size_t step,
    const SeriesAside& aside, const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same into rows of a larger table: feature j of window w at out[j * stride + w], `stride`
// at least the count of windows (so each value column of a wide frame, sorted aside in a buffer
// of its own, fills its own block of rows of one table).
std::optional<MedianFailure> extract_count_windows(
    const void* values, std::span<const std::size_t> group_offsets,
    std::span<const std::int64_t> window_offsets, std::size_t size, std::size_t step,
    const SeriesAside& aside, const FeatureSelection& selection, bool skip_nan, double* out,
    std::size_t stride,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same over several buffers that share one grouping and so one cut (the value columns of one
// frame, each holding every position of the cut): feature j of window w of buffer c at
// outs[c][j * stride + w], `stride` at least the count of windows. The buffers are computed in
// turn, each over the same chunks of windows; MedianFailure::series is c * count + w for window
// w of buffer c, the first in that order whose median cannot be taken.
std::optional<MedianFailure> extract_count_windows(
    std::span<const void* const> columns, const CountCut& cut, const FeatureSelection& selection,
    bool skip_nan, std::span<double* const> outs, std::size_t stride,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
