// key_ranks.cpp: distinct keys in order already ranked as they lie (keys_ascend compares
// neighbours in place); else sizes, their running sums, the bytes copied to a block of our own,
// sorted_keys over it unless they are in order already (which also tells where a sorted key
// differs from the one before it), then a rank that grows wherever one does.
#include "columnar/key_ranks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "columnar/byte_string_rows.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/key_sort.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using byte_rows::Piece;

constexpr std::size_t kBlock = std::size_t{1} << 16;

std::size_t blocks_of(std::size_t n) { return (n + kBlock - 1) / kBlock; }

// out[k] = k for every k below `count`, block by block on the pool.
void write_positions(std::uint32_t* out, std::size_t count,
                     extractor::FunctionRef<bool()> interrupted) {
  pool::run_indexed(
      blocks_of(count),
      [&](std::size_t b) {
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t k = b * kBlock; k < end; ++k) out[k] = static_cast<std::uint32_t>(k);
      },
      count, interrupted);
}

// Calls visit(k, chunk, element) for every element of the chunks (k numbered through them,
// `element` Arrow's index in its chunk), a piece a task on the pool.
template <class Visit>
void each_element(std::span<const Piece> pieces, std::span<const ByteStringChunk> chunks,
                  std::size_t work, extractor::FunctionRef<bool()> interrupted, Visit visit) {
  pool::run_indexed(
      pieces.size(),
      [&](std::size_t p) {
        const Piece& piece = pieces[p];
        const ByteStringChunk& chunk = chunks[piece.chunk];
        for (std::size_t i = piece.begin; i < piece.end; ++i) {
          visit(piece.first_row + (i - piece.begin), chunk, chunk.offset + i);
        }
      },
      work, interrupted);
}

}  // namespace

std::optional<std::size_t> key_ranks(std::span<const ByteStringChunk> chunks, std::uint32_t* ranks,
                                     extractor::FunctionRef<bool()> interrupted) {
  const std::size_t count = byte_rows::total_rows(chunks);
  if (count == 0) return 0;
  // Distinct values in ascending order already (categories registered in the order of their
  // values, as from sorted rows) are each their own rank: told by comparing neighbours where they
  // lie, without the copy below (19 -> 5 ms for 10^6 categories, load average 13 to 18).
  if (keys_ascend(chunks, interrupted)) {
    write_positions(ranks, count, interrupted);
    return count;
  }
  const runtime::FallibleVector<Piece> pieces = byte_rows::pieces_of(chunks);
  // at[k + 1]: the size of element k, then the running sums: where each key starts in `bytes`.
  HugeBlock<std::uint64_t> at(count + 1);
  at[0] = 0;
  std::atomic<bool> null_seen{false};
  each_element(pieces, chunks, count, interrupted,
               [&](std::size_t k, const ByteStringChunk& chunk, std::size_t element) {
                 if (!byte_rows::is_valid(chunk.validity, element)) {
                   null_seen.store(true, std::memory_order_relaxed);
                   at[k + 1] = 0;
                   return;
                 }
                 at[k + 1] = byte_rows::bytes_at(chunk, element).size;
               });
  if (null_seen.load()) return std::nullopt;
  for (std::size_t k = 0; k < count; ++k) at[k + 1] += at[k];

  // The bytes, read again: an element changed meanwhile is cut or padded with zeros to the size
  // first read, so that the block, which sorted_keys needs unchanging, is ours alone and filled.
  HugeBlock<std::uint8_t> bytes(std::max<std::uint64_t>(at[count], 1));
  each_element(pieces, chunks, static_cast<std::size_t>(at[count]) + count, interrupted,
               [&](std::size_t k, const ByteStringChunk& chunk, std::size_t element) {
                 const std::size_t size = at[k + 1] - at[k];
                 const byte_rows::Bytes read = byte_rows::bytes_at(chunk, element);
                 const std::size_t copied = std::min(size, read.size);
                 std::uint8_t* const out = bytes.get() + at[k];
                 if (copied != 0) std::memcpy(out, read.data, copied);
                 if (copied != size) std::memset(out + copied, 0, size - copied);
               });

  const auto same = [&](std::size_t a, std::size_t b) {
    const std::uint64_t size = at[a + 1] - at[a];
    return size == at[b + 1] - at[b] &&
           std::memcmp(bytes.get() + at[a], bytes.get() + at[b], size) == 0;
  };
  // Values that come in ascending order already (categories registered from sorted data, or in
  // the order of their values) are left unsorted: one pass over neighbours, which lie side by
  // side in the block, tells.
  const auto not_above = [&](std::size_t a, std::size_t b) {
    const std::uint64_t size_a = at[a + 1] - at[a];
    const std::uint64_t size_b = at[b + 1] - at[b];
    const int order =
        std::memcmp(bytes.get() + at[a], bytes.get() + at[b], std::min(size_a, size_b));
    return order != 0 ? order < 0 : size_a <= size_b;
  };
  std::atomic<bool> falls{false};
  pool::run_indexed(
      blocks_of(count),
      [&](std::size_t b) {
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t k = std::max<std::size_t>(b * kBlock, 1); k < end; ++k) {
          if (!not_above(k - 1, k)) {
            falls.store(true, std::memory_order_relaxed);
            return;
          }
        }
      },
      count, interrupted);
  // Whether each sorted key is a new value (differs from the one before it): told by the sort
  // from its entries, which lie side by side (comparing the keys here would read two of them at
  // random places of the block for each); for keys in order already by comparing neighbours in
  // the block. Counted per block; then each key's rank from its block's start.
  const std::size_t blocks = blocks_of(count);
  HugeBlock<std::uint8_t> fresh(count);
  HugeBlock<std::uint32_t> order;
  const bool sort = falls.load();
  if (sort) {
    order = sorted_keys(bytes.get(), at.get(), count, interrupted, fresh.get());
  } else {
    order = HugeBlock<std::uint32_t>(count);
    write_positions(order.get(), count, interrupted);
  }
  runtime::FallibleVector<std::size_t> starts(blocks + 1, 0);
  pool::run_indexed(
      blocks,
      [&](std::size_t b) {
        std::size_t values = 0;
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t s = b * kBlock; s < end; ++s) {
          if (!sort) fresh[s] = (s == 0 || !same(s - 1, s)) ? 1 : 0;
          values += fresh[s];
        }
        starts[b + 1] = values;
      },
      count, interrupted);
  for (std::size_t b = 0; b < blocks; ++b) starts[b + 1] += starts[b];
  pool::run_indexed(
      blocks,
      [&](std::size_t b) {
        std::size_t next = starts[b];  // new values before the block's first key
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t s = b * kBlock; s < end; ++s) {
          next += fresh[s];
          ranks[order[s]] = static_cast<std::uint32_t>(next - 1);
        }
      },
      count, interrupted);
  return starts[blocks];
}

