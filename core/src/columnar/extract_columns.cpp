// extract_columns.cpp: chunks of consecutive series, each chunk a task of the pool.
#include "columnar/extract_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "columnar/column_chunks.hpp"
#include "columnar/growing_run.hpp"
#include "columnar/monotone_run.hpp"
#include "columnar/series_features.hpp"
#include "columnar/sliding_median.hpp"
#include "columnar/sliding_run.hpp"
#include "columnar/windows.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/median.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

// Besides its points a series costs about as much as this many points (ten calls, one row).
constexpr std::size_t kSeriesOverhead = 32;
// Chunks per pool thread at least (for balance), and the work of a chunk (in points): at most
// as much as takes about a millisecond, since the pool stops a call between tasks only.
constexpr std::size_t kChunksPerThread = 16;
constexpr std::size_t kMinChunkWork = std::size_t{1} << 12;
constexpr std::size_t kMaxChunkWork = std::size_t{1} << 18;

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// A series with nothing left once its NaNs are out: length 0 and NaN for the rest.
void write_nothing_left(const FeatureSelection& selection, double* out, std::size_t stride) {
  for (std::size_t j = 0; j < selection.size(); ++j) {
    out[j * stride] =
        selection[j] == Feature::kLength ? 0.0 : features::minimal::functional::kQuietNaN;
  }
}

// The values of `series` other than NaN, in order, in `scratch` (grown, never shrunk).
SeriesView without_nan(SeriesView series, runtime::FallibleVector<double>& scratch) {
  if (scratch.size() < series.size()) scratch.resize(series.size());
  std::size_t kept = 0;
  for (const double x : series) {
    scratch[kept] = x;
    kept += x == x ? 1 : 0;
  }
  return SeriesView(scratch.data(), kept);
}

// The first series of each chunk of consecutive series (and `count` at the end), each chunk
// closed once its work reaches `target`; a longer series is a chunk of its own.
//
// The work of the series before series i is a strictly increasing function of i, read off the
// offsets, so each chunk's end is found by a binary search rather than by a pass over all the
// series (which, on a million short series, takes about a millisecond before any task starts).
runtime::FallibleVector<std::size_t> chunk_starts(std::span<const std::size_t> offsets,
                                                  std::size_t target) {
  const std::size_t count = offsets.size() - 1;
  const auto work_before = [&](std::size_t i) {
    return offsets[i] - offsets[0] + i * kSeriesOverhead;
  };
  runtime::FallibleVector<std::size_t> starts{0};
  while (starts.back() != count) {
    const std::size_t start = starts.back();
    // The first end past `start` whose chunk's work reaches the target, or `count`.
    std::size_t low = start + 1;
    std::size_t high = count;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (work_before(middle) - work_before(start) >= target) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    starts.push_back(low);
  }
  return starts;
}

// Lowers `slot` to `index` unless it holds a lower one already.
void lower_to(std::atomic<std::size_t>& slot, std::size_t index) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (index < seen && !slot.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
  }
}

// The first range of each chunk of ranges in any order (and `count` at the end). The ranges are
// cut into blocks of kRangesPerBlock; the blocks' work is summed on the pool, which sets the
// chunks' target, and then each block is cut greedily into chunks on the pool: no chunk crosses
// a block, so a block of short ranges is one chunk, and a range past the target one of its own.
template <class Bounds>
runtime::FallibleVector<std::size_t> range_chunk_starts(const Bounds& bounds, std::size_t count,
                                            std::size_t threads, std::size_t& work,
                                            extractor::FunctionRef<bool()> interrupted) {
  constexpr std::size_t kRangesPerBlock = std::size_t{1} << 12;
  const std::size_t blocks = (count + kRangesPerBlock - 1) / kRangesPerBlock;
  const auto block_end = [&](std::size_t b) { return std::min(count, (b + 1) * kRangesPerBlock); };
  runtime::FallibleVector<std::size_t> block_work(blocks, 0);
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    std::size_t sum = 0;
    for (std::size_t i = b * kRangesPerBlock; i < block_end(b); ++i) {
      sum += bounds.end(i) - bounds.begin(i) + kSeriesOverhead;
    }
    block_work[b] = sum;
  }, count, interrupted);
  work = 0;
  for (const std::size_t w : block_work) work += w;
  const std::size_t target = std::clamp<std::size_t>(work / (threads * kChunksPerThread),
                                                     kMinChunkWork, kMaxChunkWork);
  runtime::FallibleVector<runtime::FallibleVector<std::size_t>> block_starts(blocks);
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    runtime::FallibleVector<std::size_t>& cuts = block_starts[b];
    cuts.push_back(b * kRangesPerBlock);
    std::size_t sum = 0;
    for (std::size_t i = b * kRangesPerBlock; i < block_end(b); ++i) {
      if (sum >= target) {
        cuts.push_back(i);
        sum = 0;
      }
      sum += bounds.end(i) - bounds.begin(i) + kSeriesOverhead;
    }
  }, count, interrupted);
  runtime::FallibleVector<std::size_t> starts;
  for (const runtime::FallibleVector<std::size_t>& cuts : block_starts) {
    starts.insert(starts.end(), cuts.begin(), cuts.end());
  }
  starts.push_back(count);
  return starts;
}

