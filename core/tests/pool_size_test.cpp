// pool_size_test.cpp: the thread-count settings and the cgroup CPU quota.
#include "extractor/pool_size.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "extractor/processor_set.hpp"

namespace {

namespace fs = std::filesystem;
using extractor::pool_size::count_from_settings;
using extractor::pool_size::parse_count;

// The accepted form is one optional plus sign and then digits up to the end of the text. A minus
// sign is refused even before 0, and a space on either side is not trimmed. The largest 64-bit
// value still parses, while one more gives no value instead of wrapping to 0.
TEST(PoolSize, ParsesDecimalCountsOnly) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"4", 4},
      {"+4", 4},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"++4", std::nullopt},
      {"4,2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.expected) << '"' << c.text << '"';
}

// Text that does not parse passes the decision to the fallback, but a number that parses and is
// too large is capped. So 70000 becomes 65535, whereas twenty nines are skipped in favour of the
// fallback's 3.
TEST(PoolSize, FirstValidSettingDecides) {
  constexpr std::optional<std::size_t> hw;  // the hardware default applies
  const struct {
    const char* setting;
    const char* fallback;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"3", "5", 3},
      {"+2", nullptr, 2},
      {"0", "5", hw},  // 0 means the hardware default at once; the fallback is not read
      {"-1", "5", 5},
      {"", "5", 5},
      {"abc", "5", 5},
      {"99999999999999999999", "3", 3},  // beyond 64 bits: invalid
      {nullptr, "6", 6},
      {nullptr, "0", hw},
      {"x", "y", hw},
      {nullptr, nullptr, hw},
      {"70000", nullptr, 65535},
      {nullptr, "18446744073709551615", 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_from_settings(c.setting, c.fallback), c.expected)
        << (c.setting ? c.setting : "unset") << " / " << (c.fallback ? c.fallback : "unset");
  }
}

TEST(PoolSize, HardwareDefaultIsAtLeastOne) {
  EXPECT_GE(extractor::pool_size::hardware_default(), 1u);
}

// A thread that narrowed its own processor set to one processor still sees the process's set
// (the main thread's), and the default follows that set.
TEST(PoolSize, HardwareDefaultFollowsTheProcessNotTheCallingThread) {
  const std::size_t on_main = extractor::pool_size::hardware_default();
  const std::size_t process_set = extractor::ProcessorSet::of_process().count();
  // With a single processor, narrowing changes nothing, so the comparison could not tell the
  // thread's set from the process's.
  if (process_set < 2) GTEST_SKIP() << "needs two processors";
  std::size_t narrowed_default = 0;
  std::size_t narrowed_set = 0;
  std::thread narrowed([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor the thread is running on is one it may use, so the narrowed set is valid.
    CPU_SET(sched_getcpu(), &one);
    // Pid 0 means the calling thread, so the main thread keeps its set. A failed assertion leaves
    // only the lambda; narrowed_set then stays 0 and the comparison after the join fails too.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrowed_default = extractor::pool_size::hardware_default();
    narrowed_set = extractor::ProcessorSet::of_process().count();
  });
  // The join makes the thread's plain writes to the two results visible here.
  narrowed.join();
  EXPECT_EQ(narrowed_set, process_set);
  EXPECT_EQ(narrowed_default, on_main);
}

// A fake file-system root holding /proc/self/{cgroup,mountinfo} and cgroup control files.
class FakeRoot {
 public:
  // The process id separates test processes running at once, and the counter separates roots
  // within one process.
  FakeRoot()
      : root_(fs::temp_directory_path() /
              ("movra-cgroup-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(root_ / "proc/self");
  }
  ~FakeRoot() { fs::remove_all(root_); }
  // Writing a path again replaces its text, which lets a test change one limit midway. The
  // temporary stream closes at the end of its statement, so the text is in the file before the
  // next read.
  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const fs::path& path() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// The fifth field is the mount point. The tests put the control files at that path below the fake
// root.
const char* kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
const char* kV1Mount =
    "30 24 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:4 - cgroup cgroup rw,cpu,cpuacct\n";

// The quota divided by the period is rounded down: 250000 / 100000 gives 2. The parent's limit of
// 1 then wins over the child's 2.
TEST(CgroupQuota, V2TakesTheSmallestWholeLimitUpTheTree) {
  FakeRoot root;
  root.write("proc/self/mountinfo", kV2Mount);
  root.write("proc/self/cgroup", "0::/a/b\n");
  root.write("sys/fs/cgroup/a/b/cpu.max", "250000 100000\n");
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), 2u);
  root.write("sys/fs/cgroup/a/cpu.max", "100000 100000\n");
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), 1u);
}

TEST(CgroupQuota, V2WithoutQuotaOrBelowOneProcessor) {
  FakeRoot root;
  root.write("proc/self/mountinfo", kV2Mount);
  root.write("proc/self/cgroup", "0::/a\n");
  root.write("sys/fs/cgroup/a/cpu.max", "max 100000\n");
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), std::nullopt);
  root.write("sys/fs/cgroup/a/cpu.max", "50000 100000\n");  // half a processor still gets one
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), 1u);
}

// A quota of -1 means no limit. The second half rewrites only the quota and keeps the period, so
// 350000 / 100000 is 3.5, rounded down to 3.
TEST(CgroupQuota, V1QuotaAndPeriod) {
  FakeRoot root;
  root.write("proc/self/mountinfo", kV1Mount);
  root.write("proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/x\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), std::nullopt);
  root.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "350000\n");
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), 3u);
}

// The root holds only an empty proc/self, so both files are absent, which must read as no limit
// and not as an error.
TEST(CgroupQuota, NoCgroupFilesMeansNoLimit) {
  FakeRoot root;
  EXPECT_EQ(extractor::pool_size::cgroup_cpu_limit(root.path()), std::nullopt);
}

}  // namespace
