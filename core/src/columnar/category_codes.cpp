// category_codes.cpp: the largest number, a table of marks over the numbers, the places of the
// marks, then each row's code through the table; every pass in chunks of rows on the pool.
#include "columnar/category_codes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using Interruption = extractor::FunctionRef<bool()>;

constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::uint64_t kNoNumber = ~std::uint64_t{0};

std::size_t chunks_of(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Row r's number of a contiguous column of unsigned T (the physical numbers of categoricals),
// which the compiler can vectorise, where code_at switches on the type for every row.
template <class T>
struct Contiguous {
  const unsigned char* data;
  std::uint64_t operator()(std::size_t r) const noexcept {
    T number;
    std::memcpy(&number, data + r * sizeof number, sizeof number);
    return number;
  }
};

// Calls body(number_at) with a reader of row r's number as an unsigned 64-bit position (negative
// numbers huge, beyond any table).
template <class Body>
auto with_numbers(const Column& numbers, Body&& body) {
  const auto contiguous = [&](std::size_t bytes) {
    return numbers.stride == static_cast<std::ptrdiff_t>(bytes);
  };
  if (numbers.type == ElementType::kUInt32 && contiguous(4))
    return body(Contiguous<std::uint32_t>{numbers.data});
  if (numbers.type == ElementType::kUInt16 && contiguous(2))
    return body(Contiguous<std::uint16_t>{numbers.data});
  if (numbers.type == ElementType::kUInt8 && contiguous(1))
    return body(Contiguous<std::uint8_t>{numbers.data});
  return body([&numbers](std::size_t r) { return code_at(numbers, r); });
}

bool is_missing(const std::uint8_t* missing, std::size_t r) noexcept {
  return missing != nullptr && missing[r] != 0;
}

template <class NumberAt>
std::optional<PresentCategories> present_with(const NumberAt number_at, const std::uint8_t* missing,
                                              std::size_t rows, Interruption interrupted) {
  // The largest number (kNoNumber while none is seen: every number is below it).
  const std::size_t chunks = chunks_of(rows);
  runtime::FallibleVector<std::uint64_t> highs(chunks, kNoNumber);
  pool::run_indexed(
      chunks,
      [&](std::size_t c) {
        std::uint64_t high = 0;
        bool seen = false;
        const std::size_t end = std::min(rows, (c + 1) * kChunk);
        for (std::size_t r = c * kChunk; r < end; ++r) {
          if (is_missing(missing, r)) continue;
          high = std::max(high, number_at(r));
          seen = true;
        }
        if (seen) highs[c] = high;
      },
      rows, interrupted);
  std::uint64_t high = 0;
  bool seen = false;
  for (const std::uint64_t h : highs) {
    if (h == kNoNumber) continue;
    high = std::max(high, h);
    seen = true;
  }
  if (!seen || high >= 2 * static_cast<std::uint64_t>(rows) + 1024) return std::nullopt;
  const auto span = static_cast<std::size_t>(high) + 1;

  // Marks: one byte per number, set where a row holds it, and the first row seen to set it kept
  // beside it. The bytes are the table each row reads, a quarter of the rows' table, so that more
  // of it stays in each core's cache where the rows come in no order. Several rows may mark one
  // number at once; any of their rows will do. The numbers are read again, and another thread
  // may have written them since the largest was taken: one beyond the table marks nothing
  // (category_codes refuses it later).
  PresentCategories out;
  out.places = HugeBlock<std::uint32_t>(span);
  std::uint32_t* const places = out.places.get();  // the rows first, then the places
  HugeBlock<std::uint8_t> marks(span);
  const std::size_t span_chunks = chunks_of(span);
  pool::run_indexed(
      span_chunks,
      [&](std::size_t c) {
        std::fill(marks.get() + c * kChunk, marks.get() + std::min(span, (c + 1) * kChunk), 0);
      },
      span, interrupted);
  pool::run_indexed(
      chunks,
      [&](std::size_t c) {
        const std::size_t end = std::min(rows, (c + 1) * kChunk);
        for (std::size_t r = c * kChunk; r < end; ++r) {
          if (is_missing(missing, r)) continue;
          const std::uint64_t number = number_at(r);
          if (number >= span) continue;
          // Read first: a number marked already stays in every core's cache unwritten.
          std::atomic_ref<std::uint8_t> mark(marks[number]);
          if (mark.load(std::memory_order_relaxed) != 0) continue;
          mark.store(1, std::memory_order_relaxed);
          std::atomic_ref<std::uint32_t>(places[number])
              .store(static_cast<std::uint32_t>(r), std::memory_order_relaxed);
        }
      },
      rows, interrupted);

  // The marks' places: counted per chunk of the table, then numbered from each chunk's start,
  // each present number's row moved to its place.
  runtime::FallibleVector<std::size_t> starts(span_chunks + 1, 0);
  pool::run_indexed(
      span_chunks,
      [&](std::size_t c) {
        std::size_t marked = 0;
        const std::size_t end = std::min(span, (c + 1) * kChunk);
        for (std::size_t k = c * kChunk; k < end; ++k) marked += marks[k];
        starts[c + 1] = marked;
      },
      span, interrupted);
  for (std::size_t c = 0; c < span_chunks; ++c) starts[c + 1] += starts[c];
  out.rows.resize(starts[span_chunks]);
  pool::run_indexed(
      span_chunks,
      [&](std::size_t c) {
        std::size_t next = starts[c];
        const std::size_t end = std::min(span, (c + 1) * kChunk);
        for (std::size_t k = c * kChunk; k < end; ++k) {
          if (marks[k] == 0) {
            places[k] = kAbsentCategory;
            continue;
          }
          out.rows[next] = places[k];
          places[k] = static_cast<std::uint32_t>(next++);
        }
      },
      span, interrupted);
  return out;
}

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::optional<PresentCategories> present_categories(const Column& numbers,
                                                    const std::uint8_t* missing, std::size_t rows,
                                                    Interruption interrupted) {
  if (rows >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return with_numbers(numbers, [&](const auto number_at) {
    return present_with(number_at, missing, rows, interrupted);
  });
}

CategoryCodes category_codes(const Column& numbers, const std::uint8_t* missing, std::size_t rows,
                             const std::uint32_t* places, std::size_t span,
                             const std::uint32_t* ranks, std::size_t present, std::size_t distinct,
                             std::uint32_t* codes, Interruption interrupted) {
  // The rank of each number in one table (kAbsentCategory where it names no place below
  // `present`, each place read once), so that each row looks up one entry, not two.
  HugeBlock<std::uint32_t> rank_of(span);
  pool::run_indexed(
      chunks_of(span),
      [&](std::size_t c) {
        const std::size_t end = std::min(span, (c + 1) * kChunk);
        for (std::size_t k = c * kChunk; k < end; ++k) {
          const std::uint32_t place = places[k];
          rank_of[k] = place < present ? ranks[place] : kAbsentCategory;
        }
      },
      span, interrupted);
  const std::size_t chunks = chunks_of(rows);
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> changed{kNone};
  std::atomic<bool> any_missing{false};
  const auto null_code = static_cast<std::uint32_t>(distinct);
  with_numbers(numbers, [&](const auto number_at) {
    pool::run_indexed(
        chunks,
        [&](std::size_t c) {
          const std::size_t end = std::min(rows, (c + 1) * kChunk);
          bool missing_here = false;
          for (std::size_t r = c * kChunk; r < end; ++r) {
            if (is_missing(missing, r)) {
              codes[r] = null_code;
              missing_here = true;
              continue;
            }
            const std::uint64_t number = number_at(r);
            const std::uint32_t rank = number < span ? rank_of[number] : kAbsentCategory;
            if (rank == kAbsentCategory) {
              lower_to(changed, r);
              return;
            }
            codes[r] = rank;
          }
          if (missing_here) any_missing.store(true, std::memory_order_relaxed);
        },
        rows, interrupted);
  });
  CategoryCodes out;
  if (changed.load() != kNone) {
    out.changed_row = changed.load();
    return out;
  }
  out.has_null = any_missing.load();
  out.groups = distinct + (out.has_null ? 1 : 0);
  return out;
}

}  // namespace columnar
