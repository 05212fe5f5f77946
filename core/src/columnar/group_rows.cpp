// group_rows.cpp: a parallel stable counting sort by code, in two levels.
//
// Per-chunk counts of every code would take chunks x groups counters (far more than the rows for
// a million groups), so the rows are first put in order of code ranges (at most kRanges of them,
// counted per chunk), and then each range, whose codes span few counters, is counted and
// scattered on its own, rows in frame order throughout, which makes the whole sort stable.
#include "columnar/group_rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "extractor/thread_pool.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;

constexpr std::size_t kRanges = 1024;
constexpr std::size_t kRowsPerChunk = std::size_t{1} << 16;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

bool is_missing(const RowGroupingInput& in, std::size_t row, double value) {
  if (in.missing && in.missing->load<std::uint8_t>(row) != 0) return true;
  return value != value;
}

// Orders keys with missing ones last; ties are left to the stable sort.
struct KeyLess {
  bool floating;
  bool int_min_missing;
  bool operator()(const std::pair<std::uint64_t, double>& a,
                  const std::pair<std::uint64_t, double>& b) const noexcept {
    if (floating) {
      const double x = std::bit_cast<double>(a.first);
      const double y = std::bit_cast<double>(b.first);
      if (y != y) return x == x;
      return x < y;
    }
    const auto x = static_cast<std::int64_t>(a.first);
    const auto y = static_cast<std::int64_t>(b.first);
    if (int_min_missing) {
      const bool x_missing = x == std::numeric_limits<std::int64_t>::min();
      const bool y_missing = y == std::numeric_limits<std::int64_t>::min();
      if (x_missing || y_missing) return !x_missing && y_missing;
    }
    return x < y;
  }
};

}  // namespace

bool codes_never_fall(const Column& codes, std::size_t rows) {
  if (rows < 2) return true;
  const std::size_t chunks = (rows - 1 + kRowsPerChunk - 1) / kRowsPerChunk;
  std::atomic<bool> falls{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(rows, (c + 1) * kRowsPerChunk + 1);
    std::uint64_t previous = code_at(codes, c * kRowsPerChunk);
    for (std::size_t r = c * kRowsPerChunk + 1; r < end; ++r) {
      const std::uint64_t code = code_at(codes, r);
      if (code < previous) {
        falls.store(true, std::memory_order_relaxed);
        return;
      }
      previous = code;
    }
  }, rows);
  return !falls.load();
}

