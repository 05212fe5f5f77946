// string_codes.cpp: the rows' bytes hashed into partitions, a table per partition, keys sorted.
//
// Pass 1 hashes every row's bytes (nulls get the hash 0, every other hash has its low bit set)
// and counts the rows of each partition (the hash's top bits) per piece of rows. Pass 2 puts
// the rows' numbers in order of partition. Pass 3 builds one open-addressing table per
// partition, one task each, without locks: each row finds its key or adds it, and its number
// within the partition goes to `codes` for now. The distinct keys are then copied into one
// block, sorted, and a last pass over the rows turns each one's number within its partition
// into its rank. Only the hashes (8 bytes a row) and the partitioned row numbers (4) are held
// beside the codes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/byte_string_rows.hpp"
#include "columnar/huge_pages.hpp"
#include "columnar/key_sort.hpp"
#include "columnar/string_codes.hpp"
#include "extractor/thread_pool.hpp"
#include "runtime/fallible_allocation.hpp"
#include "runtime/keyed_hash.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using byte_rows::Bytes;
using byte_rows::Piece;
using Interruption = extractor::FunctionRef<bool()>;

constexpr unsigned kPartitionBits = 8;
constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;

std::size_t partition_of(std::uint64_t hash) noexcept {
  return static_cast<std::size_t>(hash >> (64 - kPartitionBits));
}

// A keyed hash: rows chosen to collide cannot be made without the key, so no input makes the
// tables slow.
std::uint64_t hash_of(const runtime::SipKey& key, Bytes bytes) noexcept {
  return runtime::siphash<1, 3>(
      key, std::string_view(reinterpret_cast<const char*>(bytes.data), bytes.size));
}

bool same_bytes(Bytes a, Bytes b) noexcept {
  return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

// The chunk of each row through a partition's rows, which come in ascending order.
class ChunkCursor {
 public:
  ChunkCursor(std::span<const ByteStringChunk> chunks, const runtime::FallibleVector<std::size_t>& starts)
      : chunks_(chunks), starts_(starts) {}
  Bytes bytes(std::size_t row) noexcept {
    while (row >= starts_[chunk_ + 1]) ++chunk_;
    const ByteStringChunk& chunk = chunks_[chunk_];
    return byte_rows::bytes_at(chunk, chunk.offset + (row - starts_[chunk_]));
  }

 private:
  std::span<const ByteStringChunk> chunks_;
  const runtime::FallibleVector<std::size_t>& starts_;
  std::size_t chunk_ = 0;
};

// One partition's distinct keys as first read, in the order they were met.
struct PartitionKeys {
  runtime::FallibleVector<Bytes> keys;
  std::size_t bytes = 0;
};

// Adds the partition's rows to a table of its own; codes[r] becomes row r's key number there.
void build_partition(std::span<const std::uint32_t> rows, const std::uint64_t* hashes,
                     ChunkCursor cursor, std::uint32_t* codes, PartitionKeys& out) {
  if (rows.empty()) return;
  // At most half full: the distinct keys are at most the rows.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * rows.size()));
  const std::size_t mask = capacity - 1;
  runtime::FallibleVector<std::uint32_t> table(capacity, 0);  // key number + 1, or 0 for an empty slot
  runtime::FallibleVector<std::uint64_t> key_hashes;
  for (const std::uint32_t row : rows) {
    const std::uint64_t hash = hashes[row];
    const Bytes bytes = cursor.bytes(row);
    // The low bits, which the partition (the top ones) leaves free; bit 0 is always set.
    for (std::size_t slot = (hash >> 1) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = table[slot];
      if (entry == 0) {
        out.keys.push_back(bytes);
        out.bytes += bytes.size;
        key_hashes.push_back(hash);
        table[slot] = static_cast<std::uint32_t>(out.keys.size());
        codes[row] = table[slot] - 1;
        break;
      }
      if (key_hashes[entry - 1] == hash && same_bytes(out.keys[entry - 1], bytes)) {
        codes[row] = entry - 1;
        break;
      }
    }
  }
}

}  // namespace

