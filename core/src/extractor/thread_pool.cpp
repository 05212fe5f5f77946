// thread_pool.cpp: the process-wide work-stealing pool, on threads of its own.
//
// Each worker owns a deque of jobs: it pushes and pops at the back, thieves take from the front.
// Work from outside the pool enters through one shared queue of root jobs. A fork pushes the
// right half of a range as a job on the forking worker's deque, runs the left half, and then
// takes the right half back if nobody stole it, or else helps with other jobs of the same call
// until the thief has finished it. Idle workers and waiting forks sleep on condition variables;
// a counter of events (a job pushed, a stolen job finished) tells them when to look again.
//
// Calls from several threads share the workers. A root job is taken before anything is stolen;
// a small one (kNestedCallWork) is also taken by a worker busy with another call, between two of
// that call's tasks, and run on top of its stack: a small call that arrives beside a long one
// starts within about one task of it, and the long one (and its caller's Ctrl-C) waits for it at
// most as long as such a call lasts on one worker. A caller that stops withdraws its root job if
// no worker has taken it yet.
#include "extractor/thread_pool.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "extractor/pool_size.hpp"
#include "extractor/processor_set.hpp"
#include "runtime/internal_failure.hpp"

namespace extractor::pool {
namespace {

// How often a thread outside the pool that waits for its work asks whether to stop.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);

// Rounds an idle worker looks for work, yielding in between, before it sleeps: a fork that
// follows soon after (the next item's series, the next call) then finds it awake.
constexpr int kSpinRounds = 64;

// The most estimated work (in element units) of a call that a worker runs on top of a piece of
// another call; also never more than that piece has left, so a short call is not held up by a
// longer one that came later. About 50 ms on one worker: what a call that is running, or being
// stopped, waits for at most. Larger calls are taken by the first worker that has finished the
// work it took.
constexpr std::size_t kNestedCallWork = std::size_t{1} << 22;

// How long a first caller waits between two looks at the pool that another thread of the
// process is starting.
constexpr auto kStartPoll = std::chrono::microseconds(50);

// A fork made on the calling thread during a call (by a signal handler that its interruption
// check runs) leaves the child without the workers that would finish the call.
constexpr const char* kForkedDuringCall =
    "the worker pool does not cross a fork made during a call: the call cannot finish in the "
    "forked child (calls started in the child compute on its calling thread)";

// ---------------------------------------------------------------------------------------------
// Calls, maps and jobs

// One hand-off from outside the pool, shared by every map nested in it.
struct Call {
  std::atomic<bool> stop{false};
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
  // Called once every piece has finished, so without the lock.
  void rethrow_if_any() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::mutex lock_;
  std::size_t index_ = 0;
  std::exception_ptr failure_;
};

struct Map {
  FunctionRef<void(std::size_t)> task;
  std::size_t n;
  std::size_t work;
  Call* call;
  LowestFailure lowest;
};

struct Worker;

// A queued piece of work. `run` is called by the thread that takes the job from a queue; a job
// that its own worker takes back is run directly instead.
struct Job {
  void (*run)(Job&, Worker&);
  Call* call;
};

// How often a range may still be halved: halved at every division, reset to the thread count
// when a piece has moved to another thread, which shows that threads are idle and want work.
struct Splitter {
  std::size_t splits;

