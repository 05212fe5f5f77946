// thread_pool_test.cpp: the pool's indexed maps: placement, exactly-once, nesting, failures.
#include "extractor/thread_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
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
  int status = 0;
  pid_t done = 0;
  for (int waited_ms = 0; waited_ms < 30000 && done == 0; waited_ms += 10) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
