// thread_pool.hpp: the process-wide work-stealing pool that the driver spreads its work over.
//
// One pool per process, created on first use and never shut down. Work started by a thread
// outside the pool is queued on it while that thread blocks; work started inside a pool task
// forks there, and a waiting pool thread runs other pending tasks, so maps can nest freely.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "extractor/function_ref.hpp"

namespace extractor::pool {

// Worker threads of the pool, creating the pool on the first call. In a process forked after the
// pool started (whose workers did not survive the fork) all work runs on the calling thread and
// this is 1.
std::size_t thread_count();

// `work` of run_indexed and map_into: the estimated cost of all n tasks together, in element
// units (a series of k points costs about k, plus a fixed overhead per series that the caller
// picks). The pool does not divide a range whose share of it is too small to pay for a task of
// its own, and runs work that small in all on the calling thread. Unknown work is divided freely.
inline constexpr std::size_t kUnknownWork = std::numeric_limits<std::size_t>::max();

// Calls task(i) once for every i in [0, n), possibly concurrently. When tasks fail, every task
// that was started or queued still runs, and the failure of the lowest index is rethrown on the
// calling thread once none is running. Ranges are divided adaptively by halves, down to pieces
// that still carry enough of `work`; a piece that is not divided runs in index order and stops at
// its first failure; fewer than two tasks, or too little work to divide, run on the calling
// thread.
void run_indexed(std::size_t n, FunctionRef<void(std::size_t)> task,
                 std::size_t work = kUnknownWork);

// Indexed parallel map: appends f(0), ..., f(n-1) to `out`, result i at position size()+i. The
// storage is sized before any task runs. On failure `out` is left as it was and the failure of
// the lowest index propagates.
template <class R, class F>
void map_into(std::size_t n, F&& f, std::vector<R>& out, std::size_t work = kUnknownWork) {
  const std::size_t base = out.size();
  out.resize(base + n);
  try {
    run_indexed(n, [&](std::size_t i) { out[base + i] = f(i); }, work);
  } catch (...) {
    out.resize(base);
    throw;
  }
}

}  // namespace extractor::pool
