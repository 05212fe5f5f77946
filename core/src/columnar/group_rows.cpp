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
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "columnar/huge_pages.hpp"
#include "columnar/key_order.hpp"
#include "columnar/value_readers.hpp"
#include "extractor/thread_pool.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using Interruption = extractor::FunctionRef<bool()>;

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
// Scatter buffers from this size on are faulted in before the scatter (fault_in).
constexpr std::size_t kFaultInFromBytes = std::size_t{1} << 28;

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Readers of a row's code (those of its value are in value_readers.hpp). The general one
// switches on the element type at every row; codes of one fixed type, contiguous, are read
// directly, which keeps the passes below short loops that the compiler can schedule.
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

struct RowNumbers {  // each row's own number in place of its value (row_numbers)
  Converted operator()(std::size_t r) const noexcept { return {static_cast<double>(r), true}; }
  static constexpr bool may_round() noexcept { return false; }
  RowNumbers cursor(std::size_t /*first*/) const noexcept { return *this; }
};

// Values in chunks (RowGroupingInput::value_chunks), contiguous float64 ones without a mask
// (kPlain) or any others with the mask of the whole column. Each pass reads a chunk of rows in
// ascending order through a cursor, which keeps the values' chunk that holds the row it read
// last and looks for the next one only when a row passes that chunk's end: one compare a row.
template <bool kPlain>
struct ChunkedValues {
  std::span<const Column> chunks;
  std::span<const std::size_t> starts;
  std::optional<Column> missing;

  bool may_round() const noexcept {
    return !kPlain && std::any_of(chunks.begin(), chunks.end(), rounds);
  }

  class Cursor {
   public:
    Cursor(const ChunkedValues& whole, std::size_t first) noexcept : whole_(&whole) { seek(first); }
    Converted operator()(std::size_t r) noexcept {
      if (r >= end_) seek(r);
      if constexpr (kPlain) {
        double value;
        std::memcpy(&value, column_.data + (r - start_) * sizeof(double), sizeof value);
        return {value, true};
      } else {
        if (whole_->missing && whole_->missing->load<std::uint8_t>(r) != 0) {
          return {std::numeric_limits<double>::quiet_NaN(), true};
        }
        return convert(column_, r - start_);
      }
    }

   private:
    // The chunk that holds row r: the last one that starts at r or before it, which is never
    // an empty one. A cursor made at the end of the rows (a pass over no rows) reads none.
    void seek(std::size_t r) noexcept {
      const auto starts = whole_->starts;
      const auto after = std::upper_bound(starts.begin(), starts.end(), r);
      if (after == starts.end()) return;
      const auto k = static_cast<std::size_t>(after - starts.begin() - 1);
      column_ = whole_->chunks[k];
      start_ = starts[k];
      end_ = starts[k + 1];
    }
    const ChunkedValues* whole_;
    Column column_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
  };
  Cursor cursor(std::size_t first) const noexcept { return Cursor(*this, first); }
};

// Lowers a group's first row to `row` unless it holds an earlier one.
void lower_first(std::int64_t& slot, std::size_t row) {
  std::atomic_ref<std::int64_t> first(slot);
  std::int64_t seen = first.load(std::memory_order_relaxed);
  const auto r = static_cast<std::int64_t>(row);
  while (r < seen && !first.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
  }
}

// Leaves the NaNs out of every group (the rare path: missing values with skip_missing). Two
// passes over the groups in parallel: the values each keeps, then a copy of them, in order, into
// a new buffer.
void drop_nans(RowGrouping& out, Interruption interrupted) {
  const std::size_t groups = out.offsets.size() - 1;
  constexpr std::size_t kGroupsPerTask = 1024;
  const std::size_t tasks = (groups + kGroupsPerTask - 1) / kGroupsPerTask;
  const double* const values = out.values.get();
  HugeVector<std::int64_t> kept(groups + 1, 0);
  pool::run_indexed(tasks, [&](std::size_t t) {
    const std::size_t end = std::min(groups, (t + 1) * kGroupsPerTask);
    for (std::size_t g = t * kGroupsPerTask; g < end; ++g) {
      std::int64_t count = 0;
      for (auto k = out.offsets[g]; k < out.offsets[g + 1]; ++k) count += values[k] == values[k];
      kept[g + 1] = count;
    }
  }, out.value_count + groups, interrupted);
  for (std::size_t g = 0; g < groups; ++g) kept[g + 1] += kept[g];
  const auto total = static_cast<std::size_t>(kept[groups]);
  HugeBlock<double> compact(total);
  // The keys kept go along with their values.
  const bool keys = static_cast<bool>(out.keys);
  HugeBlock<std::uint64_t> compact_keys = keys ? HugeBlock<std::uint64_t>(total)
                                               : HugeBlock<std::uint64_t>();
  pool::run_indexed(tasks, [&](std::size_t t) {
    const std::size_t end = std::min(groups, (t + 1) * kGroupsPerTask);
    for (std::size_t g = t * kGroupsPerTask; g < end; ++g) {
      auto at = static_cast<std::size_t>(kept[g]);
      for (auto k = out.offsets[g]; k < out.offsets[g + 1]; ++k) {
        if (values[k] != values[k]) continue;
        if (keys) compact_keys[at] = out.keys[static_cast<std::size_t>(k)];
        compact[at++] = values[k];
      }
    }
  }, out.value_count + groups, interrupted);
  out.values = std::move(compact);
  if (keys) out.keys = std::move(compact_keys);
  out.value_count = total;
  out.offsets = std::move(kept);
}

