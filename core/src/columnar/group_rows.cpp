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
#include <cstring>
#include <limits>
#include <utility>

#include "columnar/huge_pages.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;

constexpr std::size_t kRanges = 256;
constexpr std::size_t kRowsPerChunk = std::size_t{1} << 16;
// Direct grouping: chunks a pool thread gets, and rows there must be for each counter.
constexpr std::size_t kDirectChunksPerThread = 4;
constexpr std::size_t kDirectRowsPerCounter = 4;
// Direct grouping writes to as many places at once as there are groups; past this many, the two
// levels are faster (5*10^6 shuffled rows: 31,250 groups at 9 threads 23 -> 17 ms, 10^5 groups
// at 2 threads 98 -> 49 ms; 10^4 groups about even).
constexpr std::size_t kDirectMaxGroups = std::size_t{1} << 14;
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

// Readers of a row's code and of its value as it goes into the buffer (NaN where marked
// missing). The general ones switch on the element type at every row; the common layouts (codes
// of one fixed type, contiguous float64 values without a mask) are read directly, which keeps
// the passes below short loops that the compiler can schedule.
struct AnyCodes {
  Column codes;
  std::uint64_t operator()(std::size_t r) const noexcept { return code_at(codes, r); }
};

template <class T>
struct PlainCodes {  // contiguous codes of type T; negative ones become huge, out of range
  const unsigned char* data;
  std::uint64_t operator()(std::size_t r) const noexcept {
    T code;
    std::memcpy(&code, data + r * sizeof(T), sizeof code);
    return static_cast<std::uint64_t>(code);
  }
};

struct AnyValues {
  Column values;
  std::optional<Column> missing;
  Converted operator()(std::size_t r) const noexcept {
    if (missing && missing->load<std::uint8_t>(r) != 0) {
      return {std::numeric_limits<double>::quiet_NaN(), true};
    }
    return convert(values, r);
  }
};

struct PlainFloat64 {  // contiguous float64 without a mask: every value exact
  const unsigned char* data;
  Converted operator()(std::size_t r) const noexcept {
    double value;
    std::memcpy(&value, data + r * sizeof(double), sizeof value);
    return {value, true};
  }
};

