// thread_pool_test.cpp: the pool's indexed maps: placement, exactly-once, nesting, failures.
#include "extractor/thread_pool.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extractor/pool_size.hpp"
#include "runtime/internal_failure.hpp"

namespace {

namespace pool = extractor::pool;
using runtime::InternalFailure;

// Fails without writing a report, as a failure carried from elsewhere would.
[[noreturn]] void fail(const std::string& message) {
  runtime::resume_failure(InternalFailure(message, std::source_location::current()));
}

std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const InternalFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

// Waits at most 30 s for `child` and says how it ended: its exit status, or -1 when it hung
// (it is killed then) or did not exit normally.
int exit_status_of(pid_t child) {
  int status = 0;
  pid_t done = 0;
  for (int waited_ms = 0; waited_ms < 30000 && done == 0; waited_ms += 10) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ThreadPool, SizeFollowsTheSetting) {
  const char* setting = std::getenv(extractor::pool_size::kSetting);
  if (setting == nullptr) GTEST_SKIP() << "run without a pool-size setting";
  EXPECT_EQ(pool::thread_count(), std::stoul(setting));
}

TEST(ThreadPool, EveryTaskRunsExactlyOnceAndLandsAtItsIndex) {
  for (const std::size_t n : {0, 1, 2, 3, 17, 10000}) {
    auto runs = std::make_unique<std::atomic<int>[]>(n);
    std::vector<std::size_t> out = {42};  // appended after what is there
    pool::map_into(
        n,
        [&](std::size_t i) {
          runs[i].fetch_add(1);
          return i * 3;
        },
        out);
    ASSERT_EQ(out.size(), n + 1);
    EXPECT_EQ(out[0], 42u);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_EQ(out[i + 1], i * 3) << i;
    }
  }
}

TEST(ThreadPool, FewerThanTwoTasksRunOnTheCallingThread) {
  std::thread::id ran_on;
  pool::run_indexed(1, [&](std::size_t) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  pool::run_indexed(0, [](std::size_t) { ADD_FAILURE() << "no task for an empty range"; });
}

TEST(ThreadPool, WorkFromOutsideRunsOnPoolThreads) {
  std::atomic<int> on_caller{0};
  const auto caller = std::this_thread::get_id();
  pool::run_indexed(64, [&](std::size_t) { on_caller += std::this_thread::get_id() == caller; });
  EXPECT_EQ(on_caller.load(), 0);
}

// How many of n tasks ran on the calling thread, for an estimate of `work` in all.
std::size_t tasks_on_caller(std::size_t n, std::size_t work) {
  std::atomic<std::size_t> on_caller{0};
  const auto caller = std::this_thread::get_id();
  pool::run_indexed(
      n, [&](std::size_t) { on_caller += std::this_thread::get_id() == caller; }, work);
  return on_caller.load();
}

TEST(ThreadPool, TooLittleWorkToDivideRunsOnTheCallingThread) {
  struct Case {
    std::size_t n;
    std::size_t work;
    std::size_t expected_on_caller;
  };
  for (const Case c : {Case{64, 64 * 8, 64}, Case{2, 1000, 2}, Case{5000, 5000, 5000},
                       Case{64, std::size_t{1} << 30, 0}, Case{64, pool::kUnknownWork, 0}}) {
    EXPECT_EQ(tasks_on_caller(c.n, c.work), c.expected_on_caller)
        << c.n << " tasks, work " << c.work;
  }
}

TEST(ThreadPool, NestedMapsComplete) {
  // With a single worker, the inner maps can only finish if a waiting task runs other tasks.
  std::vector<std::vector<int>> out;
  pool::map_into(
      40,
      [](std::size_t i) {
        std::vector<int> inner;
        pool::map_into(i + 1, [&](std::size_t j) { return static_cast<int>(i * 1000 + j); }, inner);
        return inner;
      },
      out);
  ASSERT_EQ(out.size(), 40u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].size(), i + 1);
    for (std::size_t j = 0; j <= i; ++j) EXPECT_EQ(out[i][j], static_cast<int>(i * 1000 + j));
  }
}