// Series i of the offsets: [offsets[i], offsets[i + 1]).
struct OffsetBounds {
  std::span<const std::size_t> offsets;
  std::size_t begin(std::size_t i) const noexcept { return offsets[i]; }
  std::size_t end(std::size_t i) const noexcept { return offsets[i + 1]; }
  // The starts and the ends of series i on.
  const std::size_t* begins_from(std::size_t i) const noexcept { return offsets.data() + i; }
  const std::size_t* ends_from(std::size_t i) const noexcept { return offsets.data() + i + 1; }
};

// Range i of two lists of positions: [starts[i], ends[i]).
struct RangeBounds {
  std::span<const std::size_t> starts;
  std::span<const std::size_t> ends;
  std::size_t begin(std::size_t i) const noexcept { return starts[i]; }
  std::size_t end(std::size_t i) const noexcept { return ends[i]; }
  const std::size_t* begins_from(std::size_t i) const noexcept { return starts.data() + i; }
  const std::size_t* ends_from(std::size_t i) const noexcept { return ends.data() + i; }
};

// The count windows of `cut`, never stored. `group` remembers the last window's group, so that
// windows asked for in order find theirs in a step: each chunk works on a copy of its own.
struct CountBounds {
  CountCut cut;
  mutable std::size_t group = 0;

  std::size_t begin(std::size_t i) const noexcept { return at(i).start; }
  std::size_t end(std::size_t i) const noexcept { return at(i).end; }

 private:
  CountWindow at(std::size_t i) const noexcept {
    const CountWindow window = count_window_at(cut, i, group);
    group = window.group;
    return window;
  }
};

// The windows from `i` on (before `limit`) each of which starts `start_step` positions (0 or 1)
// and ends one position after the last, the first of at least two positions: 1 where range i
// starts no such run.
template <class Bounds>
std::size_t run_at(const Bounds& bounds, std::size_t i, std::size_t limit,
                   std::size_t start_step) noexcept {
  const std::size_t begin = bounds.begin(i);
  const std::size_t end = bounds.end(i);
  if (end - begin < 2) return 1;
  std::size_t run = 1;
  while (i + run < limit && bounds.begin(i + run) == begin + start_step * run &&
         bounds.end(i + run) == end + run) {
    ++run;
  }
  return run;
}

// Windows of one length, each one position after the last.
template <class Bounds>
std::size_t sliding_run_at(const Bounds& bounds, std::size_t i, std::size_t limit) noexcept {
  return run_at(bounds, i, limit, 1);
}

// Windows that share their first position, each one position longer than the last.
template <class Bounds>
std::size_t growing_run_at(const Bounds& bounds, std::size_t i, std::size_t limit) noexcept {
  return run_at(bounds, i, limit, 0);
}

