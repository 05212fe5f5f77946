// thread_pool.hpp: the process-wide work-stealing pool that the driver spreads its work over.
//
// One pool per process, created on first use and never shut down. Work started by a thread
// outside the pool is queued on it while that thread blocks; work started inside a pool task
// forks there, and a waiting pool thread runs other pending tasks, so maps can nest freely.
#pragma once

#include <cstddef>
#include <vector>

#include "extractor/function_ref.hpp"

namespace extractor::pool {

// Worker threads of the pool, creating the pool on the first call. In a process forked after the
// pool started (whose workers did not survive the fork) all work runs on the calling thread and
// this is 1.
std::size_t thread_count();

// Calls task(i) once for every i in [0, n), possibly concurrently. When tasks fail, every task
// that was started or queued still runs, and the failure of the lowest index is rethrown on the
// calling thread once none is running. Ranges are divided adaptively by halves; a piece that is
// not divided runs in index order and stops at its first failure; fewer than two tasks run on the
// calling thread.
void run_indexed(std::size_t n, FunctionRef<void(std::size_t)> task);

// Indexed parallel map: appends f(0), ..., f(n-1) to `out`, result i at position size()+i. The
// storage is sized before any task runs. On failure `out` is left as it was and the failure of
// the lowest index propagates.
template <class R, class F>
void map_into(std::size_t n, F&& f, std::vector<R>& out) {
  const std::size_t base = out.size();
  out.resize(base + n);
  try {
    run_indexed(n, [&](std::size_t i) { out[base + i] = f(i); });
  } catch (...) {
    out.resize(base);
    throw;
  }
}

}  // namespace extractor::pool