TEST(ThreadPool, LowestIndexFailureWinsAndEarlierTasksAllRan) {
  constexpr std::size_t n = 2000;
  auto runs = std::make_unique<std::atomic<int>[]>(n);
  std::vector<int> out = {1, 2};
  const std::string message = failure_of([&] {
    pool::map_into(
        n,
        [&](std::size_t i) {
          runs[i].fetch_add(1);
          if (i == 1500 || i == 700 || i == 1999) fail("task " + std::to_string(i));
          return 0;
        },
        out);
  });
  EXPECT_EQ(message, "task 700");
  EXPECT_EQ(out, (std::vector<int>{1, 2}));  // left as it was
  for (std::size_t i = 0; i < 700; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  for (std::size_t i = 700; i < n; ++i) ASSERT_LE(runs[i].load(), 1) << i;
}

TEST(ThreadPool, NestedFailureOfTheFirstItemAndItsFirstElementWins) {
  const std::string message = failure_of([] {
    pool::run_indexed(50, [](std::size_t i) {
      pool::run_indexed(50, [i](std::size_t j) {
        if ((i == 10 && j == 5) || (i == 4 && j == 40) || (i == 4 && j == 2)) {
          fail(std::to_string(i) + "/" + std::to_string(j));
        }
      });
    });
  });
  EXPECT_EQ(message, "4/2");
}

TEST(ThreadPool, FailureArrivesOnlyWhenNoTaskIsRunning) {
  std::atomic<int> finished{0};
  const std::string message = failure_of([&] {
    pool::run_indexed(64, [&](std::size_t i) {
      if (i == 0) fail("first");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      finished.fetch_add(1);
    });
  });
  EXPECT_EQ(message, "first");
  const int seen = finished.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished.load(), seen);
}

TEST(ThreadPool, UsableAfterFailure) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(failure_of([] {
                pool::run_indexed(100, [](std::size_t i) {
                  if (i == 50) fail("x");
                });
              }),
              "x");
    std::vector<std::size_t> out;
    pool::map_into(100, [](std::size_t i) { return i; }, out);
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(out[99], 99u);
  }
}

TEST(ThreadPool, CallersOutsideThePoolShareIt) {
  constexpr int kCallers = 6;
  std::vector<std::vector<std::size_t>> results(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        results[c].clear();
        pool::map_into(
            300, [c](std::size_t i) { return i + static_cast<std::size_t>(c); }, results[c]);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    ASSERT_EQ(results[c].size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(results[c][i], i + static_cast<std::size_t>(c));
  }
}

// The worker threads do not survive fork(); a child must still compute, on its own thread.
TEST(ThreadPool, ForkedChildComputesWithoutHanging) {
  pool::run_indexed(8, [](std::size_t) {});  // the pool is running
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::vector<std::vector<std::size_t>> out;
    pool::map_into(
        30,
        [](std::size_t i) {
          std::vector<std::size_t> inner;
          pool::map_into(i, [](std::size_t j) { return j; }, inner);
          return inner;
        },
        out);
    bool right = pool::thread_count() == 1 && out.size() == 30;
    for (std::size_t i = 0; right && i < out.size(); ++i) right = out[i].size() == i;
    std::exit(right ? 0 : 1);  // a normal exit, static destructors included
  }
  EXPECT_EQ(exit_status_of(child), 0) << "the forked child hung or did not compute";
}

// ---------------------------------------------------------------------------------------------
// How ranges are divided

// The threads that ran tasks, and the order in which one thread ran them.
struct Trace {
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::vector<std::size_t> order;

  void record(std::size_t i) {
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
    order.push_back(i);
  }
};

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

TEST(ThreadPool, WorkTooSmallToDivideRunsOnTheCallingThreadInOrder) {
  for (const std::size_t work : {std::size_t{0}, 2 * pool::kMinTaskWork - 1}) {
    Trace trace;
    pool::run_indexed(64, [&](std::size_t i) { trace.record(i); }, work);
    EXPECT_EQ(trace.threads, std::set{std::this_thread::get_id()}) << work;
    EXPECT_EQ(trace.order, iota(64)) << work;
  }
}