StringCodes string_codes(std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
                         Interruption interrupted) {
  const std::size_t rows = byte_rows::total_rows(chunks);
  StringCodes out;
  out.key_offsets.assign(1, 0);
  if (rows == 0) return out;
  const runtime::FallibleVector<Piece> pieces = byte_rows::pieces_of(chunks);
  runtime::FallibleVector<std::size_t> chunk_starts(1, 0);
  for (const ByteStringChunk& chunk : chunks) {
    chunk_starts.push_back(chunk_starts.back() + chunk.length);
  }
  const runtime::SipKey key = runtime::next_map_key();

  // Pass 1: hashes, and rows per partition per piece.
  HugeBlock<std::uint64_t> hashes(rows);
  HugeBlock<std::size_t> slots(pieces.size() * kPartitions);
  pool::run_indexed(pieces.size(), [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const ByteStringChunk& chunk = chunks[piece.chunk];
    std::size_t* const counts = slots.get() + p * kPartitions;
    std::fill(counts, counts + kPartitions, 0);
    std::uint64_t* const to = hashes.get() + piece.first_row - piece.begin;
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      const std::size_t at = chunk.offset + i;
      std::uint64_t hash = 0;
      if (byte_rows::is_valid(chunk.validity, at)) {
        hash = hash_of(key, byte_rows::bytes_at(chunk, at)) | 1;
        ++counts[partition_of(hash)];
      }
      to[i] = hash;
    }
  }, rows * 4, interrupted);

  // Where each piece's rows of each partition go: partition by partition, pieces in order.
  runtime::FallibleVector<std::size_t> partition_start(kPartitions + 1, 0);
  std::size_t place = 0;
  for (std::size_t q = 0; q < kPartitions; ++q) {
    partition_start[q] = place;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      place += std::exchange(slots[p * kPartitions + q], place);
    }
  }
  partition_start[kPartitions] = place;
  const std::size_t valid_rows = place;
  out.has_null = valid_rows < rows;

  // Pass 2: the valid rows' numbers by partition, ascending within each.
  HugeBlock<std::uint32_t> partitioned(valid_rows);
  pool::run_indexed(pieces.size(), [&](std::size_t p) {
    const Piece& piece = pieces[p];
    std::size_t* const next = slots.get() + p * kPartitions;
    const std::size_t end = piece.first_row + (piece.end - piece.begin);
    for (std::size_t r = piece.first_row; r < end; ++r) {
      const std::uint64_t hash = hashes[r];
      if (hash != 0) partitioned[next[partition_of(hash)]++] = static_cast<std::uint32_t>(r);
    }
  }, rows, interrupted);
  slots.reset();

  // Pass 3: a table per partition.
  runtime::FallibleVector<PartitionKeys> keys(kPartitions);
  pool::run_indexed(kPartitions, [&](std::size_t q) {
    const std::span<const std::uint32_t> rows_of(partitioned.get() + partition_start[q],
                                                 partition_start[q + 1] - partition_start[q]);
    build_partition(rows_of, hashes.get(), ChunkCursor(chunks, chunk_starts), codes, keys[q]);
  }, valid_rows * 8, interrupted);
  partitioned.reset();

  // The distinct keys copied into one block, partition by partition, and sorted there.
  runtime::FallibleVector<std::size_t> key_start(kPartitions + 1, 0);
  runtime::FallibleVector<std::size_t> byte_start(kPartitions + 1, 0);
  for (std::size_t q = 0; q < kPartitions; ++q) {
    key_start[q + 1] = key_start[q] + keys[q].keys.size();
    byte_start[q + 1] = byte_start[q] + keys[q].bytes;
  }
  const std::size_t distinct = key_start[kPartitions];
  const std::size_t key_bytes = byte_start[kPartitions];
  HugeBlock<std::uint8_t> staged(key_bytes);
  HugeBlock<std::uint64_t> staged_at(distinct + 1);
  staged_at[distinct] = key_bytes;
  pool::run_indexed(kPartitions, [&](std::size_t q) {
    std::size_t at = byte_start[q];
    for (std::size_t k = 0; k < keys[q].keys.size(); ++k) {
      const Bytes bytes = keys[q].keys[k];
      staged_at[key_start[q] + k] = at;
      std::memcpy(staged.get() + at, bytes.data, bytes.size);
      at += bytes.size;
    }
  }, distinct + key_bytes, interrupted);
  keys = {};
  const HugeBlock<std::uint32_t> order =
      sorted_keys(staged.get(), staged_at.get(), distinct, interrupted);

  // Each key's rank, and the keys in rank order.
  HugeBlock<std::uint32_t> rank(distinct);
  out.key_offsets.resize(distinct + 1);
  std::int64_t total = 0;
  for (std::size_t c = 0; c < distinct; ++c) {
    rank[order[c]] = static_cast<std::uint32_t>(c);
    out.key_offsets[c] = total;
    total += static_cast<std::int64_t>(staged_at[order[c] + 1] - staged_at[order[c]]);
  }
  out.key_offsets[distinct] = total;
  out.key_bytes.resize(key_bytes);
  constexpr std::size_t kKeysPerTask = 4096;
  pool::run_indexed((distinct + kKeysPerTask - 1) / kKeysPerTask, [&](std::size_t t) {
    const std::size_t end = std::min(distinct, (t + 1) * kKeysPerTask);
    for (std::size_t c = t * kKeysPerTask; c < end; ++c) {
      const std::uint64_t from = staged_at[order[c]];
      std::memcpy(out.key_bytes.data() + out.key_offsets[c], staged.get() + from,
                  staged_at[order[c] + 1] - from);
    }
  }, distinct + key_bytes, interrupted);

  // Pass 4: each row's number within its partition becomes its rank; nulls come last. `codes`
  // is the caller's, so the number is checked before it indexes anything.
  const auto null_code = static_cast<std::uint32_t>(distinct);
  pool::run_indexed(pieces.size(), [&](std::size_t p) {
    const Piece& piece = pieces[p];
    const std::size_t end = piece.first_row + (piece.end - piece.begin);
    for (std::size_t r = piece.first_row; r < end; ++r) {
      const std::uint64_t hash = hashes[r];
      if (hash == 0) {
        codes[r] = null_code;
        continue;
      }
      const std::size_t q = partition_of(hash);
      const std::size_t in_partition = key_start[q + 1] - key_start[q];
      codes[r] = rank[key_start[q] + std::min<std::size_t>(codes[r], in_partition - 1)];
    }
  }, rows, interrupted);
  out.groups = distinct + (out.has_null ? 1 : 0);
  return out;
}

}  // namespace columnar