  bool try_split(bool moved, std::size_t threads) {
    if (moved) {
      splits = std::max(splits / 2, threads);
      return true;
    }
    if (splits == 0) return false;
    splits /= 2;
    return true;
  }
};

// The right half of a division, on the stack of the worker that divided.
struct RangeJob : Job {
  Map* map;
  std::size_t begin;
  std::size_t end;
  Splitter splitter;
  std::atomic<bool> done{false};  // set by a thief once it has run the job
};

// A whole map handed in from outside the pool, on the stack of the waiting caller.
struct RootJob : Job {
  Map* map;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;  // under `lock`
};

// ---------------------------------------------------------------------------------------------
// The pool

class Pool;

// On a cache line of its own: thieves read `queued` of every worker while the owner writes it.
struct alignas(64) Worker {
  Pool* pool = nullptr;
  std::mutex lock;
  std::deque<Job*> jobs;               // under `lock`
  std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
  std::uint64_t steal_seed = 0;        // the owner's own
};

class Pool {
 public:
  explicit Pool(std::size_t requested)
      : owner_(getpid()), requested_(requested), workers_(new Worker[requested]) {
    for (std::size_t i = 0; i < requested; ++i) {
      workers_[i].pool = this;
      workers_[i].steal_seed = 0x9e3779b97f4a7c15u * (i + 1);
    }
  }

  void start_workers();
  bool forked_away() const { return getpid() != owner_; }
  std::size_t threads() const { return started_.load(std::memory_order_acquire); }
  // What pthread_create said when not a single worker could be started; 0 otherwise.
  int refusal() const { return refusal_; }

  void push(Worker& self, Job& job);
  bool take_back(Worker& self, const Job& job);
  void push_root(RootJob& job);
  bool withdraw_root(const RootJob& job);
  bool roots_waiting() const { return roots_queued_.load(std::memory_order_relaxed) > 0; }
  void run_waiting_root(Worker& self, std::size_t most_work);
  void finished_stolen();

  void work_loop(Worker& self);
  void wait_for(RangeJob& job, Worker& self);

 private:
  Job* steal(Worker& self, const Call* only);
  Job* take_root(std::size_t most_work = kUnknownWork);
  template <class Done>
  void sleep(std::condition_variable& wake, std::atomic<int>& sleepers, std::uint64_t seen,
             Done done);
  void notify(std::condition_variable& wake, bool all);

  const pid_t owner_;  // the process that created it; its workers do not exist in a forked child
  const std::size_t requested_;
  const std::unique_ptr<Worker[]> workers_;
  std::atomic<std::size_t> started_{0};
  int refusal_ = 0;

  std::mutex roots_lock_;
  std::deque<RootJob*> roots_;  // under `roots_lock_`
  // roots_.size(), readable without the lock. Read before every task, written only when a root
  // job comes or goes: on a cache line of its own, away from the counters every push writes.
  alignas(64) std::atomic<std::size_t> roots_queued_{0};

  // Jobs in every deque and in `roots_`: lets a worker see at once that there is nothing to take.
  alignas(64) std::atomic<std::size_t> queued_{0};