// The windows from `i` on (before `limit`) of two or more positions each whose starts and ends
// never fall, each starting before the last one ends (series one after the other are no such
// run) and close enough to it for the median to slide (where it does not, a selection over a
// copy of each window is cheaper than the sorted window the run keeps) or short enough to be
// sorted afresh, up to the first window that starts a run one position apart of
// kLeastSlidingRun windows or a growing one of kLeastGrowingRunApart (whose own computation is
// cheaper): 1 where range i starts no such run. One pass, which follows where the latest
// windows one position apart and one longer began.
template <class Bounds>
std::size_t monotone_run_at(const Bounds& bounds, std::size_t i, std::size_t limit) noexcept {
  if (bounds.end(i) - bounds.begin(i) < 2) return 1;
  std::size_t sliding_from = i;  // the first of the latest windows each one position on
  std::size_t growing_from = i;  // the first of the latest windows each one position longer
  std::size_t w = i + 1;
  for (; w < limit; ++w) {
    const std::size_t before_begin = bounds.begin(w - 1);
    const std::size_t before_end = bounds.end(w - 1);
    const std::size_t begin = bounds.begin(w);
    const std::size_t end = bounds.end(w);
    if (begin >= before_end || end - begin < 2 ||
        !(SlidingWindow::slides(before_begin, before_end, begin, end) ||
          (begin >= before_begin && end >= before_end && end - begin <= kSortedAfreshUpTo))) {
      break;
    }
    if (begin != before_begin + 1 || end != before_end + 1) sliding_from = w;
    if (begin != before_begin || end != before_end + 1) growing_from = w;
    if (w + 1 - sliding_from >= kLeastSlidingRun) return std::max<std::size_t>(1, sliding_from - i);
    if (w + 1 - growing_from >= kLeastGrowingRunApart) {
      return std::max<std::size_t>(1, growing_from - i);
    }
  }
  return w - i;
}

// Bounds held in arrays, which a monotone run reads window by window (count windows' are
// computed, never stored: their runs are the sliding ones).
template <class Bounds>
concept StoredBounds = requires(const Bounds& bounds) { bounds.begins_from(0); };

// The chunk starts with the ends of the blocks of `aside` among them, so that no chunk holds
// ranges of both buffers.
runtime::FallibleVector<std::size_t> cut_at_blocks(
    const runtime::FallibleVector<std::size_t>& starts, const RangesAside& aside) {
  if (aside.from.empty()) return starts;
  runtime::FallibleVector<std::size_t> edges;
  for (std::size_t k = 0; k < aside.from.size(); ++k) {
    edges.push_back(aside.from[k]);
    edges.push_back(aside.to[k]);
  }
  runtime::FallibleVector<std::size_t> out(starts.size() + edges.size());
  const auto last =
      std::set_union(starts.begin(), starts.end(), edges.begin(), edges.end(), out.begin());
  out.erase(std::unique(out.begin(), last), out.end());
  return out;
}

