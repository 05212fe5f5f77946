// extract_columns.cpp: chunks of consecutive series, each chunk a task of the pool.
#include "columnar/extract_columns.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "columnar/series_features.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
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

}  // namespace

std::optional<MedianFailure> extract_columns(const void* values,
                                             std::span<const std::size_t> offsets,
                                             const FeatureSelection& selection, bool skip_nan,
                                             double* out,
                                             extractor::FunctionRef<bool()> interrupted) {
  const auto* bytes = static_cast<const unsigned char*>(values);
  const std::size_t count = offsets.size() - 1;
  const bool median_checked = !skip_nan && selection.has(Feature::kMedian);
  const std::size_t threads = extractor::pool::thread_count();
  const std::size_t work = offsets.back() - offsets.front() + count * kSeriesOverhead;
  const runtime::FallibleVector<std::size_t> starts =
      chunk_starts(offsets, std::clamp<std::size_t>(work / (threads * kChunksPerThread),
                                                    kMinChunkWork, kMaxChunkWork));
  const std::size_t chunks = starts.size() - 1;
  std::atomic<std::size_t> first_failure{kNoFailure};

  const auto run_chunk = [&](std::size_t c) {
    // The series without its NaNs, for the chunk's series that have any.
    runtime::FallibleVector<double> scratch;
    for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
      SeriesView series(bytes + offsets[i] * sizeof(double), offsets[i + 1] - offsets[i]);
      double* row = out + i;  // its features at row[j * count]
      if (skip_nan && holds_nan(series)) series = without_nan(series, scratch);
      if (skip_nan && series.empty()) {
        write_nothing_left(selection, row, count);
      } else if (median_checked && median_problem(series) != MedianProblem::kNone) {
        lower_to(first_failure, i);
        return;  // later series of the chunk cannot be the first failure
      } else {
        series_features(series, selection, row, count);
      }
    }
  };
  extractor::pool::run_indexed(chunks, run_chunk, work, interrupted);

  const std::size_t failed = first_failure.load();
  if (failed == kNoFailure) return std::nullopt;
  const SeriesView series(bytes + offsets[failed] * sizeof(double),
                          offsets[failed + 1] - offsets[failed]);
  return MedianFailure{failed, median_problem(series)};
}

}  // namespace columnar