  // Sleeping. `events_` grows at every push and at every completion of a stolen job; a thread
  // sleeps only while it has not changed since the thread last looked for work.
  std::mutex sleep_lock_;
  std::condition_variable idle_wake_;  // workers with nothing to do
  std::condition_variable join_wake_;  // workers waiting for a stolen half
  std::atomic<std::uint64_t> events_{0};
  std::atomic<int> idle_sleepers_{0};
  std::atomic<int> join_sleepers_{0};
};

thread_local Worker* current_worker = nullptr;  // set on the pool's own threads
thread_local bool falls_back = false;           // within a FallBackToCaller on this thread
thread_local Call* current_call = nullptr;      // the call whose job this thread runs

void run_job(Job& job, Worker& self) {
  Call* const outer = current_call;
  current_call = job.call;
  job.run(job, self);
  current_call = outer;
}

std::string refusal_text(int refused) {
  return "pthread_create failed: " + std::generic_category().message(refused);
}

void* worker_main(void* argument) {
  Worker& self = *static_cast<Worker*>(argument);
  current_worker = &self;
  self.pool->work_loop(self);
  return nullptr;
}

void Pool::start_workers() {
  // Workers take no signals: those go to the interpreter's threads, which handle them. The
  // creating thread's mask is restored afterwards.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Otherwise default attributes (the process's default stack size for new threads, no name),
  // and the process's processors rather than the creating thread's: the workers serve every
  // thread of the process.
  pthread_attr_t attributes;
  const bool have_attributes = pthread_attr_init(&attributes) == 0;
  const bool pinned = have_attributes && ProcessorSet::of_process().apply_to(attributes);
  int refused = 0;
  for (std::size_t i = 0; i < requested_; ++i) {
    pthread_t thread;
    refused = pthread_create(&thread, pinned ? &attributes : nullptr, worker_main, &workers_[i]);
    if (refused == EINVAL && pinned) {
      // A mask the system no longer accepts (its processors taken away meanwhile): inherit.
      refused = pthread_create(&thread, nullptr, worker_main, &workers_[i]);
    }
    if (refused != 0) break;
    pthread_detach(thread);
    started_.store(i + 1, std::memory_order_release);
  }
  if (have_attributes) pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (refused == 0) return;

  const std::size_t got = started_.load(std::memory_order_relaxed);
  if (got == 0) {
    refusal_ = refused;
    return;
  }
  // Fewer threads compute the same results, only more slowly: say so once and carry on.
  const std::string line = "movra: the system refused a worker thread (" + refusal_text(refused) +
                           "); the pool runs with " + std::to_string(got) + " of the " +
                           std::to_string(requested_) + " threads asked for\n";
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

void Pool::push(Worker& self, Job& job) {
  {
    std::lock_guard guard(self.lock);
    self.jobs.push_back(&job);
    self.queued.store(self.jobs.size(), std::memory_order_relaxed);
  }
  queued_.fetch_add(1);
  // An idle worker takes it if there is one; otherwise waiting forks of the same call may.
  events_.fetch_add(1);
  if (idle_sleepers_.load() > 0) {
    notify(idle_wake_, false);
  } else if (join_sleepers_.load() > 0) {
    notify(join_wake_, true);
  }
}

// Takes `job` back from the top of the worker's own deque, unless a thief has taken it. Jobs
// pushed after it have all been taken back or finished by now, so it is at the top if anywhere.
bool Pool::take_back(Worker& self, const Job& job) {
  std::lock_guard guard(self.lock);
  if (self.jobs.empty() || self.jobs.back() != &job) return false;
  self.jobs.pop_back();
  self.queued.store(self.jobs.size(), std::memory_order_relaxed);
  queued_.fetch_sub(1);
  return true;
}

void Pool::push_root(RootJob& job) {
  {
    std::lock_guard guard(roots_lock_);
    roots_.push_back(&job);
    roots_queued_.store(roots_.size(), std::memory_order_relaxed);
  }
  queued_.fetch_add(1);
  events_.fetch_add(1);
  if (idle_sleepers_.load() > 0) notify(idle_wake_, false);
}

// Removes `job` from the queue of root jobs unless a worker has taken it.
bool Pool::withdraw_root(const RootJob& job) {
  std::lock_guard guard(roots_lock_);
  const auto found = std::find(roots_.begin(), roots_.end(), &job);
  if (found == roots_.end()) return false;
  roots_.erase(found);
  roots_queued_.store(roots_.size(), std::memory_order_relaxed);
  queued_.fetch_sub(1);
  return true;
}

// Between two tasks of another call: runs the oldest waiting call of at most `most_work` on top
// of this worker's stack. Each root job is taken once, so the stack grows by at most one call per
// call running at the same time; one per task of the other call, so that one still moves on
// while a stream of small calls comes in.
void Pool::run_waiting_root(Worker& self, std::size_t most_work) {
  if (Job* job = take_root(most_work)) run_job(*job, self);
}

void Pool::finished_stolen() {
  events_.fetch_add(1);
  if (join_sleepers_.load() > 0) notify(join_wake_, true);
}

void Pool::notify(std::condition_variable& wake, bool all) {
  // A sleeper checks `events_` and starts waiting under the lock; passing through it here means
  // the notification cannot fall between the two.
  { std::lock_guard guard(sleep_lock_); }
  if (all) {
    wake.notify_all();
  } else {
    wake.notify_one();
  }
}

template <class Done>
void Pool::sleep(std::condition_variable& wake, std::atomic<int>& sleepers, std::uint64_t seen,
                 Done done) {
  std::unique_lock guard(sleep_lock_);
  sleepers.fetch_add(1);
  while (events_.load() == seen && !done()) wake.wait(guard);
  sleepers.fetch_sub(1);
}

// Takes the oldest job of another worker's deque, starting at a random victim; with `only`, just
// a job of that call, so that a worker waiting for its own call is not held up by another one.
Job* Pool::steal(Worker& self, const Call* only) {
  const std::size_t count = started_.load(std::memory_order_acquire);
  if (queued_.load() == 0 || count == 0) return nullptr;
  self.steal_seed ^= self.steal_seed << 13;
  self.steal_seed ^= self.steal_seed >> 7;
  self.steal_seed ^= self.steal_seed << 17;
  const std::size_t first = static_cast<std::size_t>(self.steal_seed % count);
  for (std::size_t k = 0; k < count; ++k) {
    Worker& victim = workers_[(first + k) % count];
    if (&victim == &self || victim.queued.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard guard(victim.lock);
    if (victim.jobs.empty()) continue;
    Job* job = victim.jobs.front();
    if (only != nullptr && job->call != only) continue;
    victim.jobs.pop_front();
    victim.queued.store(victim.jobs.size(), std::memory_order_relaxed);
    queued_.fetch_sub(1);
    return job;
  }
  return nullptr;
}

// The oldest waiting root job whose estimated work is at most `most_work`.
Job* Pool::take_root(std::size_t most_work) {
  if (!roots_waiting()) return nullptr;
  std::lock_guard guard(roots_lock_);
  const auto fits = [&](const RootJob* root) { return root->map->work <= most_work; };
  const auto found = std::find_if(roots_.begin(), roots_.end(), fits);
  if (found == roots_.end()) return nullptr;
  Job* job = *found;
  roots_.erase(found);
  roots_queued_.store(roots_.size(), std::memory_order_relaxed);
  queued_.fetch_sub(1);
  return job;
}

void Pool::work_loop(Worker& self) {
  for (;;) {
    std::uint64_t seen = 0;
    Job* job = nullptr;
    for (int round = 0; job == nullptr && round < kSpinRounds; ++round) {
      if (round > 0) std::this_thread::yield();
      seen = events_.load();
      // A waiting call first: the calls already running have workers.
      job = take_root();
      if (job == nullptr) job = steal(self, nullptr);
    }
    if (job != nullptr) {
      run_job(*job, self);
    } else {
      sleep(idle_wake_, idle_sleepers_, seen, [] { return false; });
    }
  }
}

// Runs other jobs of the same call until a thief has finished `job`; sleeps when there are none.
void Pool::wait_for(RangeJob& job, Worker& self) {
  int round = 0;
  while (!job.done.load(std::memory_order_acquire)) {
    const std::uint64_t seen = events_.load();
    if (Job* other = steal(self, job.call)) {
      run_job(*other, self);
      round = 0;
    } else if (round < kSpinRounds) {
      ++round;
      std::this_thread::yield();
    } else {
      sleep(join_wake_, join_sleepers_, seen,
            [&] { return job.done.load(std::memory_order_acquire); });
      round = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The process's pool
//
// Started by the first call that needs it, and never destroyed (its threads never end). No lock
// is held while it starts: one atomic word says whether the pool is absent, being started (and
// by which process), running, or refused every thread. A child forked by another thread while
// the pool starts inherits "being started by <the parent>", a word no thread of the child will
// ever change; seeing that the starter is another process, its calls compute on their calling
// thread. (A function-local static, a mutex or a once flag would be inherited locked, and the
// child would wait for ever for a starter that does not exist there; a pthread_atfork handler
// would not run for every kind of fork.) Concurrent first callers of one process poll the word
// for the same reason: nothing they wait on can be inherited in a locked state.

enum Phase : std::uint64_t { kAbsent = 0, kStarting = 1, kRunning = 2, kRefused = 3 };
constexpr int kPhaseBits = 2;
constexpr std::uint64_t kPhaseMask = (std::uint64_t{1} << kPhaseBits) - 1;

// The phase in the low bits; while starting, the starting process's id above them.
std::atomic<std::uint64_t> pool_state{kAbsent};
// Written by the starter before the state says kRunning (release), read after it (acquire).
Pool* running_pool = nullptr;
// pthread_create's error of the last start that got no thread; before the state says kRefused.
std::atomic<int> pool_refusal{0};
// The size asked for, read from the environment by the first start and kept for the next.
std::size_t requested_threads = 0;

std::uint64_t starting_in_this_process() {
  return (static_cast<std::uint64_t>(getpid()) << kPhaseBits) | kStarting;
}

// Starts the pool while the state says kStarting by this process; null when not a single worker
// could be started (the state then says kRefused).
Pool* start_pool() {
  std::unique_ptr<Pool> pool;
  try {
    if (requested_threads == 0) requested_threads = pool_size::from_environment();
    pool = std::make_unique<Pool>(requested_threads);
    pool->start_workers();
  } catch (...) {
    pool_state.store(kAbsent, std::memory_order_release);  // the next caller tries again
    throw;
  }
  if (pool->threads() == 0) {
    pool_refusal.store(pool->refusal(), std::memory_order_relaxed);
    pool_state.store(kRefused, std::memory_order_release);
    return nullptr;
  }
  running_pool = pool.release();
  pool_state.store(kRunning, std::memory_order_release);
  return running_pool;
}

[[noreturn]] void raise_refused() {
  runtime::raise_failure("The global thread pool has not been initialized.: " +
                         refusal_text(pool_refusal.load(std::memory_order_relaxed)));
}

// The pool for a call from outside it, started by the first such call; null where the call
// computes on its calling thread: in a child forked while the pool was starting, and for a
// caller that falls back while not a single worker can be started (it starts them again). For
// any other caller a start that got no worker is an internal failure, then and at every later
// call, which never starts them again. (A running pool of a process this one was forked from
// is returned as it is: its caller checks `forked_away`.)
Pool* process_pool() {
  for (;;) {
    std::uint64_t state = pool_state.load(std::memory_order_acquire);
    switch (state & kPhaseMask) {
      case kRunning:
        return running_pool;
      case kStarting:
        if (state != starting_in_this_process()) return nullptr;
        std::this_thread::sleep_for(kStartPoll);
        continue;
      case kRefused:
        if (!falls_back) raise_refused();
        break;
      default:
        break;
    }
    if (!pool_state.compare_exchange_strong(state, starting_in_this_process(),
                                            std::memory_order_acq_rel)) {
      continue;
    }
    if (Pool* pool = start_pool()) return pool;
    if (!falls_back) raise_refused();
    return nullptr;
  }
}

// The pool's workers for a call from outside the pool; null where it computes on the calling
// thread (also in a process forked after the pool started, whose workers did not survive).
Pool* serving_pool() {
  Pool* pool = process_pool();
  return pool != nullptr && !pool->forked_away() ? pool : nullptr;
}

// A call's interruption check forked and this is the child.
[[noreturn]] void forked_during_call() {
  if (falls_back) throw ForkedDuringCall{kForkedDuringCall};
  runtime::raise_failure(kForkedDuringCall);
}

// ---------------------------------------------------------------------------------------------
// Fork-join over a range

bool worth_dividing(const Map& map, std::size_t length) {
  if (map.work == kUnknownWork) return true;
  const double share = static_cast<double>(map.work) * static_cast<double>(length) /
                       static_cast<double>(map.n);
  return share >= 2.0 * static_cast<double>(kMinTaskWork);
}

// The work left in a piece of `map` of `length` tasks: what a call run on top of it may cost.
std::size_t nestable_work(const Map& map, std::size_t length) {
  if (map.work == kUnknownWork) return kNestedCallWork;
  const double left = static_cast<double>(map.work) * static_cast<double>(length) /
                      static_cast<double>(map.n);
  return left >= static_cast<double>(kNestedCallWork) ? kNestedCallWork
                                                      : static_cast<std::size_t>(left);
}

// In index order; stops at the first failure, and before any task once the call is stopped.
// Before each task, a small call waiting for a worker is served first (not once this call is
// stopped: its caller waits for nothing else then).
void run_piece(Map& map, std::size_t begin, std::size_t end, Worker& self) {
  for (std::size_t i = begin; i < end; ++i) {
    if (map.call->stop.load(std::memory_order_relaxed)) return;
    if (self.pool->roots_waiting()) {
      self.pool->run_waiting_root(self, nestable_work(map, end - i));
      if (map.call->stop.load(std::memory_order_relaxed)) return;
    }
    try {
      map.task(i);
    } catch (...) {
      map.lowest.offer(i, std::current_exception());
      return;
    }
  }
}

void run_range(Map& map, std::size_t begin, std::size_t end, Splitter splitter, bool moved,
               Worker& self) {
  Pool& pool = *self.pool;
  if (end - begin < 2 || !worth_dividing(map, end - begin) ||
      map.call->stop.load(std::memory_order_relaxed) ||
      !splitter.try_split(moved, pool.threads())) {
    run_piece(map, begin, end, self);
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  RangeJob right;
  right.run = [](Job& job, Worker& thief) {
    auto& half = static_cast<RangeJob&>(job);
    run_range(*half.map, half.begin, half.end, half.splitter, true, thief);
    Pool& owner = *thief.pool;
    half.done.store(true, std::memory_order_release);  // the owner may return at once
    owner.finished_stolen();
  };
  right.call = map.call;
  right.map = &map;
  right.begin = middle;
  right.end = end;
  right.splitter = splitter;
  pool.push(self, right);
  run_range(map, begin, middle, splitter, false, self);
  if (pool.take_back(self, right)) {
    run_range(map, middle, end, splitter, false, self);
  } else {
    pool.wait_for(right, self);
  }
}

void run_inline(std::size_t n, FunctionRef<void(std::size_t)> task) {
  for (std::size_t i = 0; i < n; ++i) task(i);
}

// On a thread outside the pool, which may ask whether to stop: between tasks, once every
// kInterruptPoll (a forked child computes whole calls this way).
void run_inline_interruptible(std::size_t n, FunctionRef<void(std::size_t)> task,
                              FunctionRef<bool()> interrupted) {
  auto next_check = std::chrono::steady_clock::now() + kInterruptPoll;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && std::chrono::steady_clock::now() >= next_check) {
      if (interrupted()) throw Interrupted{};
      next_check = std::chrono::steady_clock::now() + kInterruptPoll;
    }
    task(i);
  }
}

// Inside a pool task: forks on this worker, as part of the call the task belongs to.
void fork_join(Worker& self, std::size_t n, FunctionRef<void(std::size_t)> task,
               std::size_t work) {
  Map map{task, n, work, current_call, {}};
  run_range(map, 0, n, Splitter{self.pool->threads()}, false, self);
  if (map.call->stop.load()) throw Interrupted{};
  map.lowest.rethrow_if_any();
}

// Blocks until a worker has finished `root`, asking nothing. For a thread that is being ended
// while its root job may still run: the job and the map it divides live on this thread's stack.
void wait_done(RootJob& root) {
  std::unique_lock guard(root.lock);
  root.finished.wait(guard, [&] { return root.done; });
}

// Queues the work on the pool and blocks the calling thread until none of it is running. (The
// forced unwinding of pthread_exit carries no exception object; catching it binds a reference to
// null, which the undefined-behaviour sanitizer would report: that check is off here, and the
// function is not inlined into code that has it.)
__attribute__((noinline, no_sanitize("null"))) void hand_off(Pool& pool, std::size_t n,
                                                              FunctionRef<void(std::size_t)> task,
                                                              std::size_t work,
                                                              FunctionRef<bool()> interrupted) {
  Call call;
  Map map{task, n, work, &call, {}};
  RootJob root;
  root.run = [](Job& job, Worker& self) {
    auto& whole = static_cast<RootJob&>(job);
    run_range(*whole.map, 0, whole.map->n, Splitter{self.pool->threads()}, true, self);
    // Notified under the lock: the waiter may destroy `finished` as soon as it sees `done`.
    std::lock_guard guard(whole.lock);
    whole.done = true;
    whole.finished.notify_one();
  };
  root.call = &call;
  root.map = &map;
  pool.push_root(root);

  bool stopped = false;
  std::exception_ptr check_failure;
  std::unique_lock guard(root.lock);
  while (!root.finished.wait_for(guard, kInterruptPoll, [&] { return root.done; })) {
    if (stopped) continue;
    // The check may run arbitrary code (the interpreter's signal handlers): not under the lock.
    guard.unlock();
    try {
      stopped = interrupted();
    } catch (abi::__forced_unwind&) {
      // The thread is being ended (pthread_exit) inside the check. It may go only once no worker
      // uses its stack; then the unwinding goes on.
      call.stop.store(true, std::memory_order_relaxed);
      if (!pool.withdraw_root(root)) wait_done(root);
      throw;
    } catch (...) {
      check_failure = std::current_exception();
      stopped = true;
    }
    // A handler that forked returns here in the child too, where no worker will ever finish the
    // root job; nothing of the pool is touched there (its locks may be held by workers that do
    // not exist in the child).
    if (pool.forked_away()) forked_during_call();
    if (stopped) {
      call.stop.store(true, std::memory_order_relaxed);
      // Not taken yet: no worker will ever see it, and the call ends at once.
      if (pool.withdraw_root(root)) break;
    }
    guard.lock();
  }
  if (guard.owns_lock()) guard.unlock();
  if (check_failure) std::rethrow_exception(check_failure);
  if (stopped) throw Interrupted{};
  map.lowest.rethrow_if_any();
}

}  // namespace

FallBackToCaller::FallBackToCaller(bool falls_back_within) noexcept
    : outer_(std::exchange(falls_back, falls_back_within)) {}

FallBackToCaller::~FallBackToCaller() { falls_back = outer_; }

std::size_t thread_count() {
  if (current_worker != nullptr) return current_worker->pool->threads();
  const Pool* pool = serving_pool();
  return pool == nullptr ? 1 : pool->threads();
}

void run_indexed(std::size_t n, FunctionRef<void(std::size_t)> task, std::size_t work,
                 FunctionRef<bool()> interrupted) {
  const bool too_small = n < 2 || (work != kUnknownWork && work < 2 * kMinTaskWork);
  if (current_worker != nullptr) {
    // A nested map; `interrupted` is not for this thread to call.
    if (too_small) {
      run_inline(n, task);
    } else {
      fork_join(*current_worker, n, task, work);
    }
    return;
  }
  // Looked up (and started) even for a call too small to divide: the first call starts the pool.
  Pool* pool = serving_pool();
  if (too_small || pool == nullptr) {
    // Too little to divide (no task would pay for itself), or no workers for this call.
    run_inline_interruptible(n, task, interrupted);
  } else {
    hand_off(*pool, n, task, work, interrupted);
  }
}

}  // namespace extractor::pool