// The features of the series of `bounds` in the chunks given, on the pool, those of `aside`
// from its buffer (series by offsets only: they never slide), and the chunks within the blocks
// of `ranges_aside` (cut at their ends) with their positions in its buffer; feature j of series
// i at out[j * stride + i]. `values` is one block, or for series by offsets the chunks of a
// column, each series not aside within one of them: series one after another never slide or form
// runs (each starts where the last ends), so only one block is looked at for those; the ranges
// of `ranges_aside` go with one block.
template <class Bounds>
std::optional<MedianFailure> extract_chunks(const ColumnChunks& values, const Bounds& bounds,
                                            std::size_t stride,
                                            std::span<const std::size_t> starts,
                                            std::size_t work, const FeatureSelection& selection,
                                            bool skip_nan, double* out,
                                            extractor::FunctionRef<bool()> interrupted,
                                            const SeriesAside& aside = {},
                                            const RangesAside& ranges_aside = {}) {
  const bool one_block = values.chunks.size() == 1;
  const unsigned char* const main_bytes = values.chunks[0].data;
  // Series i where it lies: in `block` (the one block, or the side buffer of ranges aside), or
  // in the chunk of values that holds it, looked for from `chunk` on (a task's series rise).
  const auto in_place = [&](const unsigned char* block, const Bounds& at, std::size_t i,
                            std::size_t& chunk) {
    const std::size_t begin = at.begin(i);
    const std::size_t length = at.end(i) - begin;
    if (one_block) return SeriesView(block + begin * sizeof(double), length);
    while (chunk + 2 < values.starts.size() && begin >= values.starts[chunk + 1]) ++chunk;
    return SeriesView(values.chunks[chunk].data + (begin - values.starts[chunk]) * sizeof(double),
                      length);
  };
  const auto* side_bytes = static_cast<const unsigned char*>(aside.values);
  // The buffer that range i's positions are in.
  const auto buffer_of = [&](std::size_t i) {
    const auto k = static_cast<std::size_t>(
        std::upper_bound(ranges_aside.from.begin(), ranges_aside.from.end(), i) -
        ranges_aside.from.begin());
    const bool in_side = k > 0 && i < ranges_aside.to[k - 1];
    return in_side ? static_cast<const unsigned char*>(ranges_aside.values) : main_bytes;
  };
  const bool median_checked = !skip_nan && selection.has(Feature::kMedian);
  const std::size_t chunks = starts.size() - 1;
  std::atomic<std::size_t> first_failure{kNoFailure};
  // The first series of `aside` from series i on.
  const auto aside_from = [&](std::size_t i) {
    return static_cast<std::size_t>(
        std::lower_bound(aside.series.begin(), aside.series.end(), i) - aside.series.begin());
  };
  const auto aside_view = [&](std::size_t k) {
    return SeriesView(side_bytes + aside.offsets[k] * sizeof(double),
                      aside.offsets[k + 1] - aside.offsets[k]);
  };
  const auto series_of = [&](std::size_t i) {
    const std::size_t k = aside_from(i);
    if (k < aside.series.size() && aside.series[k] == i) return aside_view(k);
    std::size_t chunk = one_block ? 0 : chunk_of(values.starts, bounds.begin(i));
    return in_place(buffer_of(i), bounds, i, chunk);
  };

  const bool median = selection.has(Feature::kMedian);
  const auto run_chunk = [&](std::size_t c) {
    const Bounds here = bounds;  // the chunk's own, where bounds remember where they were
    const unsigned char* const bytes = buffer_of(starts[c]);  // the same for all its ranges
    // The series without its NaNs, for the chunk's series that have any.
    runtime::FallibleVector<double> scratch;
    SlidingWindow window;  // the last series' values sorted, while the series slide
    std::size_t one_by_one_until = 0;  // a run of windows found to hold a NaN goes one by one
    std::size_t next_aside = aside_from(starts[c]);  // the chunk's series aside, in turn
    // The chunk of values that holds the task's series in place, moving forward with them.
    std::size_t chunk = one_block || starts[c] == starts[c + 1]
                            ? 0
                            : chunk_of(values.starts, here.begin(starts[c]));
    for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
      const bool in_aside = next_aside < aside.series.size() && aside.series[next_aside] == i;
      if (one_block && !in_aside && i >= one_by_one_until) {
        const std::size_t first = here.begin(i);
        const std::size_t length = here.end(i) - first;
        const std::size_t run = sliding_run_at(here, i, starts[c + 1]);
        const std::size_t growing = run == 1 ? growing_run_at(here, i, starts[c + 1]) : 1;
        std::size_t monotone = 1;
        if constexpr (StoredBounds<Bounds>) {
          if (run < kLeastSlidingRun && growing < kLeastGrowingRunApart) {
            monotone = monotone_run_at(here, i, starts[c + 1]);
          }
        }
        // A short growing run within a longer monotone one is computed in it.
        const bool sliding = run >= kLeastSlidingRun;
        const bool moves = !sliding && monotone >= kLeastMonotoneRun && monotone > growing;
        const bool grows = !sliding && !moves && growing >= kLeastGrowingRun;
        const std::size_t windows = sliding ? run : grows ? growing : monotone;
        if (sliding || grows || moves) {
          if (!holds_nan(SeriesView(bytes + first * sizeof(double),
                                    here.end(i + windows - 1) - first))) {
            if (sliding) {
              sliding_run_features(bytes, first, length, run, selection, out + i, stride, window);
            } else if (grows) {
              growing_run_features(bytes, first, length, growing, selection, out + i, stride,
                                   window);
            } else if constexpr (StoredBounds<Bounds>) {
              monotone_run_features(bytes, here.begins_from(i), here.ends_from(i), windows,
                                    selection, out + i, stride, window);
            }
            i += windows - 1;
            continue;
          }
          one_by_one_until = i + windows;
        }
      }
      SeriesView series = in_aside ? aside_view(next_aside++) : in_place(bytes, here, i, chunk);
      double* row = out + i;  // its features at row[j * stride]
      const bool has_nan = holds_nan(series);
      if (skip_nan && has_nan) series = without_nan(series, scratch);
      if (skip_nan && series.empty()) {
        write_nothing_left(selection, row, stride);
      } else if (median_checked && median_problem(series) != MedianProblem::kNone) {
        lower_to(first_failure, i);
        return;  // later series of the chunk cannot be the first failure
      } else if (median && one_block && !in_aside && !has_nan && series.size() >= 2 &&
                 window.slides_to(here.begin(i), here.end(i))) {
        const double middle =
            window.median_after_slide(series, bytes, here.begin(i), here.end(i));
        series_features(series, selection, row, stride, &middle);
      } else if (median && one_block && !in_aside && !has_nan && series.size() >= 2 &&
                 i + 1 < starts[c + 1] &&
                 SlidingWindow::slides(here.begin(i), here.end(i), here.begin(i + 1),
                                       here.end(i + 1))) {
        // The first of ranges that slide: sorted, so that the next can slide from it.
        const double middle = window.median_afresh(series, here.begin(i), here.end(i));
        series_features(series, selection, row, stride, &middle);
      } else {
        window.forget();
        series_features(series, selection, row, stride);
      }
    }
  };
  extractor::pool::run_indexed(chunks, run_chunk, work, interrupted);

  const std::size_t failed = first_failure.load();
  if (failed == kNoFailure) return std::nullopt;
  return MedianFailure{failed, median_problem(series_of(failed))};
}

