// repeat_elements.hpp: each element of a short array repeated a number of times over a long one
// (the key of each group once for every window of it), in parallel over the output.
#pragma once

#include <cstddef>
#include <span>

#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Element i of `values` (`ends.size()` elements of `width` bytes, 1, 2, 4 or 8) written into
// out[ends[i - 1], ends[i]) (from 0 for the first), `ends` never falling: out holds ends.back()
// elements of `width` bytes, written on the pool in blocks (so that their pages are first touched
// there). `values` and `out` do not overlap. `interrupted` is polled as by
// extractor::pool::run_indexed.
void repeat_elements(
    const void* values, std::size_t width, std::span<const std::size_t> ends, void* out,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
