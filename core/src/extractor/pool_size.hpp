// pool_size.hpp: how many worker threads the process-wide pool gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace extractor::pool_size {

inline constexpr const char* kSetting = "MOVRA_NUM_THREADS";
inline constexpr const char* kFallbackSetting = "OMP_NUM_THREADS";
inline constexpr std::size_t kMaxThreads = 65535;

// A decimal count with an optional leading '+', fitting in 64 bits; anything else is nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text) noexcept;

// The count fixed by the two settings' values (null when unset), capped; nullopt where the
// hardware default applies. The first value that is a count decides; 0 means the hardware
// default at once, and the fallback is then not read.
std::optional<std::size_t> count_from_settings(const char* setting, const char* fallback) noexcept;

// Whole processors allowed by a cgroup CPU quota, read from the files below `root` (normally
// "/"): v2 `cpu.max` of the process' cgroup and its ancestors, or v1 `cpu.cfs_quota_us` and
// `cpu.cfs_period_us`. nullopt where no quota is set.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root);

// Processors in the process's affinity mask (its main thread's, see ProcessorSet), lowered by
// the cgroup quota, at least 1.
std::size_t hardware_default();

// The pool size for this process, from the environment.
std::size_t from_environment();

}  // namespace extractor::pool_size