// `values` as the one chunk of a buffer (its end is never read: every position lies in it).
OneChunk as_one_block(const void* values) noexcept {
  return OneChunk(
      Column{static_cast<const unsigned char*>(values), sizeof(double), ElementType::kFloat64});
}

// The features of the count windows of `cut` over each of `columns` in turn, with the windows of
// `aside`'s blocks read from its buffer (one column only).
std::optional<MedianFailure> count_windows_of(std::span<const void* const> columns,
                                              const CountCut& cut, const RangesAside& aside,
                                              const FeatureSelection& selection, bool skip_nan,
                                              std::span<double* const> outs, std::size_t stride,
                                              extractor::FunctionRef<bool()> interrupted) {
  const std::size_t groups = cut.begins.size();
  const auto count = static_cast<std::size_t>(cut.windows.back());
  // The work of a group's windows: at most its length each, and the series overhead.
  std::size_t work = 0;
  std::size_t longest = 1;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t length = std::min(cut.size, cut.ends[g] - cut.begins[g]);
    const auto windows = static_cast<std::size_t>(cut.windows[g + 1] - cut.windows[g]);
    work += windows * (length + kSeriesOverhead);
    if (windows != 0) longest = std::max(longest, length);
  }
  // Chunks of as many consecutive windows as make the target's work at their longest, the same
  // for every buffer, cut at the ends of the blocks aside.
  const std::size_t target = std::clamp<std::size_t>(
      work / (extractor::pool::thread_count() * kChunksPerThread), kMinChunkWork, kMaxChunkWork);
  const std::size_t per_chunk = std::max<std::size_t>(1, target / (longest + kSeriesOverhead));
  runtime::FallibleVector<std::size_t> starts;
  for (std::size_t i = 0; i < count; i += per_chunk) starts.push_back(i);
  starts.push_back(count);
  const runtime::FallibleVector<std::size_t> chunks = cut_at_blocks(starts, aside);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::optional<MedianFailure> failure =
        extract_chunks(as_one_block(columns[c]).chunks(), CountBounds{cut}, stride, chunks, work,
                       selection, skip_nan, outs[c], interrupted, {}, aside);
    if (failure) return MedianFailure{c * count + failure->series, failure->problem};
  }
  return std::nullopt;
}

}  // namespace

std::optional<MedianFailure> extract_count_windows(
    std::span<const void* const> columns, const CountCut& cut, const FeatureSelection& selection,
    bool skip_nan, std::span<double* const> outs, std::size_t stride,
    extractor::FunctionRef<bool()> interrupted) {
  return count_windows_of(columns, cut, {}, selection, skip_nan, outs, stride, interrupted);
}

std::optional<MedianFailure> extract_count_windows(
    const void* values, std::span<const std::size_t> group_offsets,
    std::span<const std::int64_t> window_offsets, std::size_t size, std::size_t step,
    const SeriesAside& aside, const FeatureSelection& selection, bool skip_nan, double* out,
    extractor::FunctionRef<bool()> interrupted) {
  return extract_count_windows(values, group_offsets, window_offsets, size, step, aside,
                               selection, skip_nan, out,
                               static_cast<std::size_t>(window_offsets.back()), interrupted);
}

