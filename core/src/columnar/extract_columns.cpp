// extract_columns.cpp: chunks of consecutive series, each chunk a task of the pool.
#include "columnar/extract_columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "columnar/series_features.hpp"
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
};

// Range i of two lists of positions: [starts[i], ends[i]).
struct RangeBounds {
  std::span<const std::size_t> starts;
  std::span<const std::size_t> ends;
  std::size_t begin(std::size_t i) const noexcept { return starts[i]; }
  std::size_t end(std::size_t i) const noexcept { return ends[i]; }
};

// ---------------------------------------------------------------------------------------------
// Ranges that slide: the median from a sorted copy of the window, kept up to date.

// The values of the last range a chunk computed, sorted, for the next one when the two overlap
// mostly (windows sliding by a step well below their length): the values that left are taken
// out and those that came in put in (each a binary search and a move of the values after it),
// in place of a selection over a fresh copy of every window. A selection's result does not
// depend on how it was found, so the middle values are those of a selection; the sign of a zero
// among them is then settled from the range itself (median_from_middle), as for a selection.
class SlidingWindow {
 public:
  // Whether the range [begin, end) can slide from the window's range.
  bool slides_to(std::size_t begin, std::size_t end) const noexcept {
    return valid_ && slides(begin_, end_, begin, end);
  }

  // Whether [begin, end) follows [from_begin, from_end) closely enough to slide from it:
  // sliding pays while few values change, and a selection over a copy is cheaper otherwise.
  static bool slides(std::size_t from_begin, std::size_t from_end, std::size_t begin,
                     std::size_t end) noexcept {
    if (begin < from_begin || end < from_end || begin > from_end) return false;
    return (begin - from_begin) + (end - from_end) <= (end - begin) / 8;
  }

  // The median of `series` (two or more values, none NaN), which is [begin, end) of the
  // buffer at `bytes` and one the window slides to.
  double median_after_slide(SeriesView series, const unsigned char* bytes, std::size_t begin,
                            std::size_t end) {
    const auto at = [bytes](std::size_t k) {
      double value;
      std::memcpy(&value, bytes + k * sizeof(double), sizeof value);
      return value;
    };
    for (std::size_t k = begin_; k < begin; ++k) {
      const double leaving = at(k);
      // Any of the equal values will do: a zero's sign is settled from the range below.
      const auto found = std::lower_bound(sorted_.begin(), sorted_.end(), leaving, Less{});
      // A value read again differs from the one that came in only where another thread wrote
      // the buffer meanwhile: the window is then sorted afresh from what the range holds now.
      if (found == sorted_.end() || !(*found == leaving)) return median_afresh(series, begin, end);
      sorted_.erase(found);
    }
    for (std::size_t k = end_; k < end; ++k) {
      const double coming = at(k);
      sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), coming, Less{}), coming);
    }
    begin_ = begin;
    end_ = end;
    return middle(series);
  }

  // The median of `series` (two or more values, none NaN), the buffer's [begin, end), from a
  // sort of its values, which the next ranges can slide from.
  double median_afresh(SeriesView series, std::size_t begin, std::size_t end) {
    sorted_.assign(series.begin(), series.end());
    std::sort(sorted_.begin(), sorted_.end(), Less{});
    begin_ = begin;
    end_ = end;
    valid_ = true;
    return middle(series);
  }

  void forget() noexcept { valid_ = false; }

 private:
  // The numbers' order, NaN after them all: a strict weak order even where another thread has
  // written a NaN into a range checked to hold none, so that the sort and the searches stay
  // within the window whatever they meet.
  struct Less {
    bool operator()(double a, double b) const noexcept { return a < b || (a == a && b != b); }
  };

  double middle(SeriesView series) const {
    const std::size_t n = sorted_.size();
    return features::minimal::functional::median_from_middle(series, sorted_[(n - 1) / 2],
                                                             sorted_[n / 2]);
  }

  runtime::FallibleVector<double> sorted_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool valid_ = false;
};

// The features of series 0..count-1 of `bounds` in the chunks given, on the pool.
template <class Bounds>
std::optional<MedianFailure> extract_chunks(const void* values, const Bounds& bounds,
                                            std::size_t count,
                                            std::span<const std::size_t> starts,
                                            std::size_t work, const FeatureSelection& selection,
                                            bool skip_nan, double* out,
                                            extractor::FunctionRef<bool()> interrupted) {
  const auto* bytes = static_cast<const unsigned char*>(values);
  const bool median_checked = !skip_nan && selection.has(Feature::kMedian);
  const std::size_t chunks = starts.size() - 1;
  std::atomic<std::size_t> first_failure{kNoFailure};
  const auto series_of = [&](std::size_t i) {
    return SeriesView(bytes + bounds.begin(i) * sizeof(double), bounds.end(i) - bounds.begin(i));
  };

  const bool median = selection.has(Feature::kMedian);
  const auto run_chunk = [&](std::size_t c) {
    // The series without its NaNs, for the chunk's series that have any.
    runtime::FallibleVector<double> scratch;
    SlidingWindow window;  // the last series' values sorted, while the series slide
    for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
      SeriesView series = series_of(i);
      double* row = out + i;  // its features at row[j * count]
      const bool has_nan = holds_nan(series);
      if (skip_nan && has_nan) series = without_nan(series, scratch);
      if (skip_nan && series.empty()) {
        write_nothing_left(selection, row, count);
      } else if (median_checked && median_problem(series) != MedianProblem::kNone) {
        lower_to(first_failure, i);
        return;  // later series of the chunk cannot be the first failure
      } else if (median && !has_nan && series.size() >= 2 &&
                 window.slides_to(bounds.begin(i), bounds.end(i))) {
        const double middle =
            window.median_after_slide(series, bytes, bounds.begin(i), bounds.end(i));
        series_features(series, selection, row, count, &middle);
      } else if (median && !has_nan && series.size() >= 2 && i + 1 < starts[c + 1] &&
                 SlidingWindow::slides(bounds.begin(i), bounds.end(i), bounds.begin(i + 1),
                                       bounds.end(i + 1))) {
        // The first of ranges that slide: sorted, so that the next can slide from it.
        const double middle = window.median_afresh(series, bounds.begin(i), bounds.end(i));
        series_features(series, selection, row, count, &middle);
      } else {
        window.forget();
        series_features(series, selection, row, count);
      }
    }
  };
  extractor::pool::run_indexed(chunks, run_chunk, work, interrupted);

  const std::size_t failed = first_failure.load();
  if (failed == kNoFailure) return std::nullopt;
  return MedianFailure{failed, median_problem(series_of(failed))};
}

}  // namespace

std::optional<MedianFailure> extract_columns(const void* values,
                                             std::span<const std::size_t> offsets,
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
                        out, interrupted);
}

std::optional<MedianFailure> extract_ranges(const void* values,
                                            std::span<const std::size_t> starts,
                                            std::span<const std::size_t> ends,
                                            const FeatureSelection& selection, bool skip_nan,
                                            double* out,
                                            extractor::FunctionRef<bool()> interrupted) {
  const RangeBounds bounds{starts, ends};
  const std::size_t count = starts.size();
  std::size_t work = 0;
  const runtime::FallibleVector<std::size_t> chunks =
      range_chunk_starts(bounds, count, extractor::pool::thread_count(), work, interrupted);
  return extract_chunks(values, bounds, count, chunks, work, selection, skip_nan, out,
                        interrupted);
}

}  // namespace columnar
