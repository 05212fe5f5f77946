// sort_aside.hpp: the groups of a grouped column that cannot be read where they lie (sort keys out
// of order, or values across a bound between the column's chunks), copied into a side buffer
// (sorted there where they have keys), while every other group stays where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "columnar/column_chunks.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Group groups[k] of the column, sorted by key: values[offsets[k], offsets[k + 1]).
struct SortedAside {
  HugeVector<std::int64_t> groups;   // ascending
  HugeVector<std::int64_t> offsets;  // groups.size() + 1, from 0
  HugeBlock<double> values;
  std::size_t value_count = 0;
  HugeBlock<std::uint64_t> keys;  // the keys' bits beside the values, where asked for
};

// Group g of `values` (float64, one chunk or several one after another) is [offsets[g],
// offsets[g + 1]), with sort keys `keys` (int64 or float64, one chunk or several of their own;
// none: no sort) at the same positions.
// The groups set aside are those whose keys fall, found in one parallel pass
// (groups_out_of_order), and those that cross a bound between two chunks (at most one a bound);
// nullopt where there is none, so that the column serves as it is. Else those groups' values go
// one after another into the side buffer: with keys, each group sorted stably by key, missing
// keys last, on the pool (sort_groups_into: a long group on all threads), only the values kept,
// and with `with_keys` the keys' bits beside them (windows are cut from them); without keys,
// copied as they are. `interrupted` is polled as by extractor::pool::run_indexed;
// extractor::Interrupted ends the call.
std::optional<SortedAside> sort_aside(
    const ColumnChunks& values, const std::optional<ColumnChunks>& keys,
    std::span<const std::size_t> offsets, bool int_min_missing, bool with_keys = false,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
