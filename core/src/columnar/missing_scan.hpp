// missing_scan.hpp: whether a long column holds any missing value (NaN among doubles, the
// smallest int64 standing for a missing key), read on the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Whether any of values[0, n) is NaN (any NaN, whatever its sign and payload). Each element is
// read once, in blocks on the pool; `interrupted` is polled as by extractor::pool::run_indexed.
bool any_nan(const double* values, std::size_t n,
             extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Whether any of values[0, n) is the smallest int64, the same way.
bool any_int64_min(const std::int64_t* values, std::size_t n,
                   extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
