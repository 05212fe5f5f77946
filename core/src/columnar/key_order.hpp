// key_order.hpp: whether each group's sort keys are in order already, in one parallel pass, and
// the sort of the groups that are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "columnar/column_chunks.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// True when within every group [offsets[g], offsets[g + 1]) the keys (int64 or float64) never
// fall, missing ones last (NaN; with `int_min_missing` the smallest int64 too), as the grouping's
// stable sort by key would leave them: then sorting changes nothing. Blocks of positions on the
// pool, so that one long group is checked on all threads.
bool keys_in_order(const Column& keys, std::span<const std::size_t> offsets,
                   bool int_min_missing,
                   extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The groups whose keys fall somewhere (those that keys_in_order finds out of order), ascending,
// from the same parallel pass; the keys in one column, or in chunks one after another (all int64
// or all float64), read where they lie.
HugeVector<std::int64_t> groups_out_of_order(
    const Column& keys, std::span<const std::size_t> offsets, bool int_min_missing,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);
HugeVector<std::int64_t> groups_out_of_order(
    const ColumnChunks& keys, std::span<const std::size_t> offsets, bool int_min_missing,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Sorts every group whose keys are not in order yet stably by key, missing keys last (as
// keys_in_order orders them), moving `values` along with `keys` (the keys' bits: an int64 or a
// double, as `floating` says). Groups in order are not touched. Short groups are sorted several
// to a task; a long one is cut into pieces that are sorted on the pool and then merged pairwise,
// each round on the pool, so that one long group is sorted on all threads and `interrupted`
// is polled between its pieces (as by extractor::pool::run_indexed).
void sort_groups(std::uint64_t* keys, double* values, std::span<const std::int64_t> offsets,
                 bool floating, bool int_min_missing,
                 extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);
void sort_groups(std::uint64_t* keys, double* values, std::span<const std::size_t> offsets,
                 bool floating, bool int_min_missing,
                 extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Groups groups[k] (ascending or not) of a column, group g at [offsets[g], offsets[g + 1]) of
// `values` (float64) and `keys` (int64 or float64), each in one chunk or several (read where
// they lie), each sorted as sort_groups sorts it into out[out_offsets[k], out_offsets[k + 1])
// (one more out offset than groups; each span as long as its group), and their keys' bits at the
// same places of `out_keys` where it is not null. Each
// key and value is read once; the column is not written.
void sort_groups_into(
    const ColumnChunks& values, const ColumnChunks& keys, std::span<const std::size_t> offsets,
    std::span<const std::int64_t> groups, std::span<const std::int64_t> out_offsets, double* out,
    std::uint64_t* out_keys, bool int_min_missing,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