std::optional<MedianFailure> extract_count_windows(
    const void* values, std::span<const std::size_t> group_offsets,
    std::span<const std::int64_t> window_offsets, std::size_t size, std::size_t step,
    const SeriesAside& aside, const FeatureSelection& selection, bool skip_nan, double* out,
    std::size_t stride, extractor::FunctionRef<bool()> interrupted) {
  const GroupsAside groups_aside{aside.series, aside.offsets};
  const GroupSpans spans = group_spans(group_offsets, groups_aside);
  const WindowBlocks blocks = aside_window_blocks(window_offsets, groups_aside);
  const void* const columns[] = {values};
  double* const outs[] = {out};
  return count_windows_of(columns, CountCut::over(spans, window_offsets, size, step),
                          RangesAside{aside.values, blocks.from, blocks.to}, selection, skip_nan,
                          outs, stride, interrupted);
}

std::optional<MedianFailure> extract_count_windows(const void* values,
                                                   std::span<const std::size_t> group_offsets,
                                                   std::span<const std::int64_t> window_offsets,
                                                   std::size_t size, std::size_t step,
                                                   const FeatureSelection& selection, bool skip_nan,
                                                   double* out,
                                                   extractor::FunctionRef<bool()> interrupted) {
  return extract_count_windows(values, group_offsets, window_offsets, size, step, SeriesAside{},
                               selection, skip_nan, out, interrupted);
}

std::optional<MedianFailure> extract_columns(const void* values,
                                             std::span<const std::size_t> offsets,
                                             const SeriesAside& aside,
                                             const FeatureSelection& selection, bool skip_nan,
                                             double* out,
                                             extractor::FunctionRef<bool()> interrupted) {
  return extract_columns(as_one_block(values).chunks(), offsets, aside, selection, skip_nan, out,
                         interrupted);
}

std::optional<MedianFailure> extract_columns(const ColumnChunks& values,
                                             std::span<const std::size_t> offsets,
                                             const SeriesAside& aside,
                                             const FeatureSelection& selection, bool skip_nan,
                                             double* out,
                                             extractor::FunctionRef<bool()> interrupted) {
  const std::size_t count = offsets.size() - 1;
  const std::size_t threads = extractor::pool::thread_count();
  const std::size_t work = offsets.back() - offsets.front() + count * kSeriesOverhead;
  const runtime::FallibleVector<std::size_t> starts =
      chunk_starts(offsets, std::clamp<std::size_t>(work / (threads * kChunksPerThread),
                                                    kMinChunkWork, kMaxChunkWork));
  return extract_chunks(values, OffsetBounds{offsets}, count, starts, work, selection, skip_nan,
                        out, interrupted, aside);
}

std::optional<MedianFailure> extract_columns(const void* values,
                                             std::span<const std::size_t> offsets,
                                             const FeatureSelection& selection, bool skip_nan,
                                             double* out,
                                             extractor::FunctionRef<bool()> interrupted) {
  return extract_columns(values, offsets, SeriesAside{}, selection, skip_nan, out, interrupted);
}

std::optional<MedianFailure> extract_ranges(const void* values,
                                            std::span<const std::size_t> starts,
                                            std::span<const std::size_t> ends,
                                            const FeatureSelection& selection, bool skip_nan,
                                            double* out,
                                            extractor::FunctionRef<bool()> interrupted) {
  return extract_ranges(values, starts, ends, selection, skip_nan, out, starts.size(),
                        interrupted);
}

std::optional<MedianFailure> extract_ranges(const void* values,
                                            std::span<const std::size_t> starts,
                                            std::span<const std::size_t> ends,
                                            const FeatureSelection& selection, bool skip_nan,
                                            double* out, std::size_t stride,
                                            extractor::FunctionRef<bool()> interrupted) {
  return extract_ranges(values, starts, ends, RangesAside{}, selection, skip_nan, out, stride,
                        interrupted);
}

std::optional<MedianFailure> extract_ranges(const void* values, std::span<const std::size_t> starts,
                                            std::span<const std::size_t> ends,
                                            const RangesAside& aside,
                                            const FeatureSelection& selection, bool skip_nan,
                                            double* out, std::size_t stride,
                                            extractor::FunctionRef<bool()> interrupted) {
  const RangeBounds bounds{starts, ends};
  const std::size_t count = starts.size();
  std::size_t work = 0;
  const runtime::FallibleVector<std::size_t> chunks =
      range_chunk_starts(bounds, count, extractor::pool::thread_count(), work, interrupted);
  return extract_chunks(as_one_block(values).chunks(), bounds, stride,
                        cut_at_blocks(chunks, aside), work, selection, skip_nan, out, interrupted,
                        {}, aside);
}

}  // namespace columnar