bool keys_ascend(std::span<const ByteStringChunk> chunks,
                 extractor::FunctionRef<bool()> interrupted) {
  const std::size_t count = byte_rows::total_rows(chunks);
  const runtime::FallibleVector<Piece> pieces = byte_rows::pieces_of(chunks);
  // Strictly below in the order of key_ranks: memcmp over the shorter, then the shorter first.
  const auto below = [](const byte_rows::Bytes& a, const byte_rows::Bytes& b) {
    const int order = std::memcmp(a.data, b.data, std::min(a.size, b.size));
    return order != 0 ? order < 0 : a.size < b.size;
  };
  // Each piece compares its elements with the one before, the first with the last of the piece
  // before it. Nothing read indexes anything (bytes_at keeps every range in its buffer), so
  // nothing is copied: an element another thread changes meanwhile gives a wrong answer at
  // worst, never a read outside the buffers.
  std::atomic<bool> out_of_order{false};
  pool::run_indexed(
      pieces.size(),
      [&](std::size_t p) {
        const Piece& piece = pieces[p];
        const ByteStringChunk& chunk = chunks[piece.chunk];
        byte_rows::Bytes previous{byte_rows::kNoBytes, 0};
        bool has_previous = p > 0;
        if (has_previous) {
          const Piece& before = pieces[p - 1];
          const ByteStringChunk& before_chunk = chunks[before.chunk];
          const std::size_t at = before_chunk.offset + before.end - 1;
          if (!byte_rows::is_valid(before_chunk.validity, at)) {
            out_of_order.store(true, std::memory_order_relaxed);
            return;
          }
          previous = byte_rows::bytes_at(before_chunk, at);
        }
        for (std::size_t i = piece.begin; i < piece.end; ++i) {
          const std::size_t at = chunk.offset + i;
          if (!byte_rows::is_valid(chunk.validity, at)) {
            out_of_order.store(true, std::memory_order_relaxed);
            return;
          }
          const byte_rows::Bytes here = byte_rows::bytes_at(chunk, at);
          if (has_previous && !below(previous, here)) {
            out_of_order.store(true, std::memory_order_relaxed);
            return;
          }
          previous = here;
          has_previous = true;
        }
      },
      count, interrupted);
  return !out_of_order.load();
}

}  // namespace columnar
