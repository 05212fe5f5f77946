// missing_scan.cpp: a missing value looked for in blocks on the pool, each block's loop without
// an early exit (so that it vectorises), the blocks' findings joined in one flag.
#include "columnar/missing_scan.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace columnar {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

template <class T, class Missing>
bool any_of_blocks(const T* values, std::size_t n, Missing missing,
                   extractor::FunctionRef<bool()> interrupted) {
  std::atomic<bool> found{false};
  extractor::pool::run_indexed((n + kBlock - 1) / kBlock,
                               [&](std::size_t b) {
                                 const std::size_t stop = std::min(n, (b + 1) * kBlock);
                                 bool here = false;
                                 for (std::size_t i = b * kBlock; i < stop; ++i)
                                   here |= missing(values[i]);
                                 if (here) found.store(true, std::memory_order_relaxed);
                               },
                               n, interrupted);
  return found.load(std::memory_order_relaxed);
}

}  // namespace

bool any_nan(const double* values, std::size_t n, extractor::FunctionRef<bool()> interrupted) {
  // x != x only for NaN; written so, the loop needs no call per element.
  return any_of_blocks(
      values, n, [](double x) { return x != x; }, interrupted);
}

bool any_int64_min(const std::int64_t* values, std::size_t n,
                   extractor::FunctionRef<bool()> interrupted) {
  return any_of_blocks(
      values, n, [](std::int64_t x) { return x == std::numeric_limits<std::int64_t>::min(); },
      interrupted);
}

}  // namespace columnar
