// dense_codes.cpp: min and max, a table of marks over the span, its ranks, then the codes.
#include "columnar/dense_codes.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "columnar/huge_pages.hpp"
#include "extractor/thread_pool.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using Interruption = extractor::FunctionRef<bool()>;
constexpr std::size_t kChunk = std::size_t{1} << 16;

std::size_t chunks_of(std::size_t n) { return std::max<std::size_t>(1, (n + kChunk - 1) / kChunk); }

// The work of dense_codes with `ids.cursor(first)(r)` reading row r's id.
template <class Ids>
std::optional<std::size_t> dense_with(const Ids& ids, std::size_t rows, std::uint32_t* codes,
                                      HugeVector<std::int64_t>* uniques,
                                      Interruption interrupted) {
  const std::size_t chunks = chunks_of(rows);
  runtime::FallibleVector<std::int64_t> lows(chunks), highs(chunks);
  pool::run_indexed(chunks, [&](std::size_t c) {
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    auto id_at = ids.cursor(c * kChunk);
    for (std::size_t r = c * kChunk; r < end; ++r) {
      const auto id = id_at(r);
      low = std::min(low, id);
      high = std::max(high, id);
    }
    lows[c] = low;
    highs[c] = high;
  }, rows, interrupted);
  const std::int64_t low = *std::min_element(lows.begin(), lows.end());
  const std::int64_t high = *std::max_element(highs.begin(), highs.end());
  // The span in unsigned arithmetic, which cannot overflow.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (span >= 2 * static_cast<std::uint64_t>(rows)) return std::nullopt;
  const auto width = static_cast<std::size_t>(span) + 1;
  // The ids are read again below, and another thread may have written them since their span was
  // taken: each slot is clamped into the table (a compare per row), so that an id that left the
  // span counts as its highest id, never as a place outside the table.
  const auto slot_of = [&](std::int64_t id) {
    const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(id) -
                                               static_cast<std::uint64_t>(low));
    return std::min(slot, width - 1);
  };

  // Marks: 1 where an id is present. Several rows may mark the same slot at once. The highest id
  // is marked whatever the rows hold by now, so that every slot's rank below is a code below the
  // number of marks (the ranks of slots past the last mark would be that number).
  HugeBlock<std::uint32_t> table(width);
  const std::size_t table_chunks = chunks_of(width);
  pool::run_indexed(table_chunks, [&](std::size_t c) {
    std::fill(table.get() + c * kChunk, table.get() + std::min(width, (c + 1) * kChunk), 0u);
  }, width, interrupted);
  table[width - 1] = 1;
  pool::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    auto id_at = ids.cursor(c * kChunk);
    for (std::size_t r = c * kChunk; r < end; ++r) {
      // Read first: a slot marked already stays in every core's cache unwritten.
      std::atomic_ref<std::uint32_t> mark(table[slot_of(id_at(r))]);
      if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
    }
  }, rows, interrupted);

  // Ranks of the marks: counted per chunk, then numbered from each chunk's start.
  runtime::FallibleVector<std::size_t> starts(table_chunks + 1, 0);
  pool::run_indexed(table_chunks, [&](std::size_t c) {
    std::size_t marks = 0;
    const std::size_t end = std::min(width, (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) marks += table[k];
    starts[c + 1] = marks;
  }, width, interrupted);
  for (std::size_t c = 0; c < table_chunks; ++c) starts[c + 1] += starts[c];
  if (uniques != nullptr) uniques->resize(starts[table_chunks]);
  pool::run_indexed(table_chunks, [&](std::size_t c) {
    auto next = static_cast<std::uint32_t>(starts[c]);
    const std::size_t end = std::min(width, (c + 1) * kChunk);
    for (std::size_t k = c * kChunk; k < end; ++k) {
      const std::uint32_t marked = table[k];
      if (uniques != nullptr && marked != 0) {
        (*uniques)[next] = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + k);
      }
      table[k] = next;
      next += marked;
    }
  }, width, interrupted);

  pool::run_indexed(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(rows, (c + 1) * kChunk);
    auto id_at = ids.cursor(c * kChunk);
    for (std::size_t r = c * kChunk; r < end; ++r) codes[r] = table[slot_of(id_at(r))];
  }, rows, interrupted);
  return starts[table_chunks];
}

// The checks every form shares, then the work with the reader that fits.
template <class Work>
std::optional<std::size_t> dense_checked(std::size_t rows, HugeVector<std::int64_t>* uniques,
                                         Work&& work) {
  if (uniques != nullptr) uniques->clear();
  if (rows >= (std::size_t{1} << 32)) return std::nullopt;
  if (rows == 0) return 0;
  return work();
}

}  // namespace

std::optional<std::size_t> dense_codes(const Column& ids, std::size_t rows, std::uint32_t* codes,
                                       HugeVector<std::int64_t>* uniques,
                                       Interruption interrupted) {
  return dense_checked(rows, uniques, [&] {
    if (ids.type == ElementType::kInt64 && ids.stride == sizeof(std::int64_t)) {
      return dense_with(PlainInt64{{ids.data}}, rows, codes, uniques, interrupted);
    }
    return dense_with(AnyIntegers{ids}, rows, codes, uniques, interrupted);
  });
}

std::optional<std::size_t> dense_codes(const IntegerChunks& ids, std::uint32_t* codes,
                                       HugeVector<std::int64_t>* uniques,
                                       Interruption interrupted) {
  const std::size_t rows = ids.rows();
  return dense_checked(rows, uniques, [&] {
    return with_integer_reader(ids, [&](const auto& reader) {
      return dense_with(reader, rows, codes, uniques, interrupted);
    });
  });
}

}  // namespace columnar
