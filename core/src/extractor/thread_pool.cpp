// thread_pool.cpp: the process-wide pool on top of a oneTBB task arena.
#include "extractor/thread_pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "extractor/pool_size.hpp"
#include "runtime/internal_failure.hpp"

namespace extractor::pool {
namespace {

constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

struct Pool {
  pid_t owner = 0;  // the process that created it; its workers do not exist in a forked child
  std::size_t threads = 0;
  tbb::task_arena* arena = nullptr;
  // The scheduler controls, never destroyed; held here so that they stay reachable.
  tbb::global_control* parallelism = nullptr;
  tbb::global_control* stack_size = nullptr;
  std::string creation_error;  // set when the workers could not be started
};

// Starts every worker now rather than on demand. Each of `threads` tasks holds its worker until
// all have arrived, so no worker can take two of them; a common deadline bounds the wait should
// the scheduler grant fewer workers. Returns once every task has finished: the pool is idle.
void start_all_workers(tbb::task_arena& arena, std::size_t threads) {
  struct Rendezvous {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t finished = 0;
  };
  auto rendezvous = std::make_shared<Rendezvous>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (std::size_t i = 0; i < threads; ++i) {
    arena.enqueue([rendezvous, threads, deadline] {
      std::unique_lock guard(rendezvous->lock);
      ++rendezvous->arrived;
      rendezvous->changed.notify_all();
      rendezvous->changed.wait_until(guard, deadline,
                                     [&] { return rendezvous->arrived == threads; });
      ++rendezvous->finished;
      rendezvous->changed.notify_all();
    });
  }
  std::unique_lock guard(rendezvous->lock);
  rendezvous->changed.wait(guard, [&] { return rendezvous->finished == threads; });
}

Pool create_pool() {
  Pool pool;
  pool.owner = getpid();
  pool.threads = pool_size::from_environment();
  try {
    // The arena reserves no slot for the thread that hands work in: it blocks, and only the
    // pool's own threads compute. The controls let the scheduler start as many workers as asked
    // for, even beyond the processor count, with the stack size of ordinary new threads. All three
    // objects live until the process ends.
    pool.parallelism = new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                               pool.threads + 1);
    pool.stack_size =
        new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStackBytes);
    auto* arena = new tbb::task_arena(static_cast<int>(pool.threads), 0);
    arena->initialize();
    start_all_workers(*arena, pool.threads);
    pool.arena = arena;
  } catch (const std::exception& e) {
    pool.creation_error = e.what();
  }
  return pool;
}

// Created by the first caller; concurrent first callers wait for it (none of them needs the
// interpreter meanwhile, so it does not matter that they stay attached). Never destroyed.
const Pool& global_pool() {
  static const Pool* pool = new Pool(create_pool());
  if (!pool->creation_error.empty()) {
    runtime::raise_failure("The global thread pool has not been initialized.: " +
                           pool->creation_error);
  }
  return *pool;
}

bool forked_away(const Pool& pool) { return getpid() != pool.owner; }

// Marks the threads that are running a task of this pool, where nested work forks in place.
thread_local int task_depth = 0;

struct TaskScope {
  TaskScope() noexcept { ++task_depth; }
  ~TaskScope() { --task_depth; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

// The failure with the lowest index among the pieces of one map.
class LowestFailure {
 public:
  void offer(std::size_t index, std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    if (!failure_ || index < index_) {
      index_ = index;
      failure_ = std::move(failure);
    }
  }
  void rethrow_if_any() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex lock_;
  std::size_t index_ = 0;
  std::exception_ptr failure_;
};

// Runs inside the arena. No failure escapes a piece, so the scheduler cancels nothing and every
// piece runs; the lowest failure is rethrown after the join.
void fork_join(std::size_t n, FunctionRef<void(std::size_t)> task) {
  LowestFailure lowest;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& piece) {
        TaskScope scope;
        for (std::size_t i = piece.begin(); i != piece.end(); ++i) {
          try {
            task(i);
          } catch (...) {
            lowest.offer(i, std::current_exception());
            return;
          }
        }
      },
      tbb::auto_partitioner{});
  lowest.rethrow_if_any();
}

// Queues the work on the arena and blocks the calling thread until it has completed.
void hand_off(const Pool& pool, std::size_t n, FunctionRef<void(std::size_t)> task) {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  pool.arena->enqueue([&] {
    try {
      fork_join(n, task);
    } catch (...) {
      failure = std::current_exception();
    }
    // Notified under the lock: the waiter may destroy `finished` as soon as it sees `done`.
    std::lock_guard guard(lock);
    done = true;
    finished.notify_one();
  });
  std::unique_lock guard(lock);
  finished.wait(guard, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::size_t thread_count() {
  const Pool& pool = global_pool();
  return forked_away(pool) ? 1 : pool.threads;
}

void run_indexed(std::size_t n, FunctionRef<void(std::size_t)> task) {
  const Pool& pool = global_pool();
  if (n < 2 || forked_away(pool)) {
    for (std::size_t i = 0; i < n; ++i) task(i);
  } else if (task_depth > 0) {
    fork_join(n, task);
  } else {
    hand_off(pool, n, task);
  }
}

}  // namespace extractor::pool
