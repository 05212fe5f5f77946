// thread_pool.hpp: the process-wide work-stealing pool that the driver spreads its work over.
//
// One pool per process, created on first use and never shut down; its threads run on the
// process's processors (the main thread's affinity mask), whichever thread created it. Work
// started by a thread outside the pool is queued on it while that thread blocks; work started
// inside a pool task forks there, and a waiting pool thread runs other pending tasks, so maps can
// nest freely. Work queued from outside while other work runs is taken by the first worker that
// finishes a task.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "extractor/function_ref.hpp"
#include "extractor/interrupted.hpp"

namespace extractor::pool {

// An estimate of the total cost of a map in element units, for `run_indexed`: a series of k
// points costs about k plus a fixed per-series overhead. kUnknownWork lets the pool divide freely.
inline constexpr std::size_t kUnknownWork = std::numeric_limits<std::size_t>::max();

// The smallest estimated work that pays for a task of its own on another thread (queueing,
// waking a sleeping worker, moving the data between caches: a few microseconds).
inline constexpr std::size_t kMinTaskWork = std::size_t{1} << 12;

// For callers that have nothing to poll.
inline constexpr auto kNeverInterrupted = [] { return false; };

// Within the lifetime of one, calls from outside the pool made by the thread that made it meet
// the pool's own trouble as ordinary outcomes instead of internal failures (reports on standard
// error): where not a single worker can be started, a call computes on its calling thread, and
// the next such call tries to start the workers again; in a child forked during a call by its
// interruption check, the call throws ForkedDuringCall, reporting nothing. Outside one, a start
// that got no worker is an internal failure for that call and every later one (which try no
// more, though they use a pool that a call within one has started since), and so is such a fork.
// The innermost one counts: `FallBackToCaller(false)` restores the default for what it encloses
// (an entry of the module that keeps it, reached from Python code that a call within one runs).
class FallBackToCaller {
 public:
  explicit FallBackToCaller(bool falls_back = true) noexcept;
  ~FallBackToCaller();
  FallBackToCaller(const FallBackToCaller&) = delete;
  FallBackToCaller& operator=(const FallBackToCaller&) = delete;

 private:
  bool outer_;  // whether the thread fell back before this one began
};

// Thrown within a FallBackToCaller where a fork made during a call leaves the child without the
// workers that would finish it; `message` says so.
struct ForkedDuringCall {
  const char* message;
};

// Worker threads of the pool, starting the pool on the first call. All work runs on the calling
// thread, and this is 1, in a process forked after the pool started (whose workers did not
// survive the fork) or while it was starting, and within a FallBackToCaller where no worker can
// be started.
std::size_t thread_count();

// Calls task(i) once for every i in [0, n), possibly concurrently. When tasks fail, every task
// that was started or queued still runs, and the failure of the lowest index is rethrown on the
// calling thread once none is running. Ranges are divided adaptively by halves, but never a
// range whose share of `work` is below kMinTaskWork per half; a piece that is not divided runs in
// index order and stops at its first failure; fewer than two tasks, or less work than two halves
// are worth, run on the calling thread.
//
// A thread outside the pool calls `interrupted()` every ~20 ms while it waits for its work (or
// between tasks when it runs them itself); once it returns true, tasks not yet started do
// nothing, running ones finish, and when none of this call's tasks is still running `Interrupted`
// is thrown (in place of any failure). A check that throws stops the call the same way, and what
// it threw is rethrown in place of `Interrupted`. Work of a stopped call that no worker has taken
// yet is withdrawn at once. Pool threads never call `interrupted`: nested maps stop together with
// the call they belong to.
//
// When `interrupted()` forks the process (a signal handler that it runs), in the child the call
// fails at once with an `InternalFailure`, or ForkedDuringCall within a FallBackToCaller (no
// worker exists there to finish it). When it ends the thread (`pthread_exit`), the thread's
// unwinding goes on once none of the call's tasks runs.
void run_indexed(std::size_t n, FunctionRef<void(std::size_t)> task,
                 std::size_t work = kUnknownWork,
                 FunctionRef<bool()> interrupted = kNeverInterrupted);

// Indexed parallel map: appends f(0), ..., f(n-1) to `out`, result i at position size()+i. The
// storage is sized before any task runs. On failure or interruption `out` is left as it was and
// the failure of the lowest index (or `Interrupted`) propagates.
template <class R, class F>
void map_into(std::size_t n, F&& f, std::vector<R>& out, std::size_t work = kUnknownWork,
              FunctionRef<bool()> interrupted = kNeverInterrupted) {
  const std::size_t base = out.size();
  out.resize(base + n);
  try {
    run_indexed(
        n, [&](std::size_t i) { out[base + i] = f(i); }, work, interrupted);
  } catch (...) {
    out.resize(base);
    throw;
  }
}

}  // namespace extractor::pool
