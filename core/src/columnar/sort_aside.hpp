// sort_aside.hpp: the groups of a grouped column whose sort keys are out of order, copied into a
// side buffer and sorted there, while the groups in order stay where they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// Group g of `values` (float64) is [offsets[g], offsets[g + 1]), with sort keys `keys` (int64 or
// float64) at the same positions. One parallel pass finds the groups whose keys fall
// (groups_out_of_order); nullopt where there is none, so that the column serves as it is. Else
// those groups' values go one after another into the side buffer, each group sorted stably by
// key, missing keys last, on the pool (sort_groups_into: a long group on all threads); only the
// values are kept, and with `with_keys` the keys' bits beside them (windows are cut from them).
// `interrupted` is polled as by extractor::pool::run_indexed; extractor::Interrupted ends the
// call.
std::optional<SortedAside> sort_aside(
    const Column& values, const Column& keys, std::span<const std::size_t> offsets,
    bool int_min_missing, bool with_keys = false,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