// A block that the scatter writes; null where it writes none.
struct ScatterBlock {
  void* data;
  std::size_t bytes;
};

// Faults in every page of the blocks, in slices of 16 MiB on the pool, when together they are
// large. Every chunk of the scatter writes into every range of codes, so its first chunks would
// otherwise fault in every page of its buffers (and the kernel zero them), on as many threads as
// run those chunks and with no check for an interruption until they are done: on one thread,
// about a second for 3*10^7 rows.
void fault_in(std::initializer_list<ScatterBlock> blocks, Interruption interrupted) {
  constexpr std::size_t kSliceBytes = std::size_t{1} << 24;
  constexpr std::size_t kPageBytes = 4096;
  std::size_t total = 0;
  for (const ScatterBlock& block : blocks) total += block.data == nullptr ? 0 : block.bytes;
  if (total < kFaultInFromBytes) return;
  runtime::FallibleVector<ScatterBlock> slices;
  for (const ScatterBlock& block : blocks) {
    if (block.data == nullptr) continue;
    for (std::size_t at = 0; at < block.bytes; at += kSliceBytes) {
      slices.push_back({static_cast<unsigned char*>(block.data) + at,
                        std::min(kSliceBytes, block.bytes - at)});
    }
  }
  pool::run_indexed(slices.size(), [&](std::size_t s) {
    auto* const bytes = static_cast<unsigned char*>(slices[s].data);
    // The scatter writes every byte afterwards: what is stored here does not matter, only that
    // a store reaches each page.
    for (std::size_t at = 0; at < slices[s].bytes; at += kPageBytes) {
      std::atomic_ref<unsigned char>(bytes[at]).store(0, std::memory_order_relaxed);
    }
  }, total / 4, interrupted);
}