TEST(ThreadPool, InsideThePoolARangeIsDividedOnlyWhileEachHalfPaysForATask) {
  // Nested maps whose halves would each be worth less than a task stay one piece, on the worker
  // that runs the outer task, in index order.
  std::vector<std::unique_ptr<Trace>> traces(8);
  for (auto& trace : traces) trace = std::make_unique<Trace>();
  pool::run_indexed(8, [&](std::size_t t) {
    pool::run_indexed(
        100, [&](std::size_t i) { traces[t]->record(i); }, 2 * pool::kMinTaskWork - 1);
  });
  for (const auto& trace : traces) {
    EXPECT_EQ(trace->threads.size(), 1u);
    EXPECT_NE(*trace->threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(trace->order, iota(100));
  }
}

TEST(ThreadPool, LargeEstimatesAreDividedAndEveryTaskRunsOnce) {
  constexpr std::size_t n = 5000;
  auto runs = std::make_unique<std::atomic<int>[]>(n);
  Trace trace;
  pool::run_indexed(
      n,
      [&](std::size_t i) {
        runs[i].fetch_add(1);
        if (i % 100 == 0) trace.record(i);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      },
      n * 1000);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(trace.threads.count(std::this_thread::get_id()), 0u);
  if (pool::thread_count() > 1) {
    EXPECT_GT(trace.threads.size(), 1u);
  }
}

// The workers are plain threads of the process: the default stack size for new threads.
TEST(ThreadPool, WorkersHaveTheDefaultStackSize) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t expected = 0;
  pthread_attr_getstacksize(&defaults, &expected);
  pthread_attr_destroy(&defaults);
  std::vector<std::size_t> sizes;
  pool::map_into(
      2,
      [](std::size_t) {
        pthread_attr_t own;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &own) == 0) {
          pthread_attr_getstacksize(&own, &size);
          pthread_attr_destroy(&own);
        }
        return size;
      },
      sizes);
  for (const std::size_t size : sizes) EXPECT_EQ(size, expected);
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirOwnFailure) {
  constexpr int kCallers = 6;
  std::vector<std::string> messages(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 10; ++round) {
        const std::size_t failing = static_cast<std::size_t>(50 + c);
        messages[c] = failure_of([&] {
          pool::run_indexed(400, [&](std::size_t i) {
            pool::run_indexed(3, [](std::size_t) {});
            if (i == failing || i == failing + 200) fail("caller " + std::to_string(i));
          });
        });
        if (messages[c] != "caller " + std::to_string(failing)) return;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(messages[c], "caller " + std::to_string(50 + c));
}

// ---------------------------------------------------------------------------------------------
// Interruption

using Clock = std::chrono::steady_clock;

// Says stop once `after` has passed since it was made, and records where it was asked.
struct StopAfter {
  Clock::time_point deadline;
  std::thread::id asker = std::this_thread::get_id();
  std::atomic<int> asked_elsewhere{0};

  explicit StopAfter(std::chrono::milliseconds after) : deadline(Clock::now() + after) {}
  bool operator()() {
    if (std::this_thread::get_id() != asker) asked_elsewhere.fetch_add(1);
    return Clock::now() >= deadline;
  }
};

// Counts tasks that began and ended, to show that none runs on after the call returned.
struct TaskCounts {
  std::atomic<int> began{0};
  std::atomic<int> ended{0};

  void run(std::chrono::microseconds length) {
    began.fetch_add(1);
    std::this_thread::sleep_for(length);
    ended.fetch_add(1);
  }
  void expect_settled() {
    const int seen = ended.load();
    EXPECT_EQ(began.load(), seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ended.load(), seen);
  }
};

bool interrupted_by(const std::function<void()>& work) {
  try {
    work();
  } catch (const extractor::Interrupted&) {
    return true;
  }
  return false;
}

void expect_map_still_right() {
  std::vector<std::size_t> out;
  pool::map_into(
      500, [](std::size_t i) { return i * i; }, out);
  ASSERT_EQ(out.size(), 500u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
}

TEST(Interruption, TasksNotStartedDoNothingAndTheCallEndsWhenNoneRuns) {
  // At least a second of work whatever the pool's size (four on one worker); stopped at 60 ms.
  const std::size_t n = 1000 * std::max<std::size_t>(4, pool::thread_count());
  TaskCounts counts;
  StopAfter stop(std::chrono::milliseconds(60));
  EXPECT_TRUE(interrupted_by([&] {
    pool::run_indexed(
        n, [&](std::size_t) { counts.run(std::chrono::microseconds(1000)); }, pool::kUnknownWork,
        stop);
  }));
  counts.expect_settled();
  EXPECT_LT(counts.began.load(), static_cast<int>(n / 2));
  EXPECT_EQ(stop.asked_elsewhere.load(), 0);  // only the waiting caller asks
  expect_map_still_right();
}

TEST(Interruption, NestedMapsStopWithTheirCallAndTheInterruptionWinsOverAFailure) {
  TaskCounts counts;
  StopAfter stop(std::chrono::milliseconds(60));
  EXPECT_TRUE(interrupted_by([&] {
    pool::run_indexed(
        400,
        [&](std::size_t i) {
          pool::run_indexed(50, [&](std::size_t j) {
            if (i == 0 && j == 0) fail("the first task fails");
            counts.run(std::chrono::microseconds(200));
          });
        },
        pool::kUnknownWork, stop);
  }));
  counts.expect_settled();
  EXPECT_LT(counts.began.load(), 400 * 50 / 2);
  expect_map_still_right();
}

// The binding layer's check throws the exception a signal handler raised: it stops the call like
// a check that says stop, and arrives in place of `Interrupted` once no task runs.
TEST(Interruption, ACheckThatThrowsStopsTheCallAndItsExceptionArrives) {
  struct Raised {};
  const std::size_t n = 1000 * std::max<std::size_t>(4, pool::thread_count());
  TaskCounts counts;
  StopAfter stop(std::chrono::milliseconds(60));
  const auto throwing_check = [&] {
    if (stop()) throw Raised{};
    return false;
  };
  EXPECT_THROW(pool::run_indexed(
                   n, [&](std::size_t) { counts.run(std::chrono::microseconds(1000)); },
                   pool::kUnknownWork, throwing_check),
               Raised);
  counts.expect_settled();
  EXPECT_LT(counts.began.load(), static_cast<int>(n / 2));
  expect_map_still_right();
}

TEST(Interruption, ACheckThatSaysGoOnChangesNothing) {
  // At least 100 ms of work on any pool of up to four workers: asked several times.
  std::atomic<int> asked{0};
  std::vector<std::size_t> out;
  pool::map_into(
      400,
      [](std::size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return i;
      },
      out, pool::kUnknownWork,
      [&] {
        asked.fetch_add(1);
        return false;
      });
  ASSERT_EQ(out.size(), 400u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
  if (pool::thread_count() <= 4) {
    EXPECT_GE(asked.load(), 2);
  }
}

TEST(Interruption, OnlyTheInterruptedCallerStops) {
  // The first caller's work lasts at least 200 ms whatever the pool's size; it is stopped at 40.
  constexpr int kCallers = 4;
  const std::size_t long_work = 200 * pool::thread_count();
  std::vector<int> stopped(kCallers, -1);
  std::vector<std::vector<std::size_t>> results(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      StopAfter stop(c == 0 ? std::chrono::milliseconds(40) : std::chrono::hours(1));
      const auto task_length = std::chrono::microseconds(c == 0 ? 1000 : 300);
      stopped[c] = interrupted_by([&] {
        pool::map_into(
            c == 0 ? long_work : 1500,
            [&](std::size_t i) {
              std::this_thread::sleep_for(task_length);
              return i + 7;
            },
            results[c], pool::kUnknownWork, stop);
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(stopped[0], 1);
  EXPECT_TRUE(results[0].empty());
  for (int c = 1; c < kCallers; ++c) {
    EXPECT_EQ(stopped[c], 0) << c;
    ASSERT_EQ(results[c].size(), 1500u) << c;
    for (std::size_t i = 0; i < 1500; ++i) ASSERT_EQ(results[c][i], i + 7);
  }
}

// A forked child runs its calls on its own thread, and stops between tasks when asked.
TEST(Interruption, AForkedChildStopsBetweenTasks) {
  pool::run_indexed(8, [](std::size_t) {});  // the pool is running
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::atomic<int> ran{0};
    StopAfter stop(std::chrono::milliseconds(50));
    const bool stopped = interrupted_by([&] {
      pool::run_indexed(
          4000,
          [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran.fetch_add(1);
          },
          pool::kUnknownWork, stop);
    });
    std::_Exit(stopped && ran.load() < 2000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second caller arrives while every worker is busy with a long call of short tasks: a worker
// takes it between two of those tasks, so it starts after a few of them, not once the long call
// has nothing left to divide. A caller that stops at its first check (after ~20 ms) ends then.
TEST(Interruption, ACallBesideALongOneIsServedWithinAFewOfItsTasks) {
  const std::size_t threads = pool::thread_count();
  const auto task_length = std::chrono::microseconds(200);
  for (const bool stop_second : {false, true}) {
    std::atomic<bool> second_done{false};
    std::atomic<std::size_t> long_tasks{0};
    std::thread long_caller([&] {
      // Tens of seconds of tasks while the second call runs, none once it has ended.
      pool::run_indexed(200000 * threads, [&](std::size_t) {
        if (!second_done.load()) std::this_thread::sleep_for(task_length);
        long_tasks.fetch_add(1);
      });
    });
    while (long_tasks.load() < 20 * threads) std::this_thread::yield();
    const std::size_t before = long_tasks.load();
    std::atomic<std::size_t> at_first_task{0};
    std::vector<std::size_t> second;
    StopAfter stop(stop_second ? std::chrono::milliseconds(0) : std::chrono::hours(1));
    const bool second_stopped = interrupted_by([&] {
      pool::map_into(
          1000,
          [&](std::size_t i) {
            std::size_t unset = 0;
            at_first_task.compare_exchange_strong(unset, long_tasks.load());
            std::this_thread::sleep_for(task_length);
            return i + 1;
          },
          second, 1000 * 1024, stop);
    });
    const std::size_t after = long_tasks.load();
    second_done.store(true);
    long_caller.join();
    EXPECT_EQ(second_stopped, stop_second);
    if (stop_second) {
      // About 20 ms of the long call's tasks on every worker; far fewer than it has.
      EXPECT_LT(after - before, 1000 * threads);
    } else {
      ASSERT_EQ(second.size(), 1000u);
      for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], i + 1);
      // Each worker finishes the task it is in; the first to do so takes the new call. The bound
      // leaves room for a slow machine.
      EXPECT_LT(at_first_task.load() - before, 50 * threads);
    }
  }
}

// A call that is too large to run on top of another call's piece (or larger than what that piece
// has left) waits for a worker that has finished its work: a short call is never held up by a
// longer one that came later. Here the later call's tasks wait for the short call to finish; run
// on top of one of its pieces, they would hold it up until their own deadline.
TEST(Interruption, ALaterLargerCallDoesNotHoldUpAShortOne) {
  const std::size_t threads = pool::thread_count();
  std::atomic<bool> short_done{false};
  std::atomic<std::size_t> short_tasks{0};
  std::atomic<int> ended_early{0};
  std::thread later;
  pool::run_indexed(
      400 * threads,
      [&](std::size_t) {
        if (short_tasks.fetch_add(1) == 2 * threads) {
          later = std::thread([&] {
            pool::run_indexed(
                4 * threads,
                [&](std::size_t) {
                  const auto deadline = Clock::now() + std::chrono::seconds(2);
                  while (!short_done.load() && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                  if (!short_done.load()) ended_early.fetch_add(1);
                },
                std::size_t{1} << 30);
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // its root is queued
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      },
      400 * threads * 1024);
  short_done.store(true);
  later.join();
  EXPECT_EQ(ended_early.load(), 0);
}

// A thread ended by pthread_exit inside its interruption check (as the interpreter ends a daemon
// thread during finalisation) leaves once no task of its call runs; the pool goes on.
TEST(Interruption, AThreadEndedInItsCheckLeavesOnceNoTaskRuns) {
  struct Shared {
    TaskCounts counts;
    Clock::time_point end_at = Clock::now() + std::chrono::milliseconds(40);
  } shared;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* argument) -> void* {
                  auto& state = *static_cast<Shared*>(argument);
                  auto check = [&] {
                    if (Clock::now() >= state.end_at) pthread_exit(nullptr);
                    return false;
                  };
                  pool::run_indexed(
                      100000,
                      [&](std::size_t) { state.counts.run(std::chrono::microseconds(500)); },
                      pool::kUnknownWork, check);
                  return argument;  // not reached
                },
                &shared),
            0);
  void* returned = &shared;
  ASSERT_EQ(pthread_join(thread, &returned), 0);
  EXPECT_EQ(returned, nullptr);  // ended by pthread_exit
  EXPECT_LT(shared.counts.ended.load(), 100000);
  shared.counts.expect_settled();
  expect_map_still_right();
}

// What a call threw, as the message of an InternalFailure or of a ForkedDuringCall.
struct Thrown {
  std::string failure;
  std::string forked;
};

Thrown what_was_thrown(std::exception_ptr thrown) {
  Thrown what;
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const InternalFailure& failure) {
    what.failure = failure.message();
  } catch (const pool::ForkedDuringCall& forked) {
    what.forked = forked.message;
  } catch (...) {
    what.failure = "something else";
  }
  return what;
}

// Makes a call of 2000 short tasks whose interruption check forks (as a signal handler may) once
// the work is on the workers; the child's standard error goes to a file from the fork on. In the
// child, once the call has ended, exits with 0 when `right_in_child` holds for what the call threw
// and what the child wrote to standard error (and a later call computes, on the calling thread),
// 1 otherwise. In the parent, where the call computes to the end, returns the child's id.
pid_t fork_in_the_check_of_a_call(
    const std::function<bool(const Thrown&, const std::string&)>& right_in_child) {
  std::atomic<std::size_t> ran{0};
  std::FILE* child_stderr = std::tmpfile();
  EXPECT_NE(child_stderr, nullptr);
  pid_t child = -1;
  auto check = [&] {
    if (child == -1 && ran.load() > 0) {
      child = fork();
      if (child == 0) dup2(fileno(child_stderr), STDERR_FILENO);
    }
    return false;
  };
  std::exception_ptr thrown;
  try {
    pool::run_indexed(
        2000,
        [&](std::size_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ran.fetch_add(1);
        },
        pool::kUnknownWork, check);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (child == 0) {
    std::fflush(stderr);
    std::string written(static_cast<std::size_t>(std::ftell(child_stderr)), '\0');
    std::rewind(child_stderr);
    written.resize(std::fread(written.data(), 1, written.size(), child_stderr));
    std::vector<std::size_t> out;
    pool::map_into(
        300, [](std::size_t i) { return 2 * i; }, out);
    const bool later_call = out.size() == 300 && out[299] == 598;
    std::_Exit(right_in_child(what_was_thrown(thrown), written) && later_call ? 0 : 1);
  }
  std::fclose(child_stderr);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(ran.load(), 2000u);
  return child;
}

// A fork made inside the interruption check (a signal handler's) while the call's work is on the
// workers: in the child the call fails at once, with a report, and later calls compute on the
// calling thread; the parent's call computes to the end.
TEST(Interruption, AForkMadeInTheCheckFailsTheCallInTheChildOnly) {
  const pid_t child = fork_in_the_check_of_a_call([](const Thrown& thrown, const std::string& err) {
    const std::string expected = "does not cross a fork made during a call";
    return thrown.failure.find(expected) != std::string::npos &&
           err.find(expected) != std::string::npos;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_of(child), 0);
}

// The same within a FallBackToCaller: in the child the call throws ForkedDuringCall, which is no
// failure, and nothing is written to standard error.
TEST(Interruption, AForkMadeInTheCheckOfACallThatFallsBackIsNoFailure) {
  const pool::FallBackToCaller fall_back;
  const pid_t child = fork_in_the_check_of_a_call([](const Thrown& thrown, const std::string& err) {
    return thrown.failure.empty() &&
           thrown.forked.find("does not cross a fork made during a call") != std::string::npos &&
           err.empty();
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_of(child), 0);
}

// ---------------------------------------------------------------------------------------------
// Threads the system refuses (run by CTest under a preload library that refuses them)

TEST(RefusedThreads, ThePoolRunsWithTheThreadsItGotOrEveryCallFails) {
  const char* allowed_text = std::getenv("MOVRA_TEST_THREADS_ALLOWED");
  if (allowed_text == nullptr) GTEST_SKIP() << "runs under the refusing preload library";
  const auto attempts =
      reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "movra_test_thread_attempts"));
  ASSERT_NE(attempts, nullptr);
  const std::size_t allowed = std::stoul(allowed_text);
  if (allowed == 0) {
    const std::string expected =
        "The global thread pool has not been initialized.: pthread_create failed: Resource "
        "temporarily unavailable";
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(failure_of([] { pool::thread_count(); }), expected);
      EXPECT_EQ(failure_of([] { pool::run_indexed(100, [](std::size_t) {}); }), expected);
    }
    EXPECT_EQ(attempts(), 1);  // never retried
    return;
  }
  EXPECT_EQ(pool::thread_count(), allowed);
  std::vector<std::vector<std::size_t>> out;
  pool::map_into(
      200,
      [](std::size_t i) {
        std::vector<std::size_t> inner;
        pool::map_into(
            i % 7 + 2, [i](std::size_t j) { return i * 10 + j; }, inner);
        return inner;
      },
      out);
  ASSERT_EQ(out.size(), 200u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].size(), i % 7 + 2);
    for (std::size_t j = 0; j < out[i].size(); ++j) EXPECT_EQ(out[i][j], i * 10 + j);
  }
  EXPECT_EQ(failure_of([] {
              pool::run_indexed(100, [](std::size_t i) {
                if (i == 60) fail("sixty");
              });
            }),
            "sixty");
  EXPECT_EQ(attempts(), static_cast<long>(allowed) + 1);
}

// Under the preload library with no thread allowed at first: a call within a FallBackToCaller
// computes on its calling thread without a report and starts the workers again at every call,
// which they do once threads can be had; other calls fail, never try again, and use the pool
// once it runs.
TEST(RefusedThreadsThenAllowed, CallsThatFallBackComputeAloneUntilThreadsCanBeHad) {
  if (std::getenv("MOVRA_TEST_THREADS_ALLOWED") == nullptr) {
    GTEST_SKIP() << "runs under the refusing preload library";
  }
  const auto attempts =
      reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "movra_test_thread_attempts"));
  const auto allow = reinterpret_cast<void (*)(long)>(
      dlsym(RTLD_DEFAULT, "movra_test_set_threads_allowed"));
  ASSERT_NE(attempts, nullptr);
  ASSERT_NE(allow, nullptr);
  const std::string refused =
      "The global thread pool has not been initialized.: pthread_create failed: Resource "
      "temporarily unavailable";
  const auto threads_of_a_map = [] {
    Trace trace;
    std::vector<std::vector<std::size_t>> out;
    pool::map_into(
        400,
        [&](std::size_t i) {
          trace.record(i);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::vector<std::size_t> inner;
          pool::map_into(
              i % 5 + 2, [i](std::size_t j) { return i + j; }, inner);
          return inner;
        },
        out);
    EXPECT_EQ(out.size(), 400u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].size(), i % 5 + 2);
      for (std::size_t j = 0; j < out[i].size(); ++j) EXPECT_EQ(out[i][j], i + j);
    }
    return trace.threads;
  };
  EXPECT_EQ(failure_of([] { pool::thread_count(); }), refused);
  EXPECT_EQ(attempts(), 1);
  {
    const pool::FallBackToCaller fall_back;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pool::thread_count(), 1u);
    EXPECT_EQ(threads_of_a_map(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    {
      const pool::FallBackToCaller enclosed(false);
      EXPECT_EQ(failure_of([] { pool::thread_count(); }), refused);
    }
    EXPECT_EQ(pool::thread_count(), 1u);
  }
  const long tried = attempts();
  EXPECT_GT(tried, 2);  // once per call from outside the pool
  EXPECT_EQ(failure_of([] { pool::run_indexed(100, [](std::size_t) {}); }), refused);
  allow(-1);
  EXPECT_EQ(failure_of([] { pool::run_indexed(100, [](std::size_t) {}); }), refused);
  EXPECT_EQ(attempts(), tried);
  {
    const pool::FallBackToCaller fall_back;
    EXPECT_EQ(pool::thread_count(), 8u);
    EXPECT_EQ(attempts(), tried + 8);
    EXPECT_EQ(threads_of_a_map().count(std::this_thread::get_id()), 0u);
  }
  EXPECT_EQ(pool::thread_count(), 8u);
  EXPECT_EQ(threads_of_a_map().count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(attempts(), tried + 8);
}

}  // namespace
