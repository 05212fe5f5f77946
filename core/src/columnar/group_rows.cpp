// group_rows.cpp: a parallel stable counting sort by code, in one level or two.
//
// With few groups every chunk counts every code, and the rows go straight to their places. With
// many, per-chunk counts of every code would take chunks x groups counters (far more than the
// rows for a million groups), so the rows are first put in order of code ranges (at most kRanges
// of them, counted per chunk), and then each range, whose codes span few counters, is counted
// and scattered on its own. Rows stay in frame order throughout, which makes the sort stable.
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

constexpr std::size_t kRanges = 256;
constexpr std::size_t kRowsPerChunk = std::size_t{1} << 16;
// Direct grouping: chunks a pool thread gets, and rows there must be for each counter.
constexpr std::size_t kDirectChunksPerThread = 4;
constexpr std::size_t kDirectRowsPerCounter = 4;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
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

GroupingOutcome group_rows(const RowGroupingInput& in) {
  const std::size_t rows = in.rows;
  const std::size_t groups = in.groups;
  // Few groups: counters for every group in every chunk of a few chunks a thread cost little,
  // and the rows go straight to their places (each range one code). Otherwise codes >> shift
  // picks the range, at most kRanges of them.
  const std::size_t direct_chunks = pool::thread_count() * kDirectChunksPerThread;
  const bool direct = groups * direct_chunks <= rows / kDirectRowsPerCounter;
  unsigned shift = 0;
  while (!direct && (groups >> shift) >= kRanges) ++shift;
  const std::size_t ranges = groups == 0 ? 1 : ((groups - 1) >> shift) + 1;
  const std::size_t chunk_rows =
      direct ? std::max<std::size_t>(1, (rows + direct_chunks - 1) / direct_chunks) : kRowsPerChunk;
  const std::size_t chunks = std::max<std::size_t>(1, (rows + chunk_rows - 1) / chunk_rows);
  const bool ordered = in.order.has_value();

  // A row's value as it goes into the buffer (NaN where marked missing), and whether it stays.
  const auto value_of = [&](std::size_t r, const Converted& converted) {
    return in.missing && in.missing->load<std::uint8_t>(r) != 0
               ? std::numeric_limits<double>::quiet_NaN()
               : converted.value;
  };
  const auto kept = [&](double value) { return !(in.skip_missing && value != value); };

  RowGrouping out;
  out.offsets.assign(groups + 1, 0);
  out.firsts.assign(groups, std::numeric_limits<std::int64_t>::max());

  // Pass 1: the kept rows of each range, per chunk; the first row of every group; the first bad
  // code or value.
  std::vector<std::uint32_t> counts(chunks * ranges, 0);
  std::atomic<std::size_t> bad_code{kNone};
  std::atomic<std::size_t> inexact{kNone};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::uint32_t* count = counts.data() + c * ranges;
    const std::size_t end = std::min(rows, (c + 1) * chunk_rows);
    for (std::size_t r = c * chunk_rows; r < end; ++r) {
      const std::uint64_t code = code_at(in.codes, r);
      if (code >= groups) {
        lower_to(bad_code, r);
        return;
      }
      const Converted converted = convert(in.values, r);
      if (!converted.exact) lower_to(inexact, r);
      // Lowered only while this row is earlier: after a group's first rows, only reads.
      std::atomic_ref<std::int64_t> first(out.firsts[code]);
      std::int64_t seen = first.load(std::memory_order_relaxed);
      const auto row = static_cast<std::int64_t>(r);
      while (row < seen && !first.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
      }
      if (kept(value_of(r, converted))) ++count[code >> shift];
    }
  }, rows);
  if (bad_code.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kCodeOutOfRange, bad_code.load()}};
  if (inexact.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kInexactValue, inexact.load()}};
  for (std::int64_t& first : out.firsts) {
    if (first == std::numeric_limits<std::int64_t>::max()) first = -1;
  }

  // Where each chunk's kept rows of each range go: range by range, chunks in order within one.
  std::vector<std::size_t> range_start(ranges + 1, 0);
  std::vector<std::size_t> cursor(chunks * ranges);
  {
    std::size_t at = 0;
    for (std::size_t b = 0; b < ranges; ++b) {
      range_start[b] = at;
      for (std::size_t c = 0; c < chunks; ++c) {
        cursor[c * ranges + b] = at;
        at += counts[c * ranges + b];
      }
    }
    range_start[ranges] = at;
  }
  counts = {};
  const std::size_t total = range_start[ranges];

  out.value_count = total;
  out.values.reset(new double[std::max<std::size_t>(total, 1)]);
  out.offsets[groups] = static_cast<std::int64_t>(total);
  std::unique_ptr<std::uint64_t[]> keys(
      ordered ? new std::uint64_t[std::max<std::size_t>(total, 1)] : nullptr);

  // Pass 2: the kept rows' codes, values (and keys) in order of range, stable; with one code a
  // range, that is their place.
  std::unique_ptr<std::uint32_t[]> range_codes(
      direct ? nullptr : new std::uint32_t[std::max<std::size_t>(total, 1)]);
  std::unique_ptr<double[]> range_values(
      direct ? nullptr : new double[std::max<std::size_t>(total, 1)]);
  std::unique_ptr<std::uint64_t[]> range_keys(
      ordered && !direct ? new std::uint64_t[std::max<std::size_t>(total, 1)] : nullptr);
  double* const value_slots = direct ? out.values.get() : range_values.get();
  std::uint64_t* const key_slots = direct ? keys.get() : range_keys.get();
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t* next = cursor.data() + c * ranges;
    const std::size_t end = std::min(rows, (c + 1) * chunk_rows);
    for (std::size_t r = c * chunk_rows; r < end; ++r) {
      const double value = value_of(r, convert(in.values, r));
      if (!kept(value)) continue;
      const auto code = static_cast<std::uint32_t>(code_at(in.codes, r));
      const std::size_t slot = next[code >> shift]++;
      if (!direct) range_codes[slot] = code;
      value_slots[slot] = value;
      if (ordered) key_slots[slot] = in.order->column.load<std::uint64_t>(r);
    }
  }, rows);
  cursor = {};

  if (direct) {
    for (std::size_t g = 0; g < groups; ++g) {
      out.offsets[g] = static_cast<std::int64_t>(range_start[g]);
    }
  } else {
    // Pass 3: per range, count its codes, then put its values (and keys) in place.
    pool::run_indexed(ranges, [&](std::size_t b) {
      const std::size_t first_code = b << shift;
      const std::size_t codes_here = std::min(groups, (b + 1) << shift) - first_code;
      std::vector<std::size_t> next(codes_here, 0);
      for (std::size_t k = range_start[b]; k < range_start[b + 1]; ++k) {
        ++next[range_codes[k] - first_code];
      }
      std::size_t at = range_start[b];
      for (std::size_t g = 0; g < codes_here; ++g) {
        out.offsets[first_code + g] = static_cast<std::int64_t>(at);
        at += std::exchange(next[g], at);
      }
      for (std::size_t k = range_start[b]; k < range_start[b + 1]; ++k) {
        const std::size_t slot = next[range_codes[k] - first_code]++;
        out.values[slot] = range_values[k];
        if (ordered) keys[slot] = range_keys[k];
      }
    }, total);
  }
  range_codes.reset();
  range_values.reset();
  range_keys.reset();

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