template <class Codes, class Values>
GroupingOutcome group_with(const RowGroupingInput& in, const Codes code_of, const Values value_of,
                           Interruption interrupted) {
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
  // First rows: directly, each chunk offers its first row of every code it meets; in two levels
  // the rows' numbers go along with their codes, and each range finds the first rows of its
  // groups among its own entries, which are in frame order; past 2^32 rows, every row is offered.
  const bool firsts = in.first_rows;
  const bool firsts_in_ranges =
      firsts && !direct && rows <= std::numeric_limits<std::uint32_t>::max();
  const bool firsts_per_row = firsts && !direct && !firsts_in_ranges;
  const bool check_exact = value_of.may_round();

  RowGrouping out;
  out.offsets.assign(groups + 1, 0);
  if (firsts) out.firsts.assign(groups, std::numeric_limits<std::int64_t>::max());

  // The buffers written at scattered places in pass 2, and the grouped values: taken before the
  // passes, so that where they cannot be had the call ends before it reads the rows. Blocks that
  // a grouping does not write stay empty (null).
  out.value_count = rows;
  out.values = HugeBlock<double>(rows);
  out.offsets[groups] = static_cast<std::int64_t>(rows);
  HugeBlock<std::uint64_t> keys =
      ordered ? HugeBlock<std::uint64_t>(rows) : HugeBlock<std::uint64_t>();
  HugeBlock<std::uint32_t> range_codes =
      direct ? HugeBlock<std::uint32_t>() : HugeBlock<std::uint32_t>(rows);
  HugeBlock<double> range_values = direct ? HugeBlock<double>() : HugeBlock<double>(rows);
  HugeBlock<std::uint64_t> range_keys =
      ordered && !direct ? HugeBlock<std::uint64_t>(rows) : HugeBlock<std::uint64_t>();
  HugeBlock<std::uint32_t> range_rows =
      firsts_in_ranges ? HugeBlock<std::uint32_t>(rows) : HugeBlock<std::uint32_t>();

  // Pass 1: the rows of each range, per chunk (every row goes into the buffer; NaNs that are to
  // be left out are taken out at the end, where there are any); the first row of every group;
  // the first bad code or value. Values are read here only where they may round.
  HugeBlock<std::size_t> slots(chunks * ranges);
  std::atomic<std::size_t> bad_code{kNone};
  std::atomic<std::size_t> inexact{kNone};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t* const count = slots.get() + c * ranges;
    std::fill(count, count + ranges, 0);
    const unsigned range_shift = shift;
    const std::size_t end = std::min(rows, (c + 1) * chunk_rows);
    auto values_here = value_of.cursor(c * chunk_rows);
    for (std::size_t r = c * chunk_rows; r < end; ++r) {
      const std::uint64_t code = code_of(r);
      if (code >= groups) {
        lower_to(bad_code, r);
        return;
      }
      if (check_exact && !values_here(r).exact) lower_to(inexact, r);
      const std::size_t before = count[code >> range_shift]++;
      if (direct ? firsts && before == 0 : firsts_per_row) lower_first(out.firsts[code], r);
    }
  }, rows, interrupted);
  if (bad_code.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kCodeOutOfRange, bad_code.load()}};
  if (inexact.load() != kNone)
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kInexactValue, inexact.load()}};

  // Where each chunk's rows of each range go: range by range, chunks in order within one. The
  // counts become those places, in parallel over blocks of ranges (a range's counts lie a chunk's
  // counters apart).
  constexpr std::size_t kRangesPerTask = 512;
  const std::size_t range_tasks = (ranges + kRangesPerTask - 1) / kRangesPerTask;
  runtime::FallibleVector<std::size_t> range_start(ranges + 1, 0);
  pool::run_indexed(range_tasks, [&](std::size_t t) {
    const std::size_t end = std::min(ranges, (t + 1) * kRangesPerTask);
    for (std::size_t b = t * kRangesPerTask; b < end; ++b) {
      std::size_t total = 0;
      for (std::size_t c = 0; c < chunks; ++c) total += slots[c * ranges + b];
      range_start[b + 1] = total;
    }
  }, chunks * ranges, interrupted);
  for (std::size_t b = 0; b < ranges; ++b) range_start[b + 1] += range_start[b];
  pool::run_indexed(range_tasks, [&](std::size_t t) {
    const std::size_t end = std::min(ranges, (t + 1) * kRangesPerTask);
    for (std::size_t b = t * kRangesPerTask; b < end; ++b) {
      std::size_t at = range_start[b];
      for (std::size_t c = 0; c < chunks; ++c) at += std::exchange(slots[c * ranges + b], at);
    }
  }, chunks * ranges, interrupted);

  // Pass 2: the rows' codes, values (and keys) in order of range, stable; with one code a range,
  // that is their place.
  double* const value_slots = direct ? out.values.get() : range_values.get();
  std::uint64_t* const key_slots = direct ? keys.get() : range_keys.get();
  fault_in({{range_codes.get(), rows * sizeof(std::uint32_t)},
            {range_rows.get(), rows * sizeof(std::uint32_t)},
            {value_slots, rows * sizeof(double)},
            {key_slots, rows * sizeof(std::uint64_t)}},
           interrupted);
  // The codes are read again here, and another thread may have written them since pass 1: each
  // code and place is clamped into range (a compare each), and each chunk counts on in a copy of
  // its places, so that where it ends can be checked against where the next chunk's rows of each
  // range start (or, for the last chunk, where the range ends). Any difference means the codes
  // changed: the grouping is refused then rather than returned with rows in the wrong places.
  std::atomic<bool> nan_seen{false};
  std::atomic<bool> changed{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t* const starts = slots.get() + c * ranges;
    runtime::FallibleVector<std::size_t> places(starts, starts + ranges);
    // The destinations in locals (null where not written), which the loop keeps in registers
    // across its stores rather than reading them again through the captures after each one.
    std::uint32_t* const codes_to = range_codes.get();
    std::uint32_t* const rows_to = range_rows.get();
    double* const values_to = value_slots;
    std::uint64_t* const keys_to = key_slots;
    const unsigned range_shift = shift;
    std::size_t* const next = places.data();
    // Without rows these wrap but are not used; with rows, pass 1 found codes below groups.
    const std::uint64_t last_code = groups - 1;
    const std::size_t last_slot = rows - 1;
    bool nan = false;
    const std::size_t end = std::min(rows, (c + 1) * chunk_rows);
    auto values_here = value_of.cursor(c * chunk_rows);
    for (std::size_t r = c * chunk_rows; r < end; ++r) {
      const double value = values_here(r).value;
      const auto code = static_cast<std::uint32_t>(std::min(code_of(r), last_code));
      const std::size_t slot = std::min(next[code >> range_shift]++, last_slot);
      if (codes_to != nullptr) codes_to[slot] = code;
      if (rows_to != nullptr) rows_to[slot] = static_cast<std::uint32_t>(r);
      values_to[slot] = value;
      if (keys_to != nullptr) keys_to[slot] = in.order->column.load<std::uint64_t>(r);
      nan |= value != value;
    }
    if (nan) nan_seen.store(true, std::memory_order_relaxed);
    const std::size_t* const ends = c + 1 < chunks ? starts + ranges : range_start.data() + 1;
    if (!std::equal(next, next + ranges, ends)) changed.store(true, std::memory_order_relaxed);
  }, rows, interrupted);
  slots.reset();
  if (changed.load()) {
    return {std::nullopt, GroupingProblem{GroupingProblem::Kind::kCodesChanged, 0}};
  }

  if (direct) {
    for (std::size_t g = 0; g < groups; ++g) {
      out.offsets[g] = static_cast<std::int64_t>(range_start[g]);
    }
  } else {
    // Pass 3: per range, count its codes, then put its values (and keys) in place.
    pool::run_indexed(ranges, [&](std::size_t b) {
      const std::size_t first_code = b << shift;
      const std::size_t codes_here = std::min(groups, (b + 1) << shift) - first_code;
      runtime::FallibleVector<std::size_t> next(codes_here, 0);
      for (std::size_t k = range_start[b]; k < range_start[b + 1]; ++k) {
        const std::size_t g = range_codes[k] - first_code;
        if (firsts_in_ranges && next[g] == 0) {
          out.firsts[first_code + g] = static_cast<std::int64_t>(range_rows[k]);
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
    }, rows, interrupted);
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
    sort_groups(keys.get(), out.values.get(), std::span<const std::int64_t>(out.offsets),
                in.order->column.type == ElementType::kFloat64, in.order->int_min_missing,
                interrupted);
    if (in.keep_keys) out.keys = std::move(keys);
  }
  // Sorting first and leaving the NaNs out then keeps the others in the same order as leaving
  // them out first would.
  if (in.skip_missing && nan_seen.load()) drop_nans(out, interrupted);
  return {std::move(out), std::nullopt};
}

// Calls group_with with the readers that fit the codes and values.
template <class Values>
GroupingOutcome with_values(const RowGroupingInput& in, const Values value_of,
                            Interruption interrupted) {
  if (in.codes.type == ElementType::kUInt32 && in.codes.stride == sizeof(std::uint32_t)) {
    return group_with(in, PlainCodes<std::uint32_t>{in.codes.data}, value_of, interrupted);
  }
  if (in.codes.type == ElementType::kInt64 && in.codes.stride == sizeof(std::int64_t)) {
    return group_with(in, PlainCodes<std::int64_t>{in.codes.data}, value_of, interrupted);
  }
  return group_with(in, AnyCodes{in.codes}, value_of, interrupted);
}

}  // namespace

GroupingOutcome group_rows(const RowGroupingInput& in, Interruption interrupted) {
  if (in.row_numbers) return with_values(in, RowNumbers{}, interrupted);
  if (!in.value_chunks.empty()) {
    if (!in.missing && plain_float64(in.value_chunks)) {
      return with_values(in, ChunkedValues<true>{in.value_chunks, in.chunk_starts, std::nullopt},
                         interrupted);
    }
    return with_values(in, ChunkedValues<false>{in.value_chunks, in.chunk_starts, in.missing},
                       interrupted);
  }
  if (!in.missing && plain_float64(in.values)) {
    return with_values(in, PlainFloat64{in.values.data}, interrupted);
  }
  return with_values(in, AnyValues{in.values, in.missing}, interrupted);
}

}  // namespace columnar