GroupingOutcome group_rows(const RowGroupingInput& in) {
  const std::size_t rows = in.rows;
  const std::size_t groups = in.groups;
  // Codes >> shift picks the range: at most kRanges ranges.
  unsigned shift = 0;
  while ((groups >> shift) >= kRanges) ++shift;
  const std::size_t ranges = groups == 0 ? 1 : ((groups - 1) >> shift) + 1;
  const std::size_t chunks = std::max<std::size_t>(1, (rows + kRowsPerChunk - 1) / kRowsPerChunk);

  // Pass 1: rows and kept rows of each range, per chunk; the first bad code or value.
  std::vector<std::uint32_t> all_counts(chunks * ranges, 0);
  std::vector<std::uint32_t> kept_counts(chunks * ranges, 0);
  std::atomic<std::size_t> bad_code{kNone};
  std::atomic<std::size_t> inexact{kNone};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::uint32_t* all = all_counts.data() + c * ranges;
    std::uint32_t* kept = kept_counts.data() + c * ranges;
    const std::size_t end = std::min(rows, (c + 1) * kRowsPerChunk);
    for (std::size_t r = c * kRowsPerChunk; r < end; ++r) {
      const std::uint64_t code = code_at(in.codes, r);
      if (code >= groups) {
        lower_to(bad_code, r);
        return;
      }
      const Converted value = convert(in.values, r);
      if (!value.exact) lower_to(inexact, r);
      const std::size_t range = static_cast<std::size_t>(code >> shift);
      ++all[range];
      kept[range] += (in.skip_missing && is_missing(in, r, value.value)) ? 0 : 1;
    }
  }, rows);
  if (bad_code.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kCodeOutOfRange, bad_code.load()}};
  if (inexact.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kInexactValue, inexact.load()}};

  // Where each chunk's rows of each range go, range by range, chunks in order within a range.
  std::vector<std::size_t> range_rows(ranges + 1, 0);  // start of each range among all rows
  std::vector<std::size_t> range_kept(ranges + 1, 0);  // start of each range among kept rows
  std::vector<std::size_t> cursor(chunks * ranges);
  {
    std::size_t at = 0;
    std::size_t kept_at = 0;
    for (std::size_t b = 0; b < ranges; ++b) {
      range_rows[b] = at;
      range_kept[b] = kept_at;
      for (std::size_t c = 0; c < chunks; ++c) {
        cursor[c * ranges + b] = at;
        at += all_counts[c * ranges + b];
        kept_at += kept_counts[c * ranges + b];
      }
    }
    range_rows[ranges] = at;
    range_kept[ranges] = kept_at;
  }
  all_counts = {};
  kept_counts = {};

  // Pass 2: row numbers in order of range, stable.
  std::unique_ptr<std::size_t[]> by_range(new std::size_t[rows]);
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t* next = cursor.data() + c * ranges;
    const std::size_t end = std::min(rows, (c + 1) * kRowsPerChunk);
    for (std::size_t r = c * kRowsPerChunk; r < end; ++r) {
      by_range[next[code_at(in.codes, r) >> shift]++] = r;
    }
  }, rows);
  cursor = {};

  RowGrouping out;
  out.value_count = range_kept[ranges];
  out.values.reset(new double[std::max<std::size_t>(out.value_count, 1)]);
  out.offsets.assign(groups + 1, 0);
  out.firsts.assign(groups, -1);
  out.offsets[groups] = static_cast<std::int64_t>(out.value_count);
  const bool ordered = in.order.has_value();
  std::unique_ptr<std::uint64_t[]> keys(ordered ? new std::uint64_t[std::max<std::size_t>(out.value_count, 1)] : nullptr);

  // Pass 3: per range, count its codes, then scatter its kept values (and keys) into place.
  pool::run_indexed(ranges, [&](std::size_t b) {
    const std::size_t first_code = b << shift;
    const std::size_t codes_here = std::min(groups, (b + 1) << shift) - first_code;
    std::vector<std::size_t> next(codes_here, 0);
    for (std::size_t k = range_rows[b]; k < range_rows[b + 1]; ++k) {
      const std::size_t r = by_range[k];
      const std::size_t code = static_cast<std::size_t>(code_at(in.codes, r));
      std::int64_t& first = out.firsts[code];
      if (first < 0) first = static_cast<std::int64_t>(r);
      if (!(in.skip_missing && is_missing(in, r, convert(in.values, r).value))) ++next[code - first_code];
    }
    std::size_t at = range_kept[b];
    for (std::size_t g = 0; g < codes_here; ++g) {
      out.offsets[first_code + g] = static_cast<std::int64_t>(at);
      at += std::exchange(next[g], at);
    }
    for (std::size_t k = range_rows[b]; k < range_rows[b + 1]; ++k) {
      const std::size_t r = by_range[k];
      const double value = convert(in.values, r).value;
      const bool missing = is_missing(in, r, value);
      if (in.skip_missing && missing) continue;
      const std::size_t slot = next[static_cast<std::size_t>(code_at(in.codes, r)) - first_code]++;
      out.values[slot] = missing ? std::numeric_limits<double>::quiet_NaN() : value;
      if (ordered) keys[slot] = in.order->column.load<std::uint64_t>(r);
    }
  }, rows);
  by_range.reset();

  // Pass 4: each group's rows in the order of its keys, stable for ties; groups already in order
  // are left as they are.
  if (ordered) {
    const KeyLess less{in.order->column.type == ElementType::kFloat64, in.order->int_min_missing};
    const std::size_t group_chunks = (groups + 255) / 256;
    pool::run_indexed(group_chunks, [&](std::size_t c) {
      std::vector<std::pair<std::uint64_t, double>> pairs;  // reused by the chunk's groups
      const std::size_t end = std::min(groups, (c + 1) * 256);
      for (std::size_t g = c * 256; g < end; ++g) {
        const auto a = static_cast<std::size_t>(out.offsets[g]);
        const auto b = static_cast<std::size_t>(out.offsets[g + 1]);
        bool sorted = true;
        for (std::size_t k = a + 1; k < b && sorted; ++k) {
          sorted = !less({keys[k], 0.0}, {keys[k - 1], 0.0});
        }
        if (sorted) continue;
        pairs.clear();
        for (std::size_t k = a; k < b; ++k) pairs.emplace_back(keys[k], out.values[k]);
        std::stable_sort(pairs.begin(), pairs.end(), less);
        for (std::size_t k = a; k < b; ++k) out.values[k] = pairs[k - a].second;
      }
    }, out.value_count + groups);
  }
  return {std::move(out), std::nullopt};
}

}  // namespace columnar