template <class Codes, class Values>
GroupingOutcome group_with(const RowGroupingInput& in, const Codes code_of,
                           const Values value_of) {
  const std::size_t rows = in.rows;
  const std::size_t groups = in.groups;
  // Few groups: counters for every group in every chunk of a few chunks a thread cost little,
  // and the rows go straight to their places (each range one code), at few places at once.
  // Otherwise codes >> shift picks the range, at most kRanges of them.
  const std::size_t direct_chunks = pool::thread_count() * kDirectChunksPerThread;
  const bool direct =
      groups <= kDirectMaxGroups && groups * direct_chunks <= rows / kDirectRowsPerCounter;
  unsigned shift = 0;
  while (!direct && (groups >> shift) >= kRanges) ++shift;
  const std::size_t ranges = groups == 0 ? 1 : ((groups - 1) >> shift) + 1;
  const std::size_t chunk_rows =
      direct ? std::max<std::size_t>(1, (rows + direct_chunks - 1) / direct_chunks) : kRowsPerChunk;
  const std::size_t chunks = std::max<std::size_t>(1, (rows + chunk_rows - 1) / chunk_rows);
  const bool ordered = in.order.has_value();
  // In two levels the kept rows' numbers go along with their codes, and each range finds the
  // first rows of its groups among its own entries, which are in frame order; otherwise (and for
  // the rows left out) the first rows are lowered in the first pass, at scattered places.
  const bool rows_carried = !direct && rows <= std::numeric_limits<std::uint32_t>::max();

  // Whether a row's value stays in the buffer.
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
      const std::uint64_t code = code_of(r);
      if (code >= groups) {
        lower_to(bad_code, r);
        return;
      }
      const Converted converted = value_of(r);
      if (!converted.exact) lower_to(inexact, r);
      const bool keep = kept(converted.value);
      if (!rows_carried || !keep) {
        // Lowered only while this row is earlier: after a group's first rows, only reads.
        std::atomic_ref<std::int64_t> first(out.firsts[code]);
        std::int64_t seen = first.load(std::memory_order_relaxed);
        const auto row = static_cast<std::int64_t>(r);
        while (row < seen && !first.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
        }
      }
      if (keep) ++count[code >> shift];
    }
  }, rows);
  if (bad_code.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kCodeOutOfRange, bad_code.load()}};
  if (inexact.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kInexactValue, inexact.load()}};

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

  // The buffers written at scattered places below, each asked for huge pages before its first
  // write.
  const auto fresh = [total]<class T>(T* block) {
    if (block != nullptr) ask_huge_pages(block, total * sizeof(T));
    return block;
  };
  out.value_count = total;
  out.values.reset(fresh(new double[std::max<std::size_t>(total, 1)]));
  out.offsets[groups] = static_cast<std::int64_t>(total);
  std::unique_ptr<std::uint64_t[]> keys(
      fresh(ordered ? new std::uint64_t[std::max<std::size_t>(total, 1)] : nullptr));

  // Pass 2: the kept rows' codes, values (and keys) in order of range, stable; with one code a
  // range, that is their place.
  std::unique_ptr<std::uint32_t[]> range_codes(
      fresh(direct ? nullptr : new std::uint32_t[std::max<std::size_t>(total, 1)]));
  std::unique_ptr<double[]> range_values(
      fresh(direct ? nullptr : new double[std::max<std::size_t>(total, 1)]));
  std::unique_ptr<std::uint64_t[]> range_keys(
      fresh(ordered && !direct ? new std::uint64_t[std::max<std::size_t>(total, 1)] : nullptr));
  std::unique_ptr<std::uint32_t[]> range_rows(
      fresh(rows_carried ? new std::uint32_t[std::max<std::size_t>(total, 1)] : nullptr));
  double* const value_slots = direct ? out.values.get() : range_values.get();
  std::uint64_t* const key_slots = direct ? keys.get() : range_keys.get();
  pool::run_indexed(chunks, [&](std::size_t c) {
    // The destinations in locals (null where not written), which the loop keeps in registers
    // across its stores rather than reading them again through the captures after each one.
    std::uint32_t* const codes_to = range_codes.get();
    std::uint32_t* const rows_to = range_rows.get();
    double* const values_to = value_slots;
    std::uint64_t* const keys_to = key_slots;
    const unsigned range_shift = shift;
    std::size_t* const next = cursor.data() + c * ranges;
    const std::size_t end = std::min(rows, (c + 1) * chunk_rows);
    for (std::size_t r = c * chunk_rows; r < end; ++r) {
      const double value = value_of(r).value;
      if (!kept(value)) continue;
      const auto code = static_cast<std::uint32_t>(code_of(r));
      const std::size_t slot = next[code >> range_shift]++;
      if (codes_to != nullptr) codes_to[slot] = code;
      if (rows_to != nullptr) rows_to[slot] = static_cast<std::uint32_t>(r);
      values_to[slot] = value;
      if (keys_to != nullptr) keys_to[slot] = in.order->column.load<std::uint64_t>(r);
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
        const std::size_t g = range_codes[k] - first_code;
        if (rows_carried && next[g] == 0) {
          // The group's first kept row; a row left out before it was found in the first pass.
          std::int64_t& first = out.firsts[first_code + g];
          first = std::min(first, static_cast<std::int64_t>(range_rows[k]));
        }
        ++next[g];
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
  range_rows.reset();
  for (std::int64_t& first : out.firsts) {
    if (first == std::numeric_limits<std::int64_t>::max()) first = -1;
  }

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

// Calls group_with with the readers that fit the codes and values.
template <class Values>
GroupingOutcome with_values(const RowGroupingInput& in, const Values value_of) {
  if (in.codes.type == ElementType::kUInt32 && in.codes.stride == sizeof(std::uint32_t)) {
    return group_with(in, PlainCodes<std::uint32_t>{in.codes.data}, value_of);
  }
  if (in.codes.type == ElementType::kInt64 && in.codes.stride == sizeof(std::int64_t)) {
    return group_with(in, PlainCodes<std::int64_t>{in.codes.data}, value_of);
  }
  return group_with(in, AnyCodes{in.codes}, value_of);
}

}  // namespace

GroupingOutcome group_rows(const RowGroupingInput& in) {
  if (!in.missing && in.values.type == ElementType::kFloat64 &&
      in.values.stride == sizeof(double)) {
    return with_values(in, PlainFloat64{in.values.data});
  }
  return with_values(in, AnyValues{in.values, in.missing});
}

}  // namespace columnar
