// pool_size.cpp: the pool-size settings and the processors this process may use.
#include "extractor/pool_size.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/processor_set.hpp"

namespace extractor::pool_size {

// Takes one optional leading '+' and then decimal digits only: empty text, a lone "+", a minus
// sign or a space gives nullopt, as does a value that does not fit 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently.
    // UINT64_MAX ends in ...1615, so with 1844674407370955161 read so far a digit 5 still fits,
    // while for 6 the bound drops to ...160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first value that parses decides; an unset or malformed one passes the choice on to the next.
std::optional<std::size_t> count_from_settings(const char* setting, const char* fallback) noexcept {
  for (const char* value : {setting, fallback}) {
    if (value == nullptr) continue;
    const std::optional<std::uint64_t> count = parse_count(value);
    if (!count) continue;  // not a count: the next setting decides
    // Zero ends the search rather than passing it on: "0" in `setting` with "4" in `fallback`
    // gives nullopt, and from_environment then uses hardware_default.
    if (*count == 0) return std::nullopt;
    // Capped while still 64 bits wide, so the narrowing cast cannot cut off high bits.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxThreads));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// cgroup CPU quota

namespace {

namespace fs = std::filesystem;

struct Mount {
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;  // where it is mounted
};

// Adjacent separators yield an empty part, but a trailing one adds nothing, and an empty string
// gives no parts.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Finds the cgroup2 mount, or (with `v1_controller`) the v1 mount that carries that controller.
std::optional<Mount> find_mount(const fs::path& mountinfo, const char* v1_controller) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line, ' ');
    // The number of optional fields before the "-" varies from line to line, so the type and
    // options are located from the dash, not from the line's start.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // Guarantees that fields[4] and dash[3] exist before they are read below.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    if (v1_controller == nullptr ? type == "cgroup2" : type == "cgroup") {
      if (v1_controller != nullptr) {
        const std::vector<std::string> opts = split(options, ',');
        if (std::find(opts.begin(), opts.end(), v1_controller) == opts.end()) continue;
      }
      return Mount{fields[3], fields[4]};
    }
  }
  return std::nullopt;
}

// The process' path in the v2 hierarchy, or in the v1 hierarchy of `v1_controller`.
std::optional<std::string> find_cgroup_path(const fs::path& cgroup_file,
                                            const char* v1_controller) {
  std::ifstream in(cgroup_file);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Splits at the first two colons only, so a path that contains colons stays whole.
    const std::string path = line.substr(second + 1);
    if (v1_controller == nullptr) {
      if (id == "0" && controllers.empty()) return path;
    } else {
      const std::vector<std::string> names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), v1_controller) != names.end()) return path;
    }
  }
  return std::nullopt;
}

// Rounds down but never below one: 250000 / 100000 gives 2, and 50000 / 100000 gives 1. A quota or
// period of zero or less means no limit, which also covers v1's -1 and avoids dividing by zero.
std::optional<std::size_t> whole_processors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

// v2: "max PERIOD" or "QUOTA PERIOD".
std::optional<std::size_t> read_cpu_max(const fs::path& dir) {
  std::ifstream in(dir / "cpu.max");
  std::string quota;
  long long period = 0;
  // A missing or malformed file fails the extraction and counts as no limit at this level.
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  return whole_processors(std::atoll(quota.c_str()), period);
}

// v1: quota -1 means no limit.
std::optional<std::size_t> read_cfs(const fs::path& dir) {
  std::ifstream quota_in(dir / "cpu.cfs_quota_us"), period_in(dir / "cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (!(quota_in >> quota) || !(period_in >> period)) return std::nullopt;
  return whole_processors(quota, period);
}

// The smallest limit found at the process' cgroup and each of its ancestors in one hierarchy.
template <class Read>
std::optional<std::size_t> walk_hierarchy(const fs::path& root, const char* v1_controller,
                                          Read read) {
  const std::optional<Mount> mount = find_mount(root / "proc/self/mountinfo", v1_controller);
  std::optional<std::string> path = find_cgroup_path(root / "proc/self/cgroup", v1_controller);
  if (!mount || !path) return std::nullopt;
  // Inside a cgroup namespace the mount's root is a prefix of the process' path.
  if (mount->root != "/" && path->starts_with(mount->root)) path->erase(0, mount->root.size());
  const fs::path top = root / fs::path(mount->mount_point).relative_path();
  // relative_path drops the leading slash; joining an absolute path would discard `top`. With
  // mount point /sys/fs/cgroup and path /a/b under root "/", the walk starts at
  // /sys/fs/cgroup/a/b.
  fs::path dir = top / fs::path(*path).relative_path();
  std::optional<std::size_t> limit;
  for (;;) {
    // A level without a limit is skipped; with 4 at the leaf and 2 at its parent the result is 2.
    if (const std::optional<std::size_t> here = read(dir))
      limit = std::min(limit.value_or(*here), *here);
    if (dir == top || !dir.has_relative_path()) break;
    const fs::path parent = dir.parent_path();
    // Keeps the walk from climbing above the mount point, where the files would not belong to this
    // hierarchy.
    if (parent == dir || parent.native().size() < top.native().size()) break;
    dir = parent;
  }
  return limit;
}

}  // namespace

// The v1 hierarchy is consulted only when v2 yields no limit at any level.
std::optional<std::size_t> cgroup_cpu_limit(const fs::path& root) {
  if (auto limit = walk_hierarchy(root, nullptr, read_cpu_max)) return limit;
  return walk_hierarchy(root, "cpu", read_cfs);
}

// The affinity count, lowered to the cgroup limit if that is smaller: 8 processors under a limit
// of 2 give 2. An empty affinity set gives 1 at once.
std::size_t hardware_default() {
  std::size_t count = ProcessorSet::of_process().count();
  if (count == 0) return 1;
  try {
    if (const std::optional<std::size_t> limit = cgroup_cpu_limit("/"))
      count = std::min(count, *limit);
  } catch (const std::exception&) {
    // An unreadable cgroup tree leaves the affinity count as it is.
  }
  return std::max<std::size_t>(count, 1);
}

// A valid nonzero setting wins outright, even above the number of processors; both paths stay
// within kMaxThreads.
std::size_t from_environment() {
  if (const auto count =
          count_from_settings(std::getenv(kSetting), std::getenv(kFallbackSetting))) {
    return *count;
  }
  return std::min(hardware_default(), kMaxThreads);
}

}  // namespace extractor::pool_size
