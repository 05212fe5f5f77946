// group_rows.hpp: the rows of a frame grouped by dense codes into one buffer of doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// A key to order each group's rows by: int64 or float64. Missing keys (NaN; with
// `int_min_missing`, the smallest int64, which is how datetimes hold NaT) go last.
struct OrderKey {
  Column column;
  bool int_min_missing = false;
};

struct RowGroupingInput {
  std::size_t rows = 0;
  Column codes;        // integers, each below `groups`
  std::size_t groups = 0;
  Column values;       // any ElementType
  // Or the values as chunks one after another (`values` is not read then): chunk k holds rows
  // chunk_starts[k] .. chunk_starts[k + 1] - 1, and chunk_starts runs from 0 to `rows`. The
  // chunks of a column of Arrow batches are read where they lie, not joined first.
  std::span<const Column> value_chunks;
  std::span<const std::size_t> chunk_starts;  // value_chunks.size() + 1 of them
  std::optional<Column> missing;  // one byte a row, nonzero for a missing value
  std::optional<OrderKey> order;
  bool skip_missing = false;  // leave out missing values and NaNs
  bool first_rows = true;     // find each group's first row (`firsts`); else `firsts` is empty
  bool keep_keys = false;     // with `order`: keep each kept value's key (`keys`)
  // Group each row's number (a double, exact below 2^53) in place of its value, so that the
  // grouping can be applied to other columns afterwards; `values` and `missing` are not read.
  bool row_numbers = false;
};

struct RowGrouping {
  HugeBlock<double> values;  // the kept values, group by group
  std::size_t value_count = 0;
  HugeVector<std::int64_t> offsets;  // groups + 1
  HugeVector<std::int64_t> firsts;   // the first row of each group in the frame (-1: none)
                                      // where asked for
  HugeBlock<std::uint64_t> keys;     // with keep_keys: the order key of each value, in buffer
                                     // order (value_count of them; bits of an int64 or double)
};

// What stops a grouping: a code out of range, or a 64-bit integer value that a double cannot
// hold (the first such row), or codes that another thread wrote while they were read (no row).
struct GroupingProblem {
  enum class Kind : std::uint8_t { kCodeOutOfRange, kInexactValue, kCodesChanged } kind;
  std::size_t row;
};

// Groups the rows stably by code, each group's rows in frame order (or in the order of `order`,
// stable for ties), converting each value to a double. Two passes over the rows spread over the
// pool in chunks (counts of code ranges, then a scatter of the rows' codes, numbers and values
// by range), then one task per code range that counts its codes, finds its groups' first rows
// and puts the values in place, then, with `order`, one sort per group that is not in order yet,
// and, where NaNs are to be left out and there are any, a copy without them. Groups below 2^32.
// Returns the problem instead where there is one. `interrupted` is polled as by
// extractor::pool::run_indexed while the passes run, and ends the grouping with
// extractor::Interrupted (a group being sorted is finished first).
struct GroupingOutcome {
  std::optional<RowGrouping> grouping;
  std::optional<GroupingProblem> problem;
};
GroupingOutcome group_rows(
    const RowGroupingInput& input,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
