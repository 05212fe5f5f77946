// gather_rows.cpp: one parallel pass over the slots, each reading its row's value.
#include "columnar/gather_rows.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>
#include <vector>

#include "columnar/column_chunks.hpp"
#include "columnar/value_readers.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;

constexpr std::size_t kSlotsPerChunk = std::size_t{1} << 16;
// How many slots ahead the value of a slot's row is asked for, so that the reads at scattered
// places overlap rather than wait one after another.
constexpr std::size_t kPrefetchAhead = 16;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

void lower_to(std::atomic<std::size_t>& slot, std::size_t value) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  while (value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Slot i's row: i itself, or the number the order holds there (NaN and numbers outside the
// column give kNone).
struct InPlace {
  std::size_t operator()(std::size_t i) const noexcept { return i; }
};

struct Ordered {
  Column order;
  double rows;
  std::size_t operator()(std::size_t i) const noexcept {
    const double row = order.load<double>(i);
    return row >= 0.0 && row < rows ? static_cast<std::size_t>(row) : kNone;
  }
};

// The values of one column: the address of a row's value (a prefetch hint) beside the reader.
template <class Reader>
struct WholeColumn {
  Reader read;
  Column values;
  Converted operator()(std::size_t r) const noexcept { return read(r); }
  bool may_round() const noexcept { return read.may_round(); }
  const unsigned char* address(std::size_t r) const noexcept {
    return values.data + static_cast<std::ptrdiff_t>(r) * values.stride;
  }
};

// Where each row's chunk is, for reads at scattered rows: a table over buckets of 2^shift rows
// gives the chunk of each bucket's first row, and a row's chunk lies between that of its bucket
// and that of the next one (the same one, but for buckets a bound cuts: a short binary search
// there). A binary search over every chunk's start for every row would cost its unpredictable
// branches at each of the scattered reads.
class ChunkFinder {
 public:
  ChunkFinder(std::span<const std::size_t> starts, std::size_t rows) : starts_(starts) {
    const std::size_t chunks = starts.size() - 1;
    // About eight buckets a chunk (at most 2^14 of them): most lie within one chunk.
    std::size_t buckets = 1;
    while (buckets < 8 * chunks && buckets < (std::size_t{1} << 14)) buckets *= 2;
    while ((rows >> shift_) > buckets) ++shift_;
    const std::size_t last = rows == 0 ? 0 : rows - 1;
    first_.resize((last >> shift_) + 2);
    for (std::size_t b = 0; b < first_.size(); ++b) {
      first_[b] = chunk_of(starts, std::min(b << shift_, last));
    }
  }
  // The chunk that holds row r (below the row count): never an empty one.
  std::size_t operator()(std::size_t r) const noexcept {
    const std::size_t b = r >> shift_;
    std::size_t lo = first_[b];
    std::size_t hi = first_[b + 1];
    while (lo < hi) {  // the last chunk in [lo, hi] that starts at r or before it
      const std::size_t mid = (lo + hi + 1) / 2;
      if (starts_[mid] <= r) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }

 private:
  std::span<const std::size_t> starts_;
  unsigned shift_ = 0;
  std::vector<std::size_t> first_;
};

// The values as chunks one after another, each row's chunk found by a ChunkFinder. Rows are
// below the row count. kPlain: every chunk contiguous float64 and no mask, read directly; else
// any element type, with the mask of the whole column.
template <bool kPlain>
struct ChunkedColumn {
  std::span<const Column> chunks;
  std::span<const std::size_t> starts;
  std::optional<Column> missing;
  const ChunkFinder* find;
  Converted operator()(std::size_t r) const noexcept {
    if constexpr (kPlain) {
      const std::size_t k = (*find)(r);
      return PlainFloat64{chunks[k].data}(r - starts[k]);
    } else {
      // A slot marked missing is never read: what it holds under the mask is no value.
      if (missing && missing->load<std::uint8_t>(r) != 0) {
        return {std::numeric_limits<double>::quiet_NaN(), true};
      }
      const std::size_t k = (*find)(r);
      return convert(chunks[k], r - starts[k]);
    }
  }
  bool may_round() const noexcept {
    return !kPlain && std::any_of(chunks.begin(), chunks.end(), rounds);
  }
  const unsigned char* address(std::size_t r) const noexcept {
    const std::size_t k = (*find)(r);
    return chunks[k].data + static_cast<std::ptrdiff_t>(r - starts[k]) * chunks[k].stride;
  }
};

template <class Rows, class Values>
std::optional<GatherProblem> gather_with(const GatherInput& in, const Rows row_of,
                                         const Values value_of, double* const out,
                                         extractor::FunctionRef<bool()> interrupted) {
  const std::size_t slots = in.slots;
  const std::size_t chunks = (slots + kSlotsPerChunk - 1) / kSlotsPerChunk;
  const bool check_exact = value_of.may_round();
  std::atomic<std::size_t> bad_slot{kNone};
  std::atomic<std::size_t> inexact{kNone};
  pool::run_indexed(
      chunks,
      [&](std::size_t c) {
        const std::size_t end = std::min(slots, (c + 1) * kSlotsPerChunk);
        for (std::size_t i = c * kSlotsPerChunk; i < end; ++i) {
          if constexpr (!std::is_same_v<Rows, InPlace>) {
            // Only a hint: a row number read here is checked again where it indexes.
            const std::size_t ahead = i + kPrefetchAhead < end ? row_of(i + kPrefetchAhead) : kNone;
            if (ahead != kNone) __builtin_prefetch(value_of.address(ahead));
          }
          const std::size_t row = row_of(i);
          if (row == kNone) {
            lower_to(bad_slot, i);
            return;
          }
          const Converted value = value_of(row);
          if (check_exact && !value.exact) lower_to(inexact, row);
          out[i] = value.value;
        }
      },
      slots, interrupted);
  if (bad_slot.load() != kNone)
    return GatherProblem{GatherProblem::Kind::kRowOutOfRange, bad_slot.load()};
  if (inexact.load() != kNone)
    return GatherProblem{GatherProblem::Kind::kInexactValue, inexact.load()};
  return std::nullopt;
}

template <class Rows>
std::optional<GatherProblem> with_rows(const GatherInput& in, const Rows row_of, double* out,
                                       extractor::FunctionRef<bool()> interrupted) {
  if (!in.value_chunks.empty()) {
    const ChunkFinder find(in.chunk_starts, in.rows);
    if (!in.missing && plain_float64(in.value_chunks)) {
      return gather_with(in, row_of,
                         ChunkedColumn<true>{in.value_chunks, in.chunk_starts, {}, &find}, out,
                         interrupted);
    }
    return gather_with(in, row_of,
                       ChunkedColumn<false>{in.value_chunks, in.chunk_starts, in.missing, &find},
                       out, interrupted);
  }
  if (!in.missing && plain_float64(in.values)) {
    return gather_with(in, row_of, WholeColumn<PlainFloat64>{{in.values.data}, in.values}, out,
                       interrupted);
  }
  return gather_with(in, row_of, WholeColumn<AnyValues>{{in.values, in.missing}, in.values}, out,
                     interrupted);
}

}  // namespace

std::optional<GatherProblem> gather_rows(const GatherInput& in, double* out,
                                         extractor::FunctionRef<bool()> interrupted) {
  if (!in.order) return with_rows(in, InPlace{}, out, interrupted);
  return with_rows(in, Ordered{*in.order, static_cast<double>(in.rows)}, out, interrupted);
}

}  // namespace columnar
