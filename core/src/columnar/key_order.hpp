// key_order.hpp: whether each group's sort keys are in order already, in one parallel pass.
#pragma once

#include <cstddef>
#include <span>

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

}  // namespace columnar
