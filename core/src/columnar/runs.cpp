// runs.cpp: the boundaries of runs of codes or ids, found per chunk in parallel.
#include "columnar/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "extractor/thread_pool.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using Interruption = extractor::FunctionRef<bool()>;

constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::size_t kBlockRows = 64;  // a divisor of kChunk

}  // namespace

std::optional<GroupRuns> group_runs(const Column& codes, std::size_t rows, std::size_t groups,
                                    Interruption interrupted) {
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
  }, rows, interrupted);
  if (falls.load()) return std::nullopt;
  runs.offsets[groups] = static_cast<std::int64_t>(rows);
  for (std::size_t g = groups; g-- > 0;) {
    if (runs.offsets[g] < 0) {
      runs.offsets[g] = runs.offsets[g + 1];  // a code without rows: an empty group
    } else {
      runs.firsts[g] = runs.offsets[g];
    }
    // Each chunk reads the code before its first row again; where another thread wrote the
    // codes meanwhile, two chunks may disagree on where a run starts, and the starts then fall.
    if (runs.offsets[g] > runs.offsets[g + 1]) return std::nullopt;
  }
  return runs;
}

namespace {

// The work of id_runs with `ids.cursor(first)(r)` reading row r's id.
template <class Ids>
std::optional<IdRuns> runs_with(const Ids& ids, std::size_t rows, Interruption interrupted) {
  const std::size_t chunks = std::max<std::size_t>(1, (rows + kChunk - 1) / kChunk);
  runtime::FallibleVector<std::size_t> starts(chunks + 1, 0);
  // Whether each block of kBlockRows rows starts a run: the second pass reads only those that do
  // (few where runs are long).
  runtime::FallibleVector<std::uint8_t> block_starts((rows + kBlockRows - 1) / kBlockRows, 0);
  std::atomic<bool> falls{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t runs = 0;
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    auto id_at = ids.cursor(c * kChunk);
    // Row r starts a run: the first row, or one whose id differs from the row before.
    std::int64_t previous = c == 0 ? 0 : id_at(c * kChunk - 1);
    // Checked for a fall once a block, so that the loop over a block has no exit.
    for (std::size_t block = c * kChunk; block < end; block += kBlockRows) {
      bool fell = false;
      std::size_t block_runs = 0;
      const std::size_t block_end = std::min(end, block + kBlockRows);
      for (std::size_t r = block; r < block_end; ++r) {
        const std::int64_t id = id_at(r);
        fell |= r > 0 && id < previous;
        block_runs += r == 0 || id != previous ? 1 : 0;
        previous = id;
      }
      if (fell) {
        falls.store(true, std::memory_order_relaxed);
        return;
      }
      block_starts[block / kBlockRows] = block_runs != 0;
      runs += block_runs;
    }
    starts[c + 1] = runs;
  }, rows, interrupted);
  if (falls.load()) return std::nullopt;
  for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];

  IdRuns out;
  const std::size_t groups = starts[chunks];
  out.offsets.resize(groups + 1);
  out.ids.resize(groups);
  out.offsets[groups] = static_cast<std::int64_t>(rows);
  // The ids are read again here, and another thread may have written them since the first pass:
  // each chunk writes no more than the runs counted there, and a chunk that finds other runs
  // than those (or a fall) leaves the result to another way of grouping.
  std::atomic<bool> changed{false};
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::size_t g = starts[c];
    const std::size_t g_end = starts[c + 1];
    bool fell = false;
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    auto id_at = ids.cursor(c * kChunk);
    for (std::size_t block = c * kChunk; block < end; block += kBlockRows) {
      if (block_starts[block / kBlockRows] == 0) continue;
      const std::size_t block_end = std::min(end, block + kBlockRows);
      std::int64_t previous = id_at(block == 0 ? 0 : block - 1);
      for (std::size_t r = block; r < block_end; ++r) {
        const std::int64_t id = id_at(r);
        if (r == 0 || id != previous) {
          if (g == g_end) {
            changed.store(true, std::memory_order_relaxed);
            return;
          }
          out.offsets[g] = static_cast<std::int64_t>(r);
          out.ids[g] = id;
          ++g;
        }
        fell |= id < previous;
        previous = id;
      }
    }
    if (g != g_end || fell) changed.store(true, std::memory_order_relaxed);
  }, rows, interrupted);
  // Within a chunk the ids rise; across the chunks' edges, checked here.
  for (std::size_t c = 1; c < chunks && !changed.load(); ++c) {
    const std::size_t g = starts[c];
    if (g > 0 && g < groups && out.ids[g] <= out.ids[g - 1]) changed.store(true);
  }
  if (changed.load()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IdRuns> id_runs(const Column& ids, std::size_t rows, Interruption interrupted) {
  if (ids.type == ElementType::kInt64 && ids.stride == sizeof(std::int64_t)) {
    return runs_with(PlainInt64{{ids.data}}, rows, interrupted);
  }
  if (ids.type == ElementType::kUInt32 && ids.stride == sizeof(std::uint32_t)) {
    return runs_with(PlainUInt32{ids.data}, rows, interrupted);
  }
  return runs_with(AnyIntegers{ids}, rows, interrupted);
}

std::optional<IdRuns> id_runs(const IntegerChunks& ids, Interruption interrupted) {
  return with_integer_reader(
      ids, [&](const auto& reader) { return runs_with(reader, ids.rows(), interrupted); });
}

}  // namespace columnar
