// runs.cpp: the boundaries of runs of codes or ids, found per chunk in parallel.
#include "columnar/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "extractor/thread_pool.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;

constexpr std::size_t kChunk = std::size_t{1} << 16;

// Row r starts a run: the first row, or one whose id differs from the row before.
bool starts_run(const Column& ids, std::size_t r) {
  return r == 0 || ids.load<std::int64_t>(r) != ids.load<std::int64_t>(r - 1);
}

}  // namespace

std::optional<GroupRuns> group_runs(const Column& codes, std::size_t rows, std::size_t groups) {
  GroupRuns runs;
  runs.offsets.assign(groups + 1, -1);
  runs.firsts.assign(groups, -1);
  if (rows > 0 && code_at(codes, rows - 1) >= groups) return std::nullopt;
  const std::size_t chunks = std::max<std::size_t>(1, (rows + kChunk - 1) / kChunk);
  std::atomic<bool> falls{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    std::uint64_t previous = c == 0 ? 0 : code_at(codes, c * kChunk - 1);
    for (std::size_t r = c * kChunk; r < end; ++r) {
      const std::uint64_t code = code_at(codes, r);
      if (code < previous || code >= groups) {
        falls.store(true, std::memory_order_relaxed);
        return;
      }
      if (r == 0 || code != previous) {
        // Where codes fall, two chunks may start the same code: atomic, and thrown away then.
        std::atomic_ref<std::int64_t>(runs.offsets[code])
            .store(static_cast<std::int64_t>(r), std::memory_order_relaxed);
      }
      previous = code;
    }
  }, rows);
  if (falls.load()) return std::nullopt;
  runs.offsets[groups] = static_cast<std::int64_t>(rows);
  for (std::size_t g = groups; g-- > 0;) {
    if (runs.offsets[g] < 0) {
      runs.offsets[g] = runs.offsets[g + 1];  // a code without rows: an empty group
    } else {
      runs.firsts[g] = runs.offsets[g];
    }
  }
  return runs;
}

std::optional<GroupRuns> id_runs(const Column& ids, std::size_t rows) {
  const std::size_t chunks = std::max<std::size_t>(1, (rows + kChunk - 1) / kChunk);
  std::vector<std::size_t> starts(chunks + 1, 0);
  std::atomic<bool> falls{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t runs = 0;
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    for (std::size_t r = c * kChunk; r < end; ++r) {
      if (r > 0 && ids.load<std::int64_t>(r) < ids.load<std::int64_t>(r - 1)) {
        falls.store(true, std::memory_order_relaxed);
        return;
      }
      runs += starts_run(ids, r) ? 1 : 0;
    }
    starts[c + 1] = runs;
  }, rows);
  if (falls.load()) return std::nullopt;
  for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];

  GroupRuns out;
  const std::size_t groups = starts[chunks];
  out.offsets.resize(groups + 1);
  out.firsts.resize(groups);
  out.offsets[groups] = static_cast<std::int64_t>(rows);
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t g = starts[c];
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    for (std::size_t r = c * kChunk; r < end; ++r) {
      if (!starts_run(ids, r)) continue;
      out.offsets[g] = out.firsts[g] = static_cast<std::int64_t>(r);
      ++g;
    }
  }, rows);
  return out;
}

}  // namespace columnar
