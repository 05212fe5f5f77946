// string_codes.cpp: the rows' bytes hashed into partitions, a table per partition, keys sorted.
//
// Pass 1 works piece of rows by piece: it hashes every row's bytes into a buffer of the piece's
// own (held in the cache), tags each row with its partition (the hash's top bits), or as a null,
// or as a repeat (a row whose bytes equal those of the row just before it: the runs of one id in
// a frame sorted by id, of which only the first row takes the passes up to the last, which gives
// a repeat the code of the row before), and then writes the piece's hashes and row numbers into
// the piece's own region of the partitioned entries, partition by partition. Pass 2 builds one
// open-addressing table per partition, one task each, without locks, reading the partition's
// entries region by region (one of each piece, in row order): each row finds its key or adds
// it, and the key's number within the partition replaces the row's number there. The distinct
// keys are then copied into one block and sorted, and pass 3 gives each row its key's rank,
// checking that the row's bytes are its key's (pass 2 tells keys apart by hash alone). Beside the
// codes, the tags (2 bytes a row) and the partitioned hashes and numbers (12) are held. Every
// pass reads and writes rows in row order, or in partition order: pass 3 finds each row's entry
// among the partitioned ones as pass 1 placed it, rather than pass 2 writing to rows all over
// the codes. Pass 1 writes each row's hash once, to a place in a region of the piece's size, so
// that its 256 streams of entries meet in the cache rather than over the whole of memory.
//
// Before all that, a column already in ascending order without nulls is numbered by its runs
// alone (SortedNumbering), which a look at each piece's first rows turns down for any other.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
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
#include "runtime/word_hash.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using byte_rows::Bytes;
using byte_rows::Piece;
using Interruption = extractor::FunctionRef<bool()>;

constexpr unsigned kPartitionBits = 8;
constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
// A row's tag is its partition, or one of these: a null, or a row whose bytes are those of the
// row before it.
constexpr std::uint16_t kNullTag = kPartitions;
constexpr std::uint16_t kRepeatTag = kPartitions + 1;
// How far ahead of its place in a partition a pass over the rows asks for the partition's
// entries (at 8 or 4 bytes each: two cache lines or one), before it needs them.
constexpr std::size_t kAheadEntries = 16;
// The most entries of a partition that one task adds to one table.
constexpr std::size_t kSegmentEntries = std::size_t{1} << 17;

std::size_t partition_of(std::uint64_t hash) noexcept {
  return static_cast<std::size_t>(hash >> (64 - kPartitionBits));
}

// How an attempt hashes the rows. First by word_hash, a few multiplies under a random key:
// its tables count their probes and give up past a bound (KeyTable), and the attempt is then
// redone by SipHash-1-3, whose keyed outputs rows cannot be chosen to crowd, unwatched. Either
// way the hash only finds keys: codes come from the sorted keys' bytes, and every row's bytes
// are compared with its key's.
enum class Hashing : std::uint8_t { kWords, kSip };

struct RowHash {
  Hashing hashing;
  runtime::WordKey key;

  std::uint64_t operator()(Bytes bytes) const noexcept {
    if (hashing == Hashing::kWords) return runtime::word_hash(key, bytes.data, bytes.size);
    return runtime::siphash<1, 3>(
        key.sip, std::string_view(reinterpret_cast<const char*>(bytes.data), bytes.size));
  }
};

bool same_bytes(Bytes a, Bytes b) noexcept {
  return a.size == b.size && byte_rows::equal_bytes(a.data, b.data, a.size);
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

// A partition's distinct keys by hash: open addressing, linear probing, at most half full,
// doubled as keys come. Slots hold key number + 1 (0: empty).
//
// A watched table (one fed by word_hash) spends at most kSlackProbes plus kProbesPerFind probes
// a lookup, counting those of its growth: a good hash takes about two a lookup at this load, so
// only hashes crowded into a few slots pass the bound, and the table then stops (`clustered`),
// its contents of no use, well before its work could grow with the square of its keys.
class KeyTable {
 public:
  explicit KeyTable(bool watched)
      : slots_(kFirstSlots, 0), mask_(kFirstSlots - 1),
        probes_left_(watched ? kSlackProbes : kUnbounded), watched_(watched) {}

  bool clustered() const noexcept { return clustered_; }

  // The number of the key with `hash` for which `same(key)` holds, added if there is none; any
  // number once the table is clustered.
  template <class Same>
  std::uint32_t find_or_add(std::uint64_t hash, Same same) {
    if (watched_) probes_left_ += kProbesPerFind;
    // The low bits, which the partition (the top ones) leaves free; bit 0 is always set.
    for (std::size_t slot = (hash >> 1) & mask_;; slot = (slot + 1) & mask_) {
      if (--probes_left_ == 0) {
        clustered_ = true;
        return 0;
      }
      const std::uint32_t entry = slots_[slot];
      if (entry == 0) {
        hashes.push_back(hash);
        const auto key = static_cast<std::uint32_t>(hashes.size() - 1);
        slots_[slot] = key + 1;
        if (2 * hashes.size() > slots_.size()) grow();
        return key;
      }
      if (hashes[entry - 1] == hash && same(entry - 1)) return entry - 1;
    }
  }

  runtime::FallibleVector<std::uint64_t> hashes;  // of each key, in the order they were added

 private:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kSlackProbes = std::size_t{1} << 12;
  static constexpr std::size_t kProbesPerFind = 16;
  static constexpr std::size_t kUnbounded = ~std::size_t{0};

  void grow() {
    slots_.assign(2 * slots_.size(), 0);
    mask_ = slots_.size() - 1;
    for (std::uint32_t key = 0; key < hashes.size(); ++key) {
      std::size_t slot = (hashes[key] >> 1) & mask_;
      while (slots_[slot] != 0) {
        if (--probes_left_ == 0) {
          clustered_ = true;
          return;
        }
        slot = (slot + 1) & mask_;
      }
      slots_[slot] = key + 1;
    }
  }

  runtime::FallibleVector<std::uint32_t> slots_;
  std::size_t mask_;
  std::size_t probes_left_;  // never reaches 0 unwatched: one probe a slot touched
  bool watched_;
  bool clustered_ = false;
};

// One partition's (or segment's) distinct keys: the first row of each, its hash, and its bytes
// as read (in a table that compares bytes, as it was added; otherwise once all are found); for a
// segment of a partition, each of its keys' number in the whole partition. `copied` holds the
// keys' bytes one after another, copied as they are read, so that the copy into one block reads
// them in order rather than from rows all over the input again.
struct PartitionKeys {
  runtime::FallibleVector<std::uint32_t> rows;
  runtime::FallibleVector<std::uint64_t> hashes;
  runtime::FallibleVector<Bytes> bytes;
  runtime::FallibleVector<std::uint8_t> copied;
  runtime::FallibleVector<std::uint32_t> in_partition;
  bool clustered = false;  // its table passed its bound of probes: the attempt is given up
};

// Pass 2 for one region of a partition's entries, added to the partition's (or segment's) table:
// each row's number is replaced by its key's number in the partition. By default keys are told
// apart by their 64-bit hashes alone, which reads nothing but the partition's own entries (its
// rows' bytes lie scattered over the input); the last pass then checks every row's bytes against
// its key's, and a mismatch (two keys with one hash) has the whole grouping done again with
// `exact`, comparing bytes here. False (and `out.clustered`) where the table gave up.
bool add_region(std::span<const std::uint64_t> hashes, std::span<std::uint32_t> rows, bool exact,
                KeyTable& table, ChunkCursor& cursor, PartitionKeys& out) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t row = rows[k];
    std::uint32_t key;
    if (exact) {
      const Bytes bytes = cursor.bytes(row);
      key = table.find_or_add(hashes[k], [&](std::uint32_t other) {
        return same_bytes(out.bytes[other], bytes);
      });
      if (key == out.bytes.size()) out.bytes.push_back(bytes);
    } else if (k > 0 && hashes[k] == hashes[k - 1]) {
      key = rows[k - 1];  // the key of the entry before (already its key's number): runs of rows
    } else {
      key = table.find_or_add(hashes[k], [](std::uint32_t) { return true; });
    }
    if (table.clustered()) {
      out.clustered = true;
      return false;
    }
    if (key == out.rows.size()) out.rows.push_back(row);
    rows[k] = key;
  }
  return true;
}

// The keys of a partition built in several segments, merged as add_region adds rows: each
// segment's keys get their number in the partition (`in_partition`).
PartitionKeys merge_segments(std::span<PartitionKeys> segments, bool exact, bool watched) {
  PartitionKeys merged;
  KeyTable table(watched);
  for (PartitionKeys& segment : segments) {
    segment.in_partition.resize(segment.rows.size());
    for (std::size_t j = 0; j < segment.rows.size(); ++j) {
      const std::uint32_t key = table.find_or_add(segment.hashes[j], [&](std::uint32_t other) {
        return !exact || same_bytes(merged.bytes[other], segment.bytes[j]);
      });
      if (table.clustered()) {
        merged.clustered = true;
        return merged;
      }
      if (key == merged.rows.size()) {
        merged.rows.push_back(segment.rows[j]);
        if (exact) merged.bytes.push_back(segment.bytes[j]);
      }
      segment.in_partition[j] = key;
    }
  }
  return merged;
}

// The bytes of each partition's keys, read once, then copied one after another (into a block of
// exactly their size, while the few keys of one partition are still in the cache); `bytes` then
// gives each key's size.
void read_keys(PartitionKeys& keys, ChunkCursor cursor) {
  const bool read = keys.bytes.empty();
  keys.bytes.resize(keys.rows.size());
  std::size_t total = 0;
  for (std::size_t k = 0; k < keys.rows.size(); ++k) {
    if (read) keys.bytes[k] = cursor.bytes(keys.rows[k]);
    total += keys.bytes[k].size;
  }
  keys.copied.reserve(total);
  for (const Bytes bytes : keys.bytes) {
    keys.copied.insert(keys.copied.end(), bytes.data, bytes.data + bytes.size);
  }
}

// A key as pass 3 checks rows against it, in one record of 32 bytes (two to a cache line in a
// block that starts at a huge page): its rank, and its size and bytes where there are at most
// kInline of them, else its first kInline bytes. With many keys in shuffled rows each record is a
// miss of the cache; ids of up to 24 bytes (names, symbols) take no second one.
struct KeyCheck {
  static constexpr std::size_t kInline = 24;
  static constexpr std::uint32_t kLong = ~std::uint32_t{0};  // the size of a longer key
  std::uint32_t rank;
  std::uint32_t size;
  std::uint8_t bytes[kInline];

  static KeyCheck of(std::uint32_t rank, Bytes key) noexcept {
    KeyCheck check{rank, key.size <= kInline ? static_cast<std::uint32_t>(key.size) : kLong, {}};
    std::memcpy(check.bytes, key.data, std::min(key.size, kInline));
    return check;
  }

  // Whether `row` holds this key's bytes; a longer key is `whole` (among the copied keys).
  template <class Whole>
  bool matches(Bytes row, Whole whole) const noexcept {
    if (size != kLong) return row.size == size && byte_rows::equal_bytes(row.data, bytes, size);
    const Bytes key = whole(rank);
    return row.size == key.size && byte_rows::equal_bytes(row.data, key.data, row.size);
  }
};
static_assert(sizeof(KeyCheck) == 32);

// One attempt at the codes: the passes in order, each a method, and what they hand on.
class Numbering {
 public:
  // `hash_bits` keeps only those bits of each hash (all of them but in tests, which make keys
  // share hashes on purpose).
  Numbering(std::span<const ByteStringChunk> chunks, std::size_t rows, bool exact,
            Hashing hashing, Interruption interrupted, std::uint64_t hash_bits = ~std::uint64_t{0})
      : chunks_(chunks), rows_(rows), exact_(exact), hash_bits_(hash_bits),
        interrupted_(interrupted), pieces_(byte_rows::pieces_of(chunks)),
        hash_{hashing, runtime::word_key(runtime::next_map_key())} {
    chunk_starts_.push_back(0);
    for (const ByteStringChunk& chunk : chunks) {
      chunk_starts_.push_back(chunk_starts_.back() + chunk.length);
    }
  }

  // The codes, or none where a table of pass 2 found its hashes crowded (word_hash only) or
  // pass 3 a row unlike its key (two keys with one hash).
  std::optional<StringCodes> run(std::uint32_t* codes) {
    hash_rows();
    if (!build_tables()) return std::nullopt;
    sort_keys();
    if (!write_codes(codes)) return std::nullopt;
    StringCodes out;
    out.has_null = std::any_of(piece_nulls_.begin(), piece_nulls_.end(),
                               [](std::size_t nulls) { return nulls > 0; });
    out.groups = distinct_ + (out.has_null ? 1 : 0);
    lay_out_keys(out);
    return out;
  }

 private:
  ChunkCursor cursor() const { return ChunkCursor(chunks_, chunk_starts_); }

  // Pass 1: each row's tag, and the hashes and numbers of the rows hashed in the piece's region
  // of the partitioned entries (which starts at its first row), partition after partition, in
  // row order within each. A piece's first row, and the first valid row after a null, is never a
  // repeat.
  void hash_rows() {
    tags_ = HugeBlock<std::uint16_t>(rows_);
    partitioned_hashes_ = HugeBlock<std::uint64_t>(rows_);
    partitioned_rows_ = HugeBlock<std::uint32_t>(rows_);
    region_start_.assign(pieces_.size() * (kPartitions + 1), 0);
    piece_nulls_.assign(pieces_.size(), 0);
    pool::run_indexed(pieces_.size(), [&](std::size_t p) {
      const Piece& piece = pieces_[p];
      const ByteStringChunk& chunk = chunks_[piece.chunk];
      std::uint16_t* const tag_of = tags_.get() + piece.first_row - piece.begin;
      runtime::FallibleVector<std::uint64_t> hashed;
      hashed.reserve(piece.end - piece.begin);
      std::array<std::size_t, kPartitions> counts{};
      std::size_t nulls = 0;
      bool after_valid = false;
      Bytes before{byte_rows::kNoBytes, 0};
      for (std::size_t i = piece.begin; i < piece.end; ++i) {
        const std::size_t at = chunk.offset + i;
        std::uint16_t tag = kNullTag;
        if (byte_rows::is_valid(chunk.validity, at)) {
          const Bytes bytes = byte_rows::bytes_at(chunk, at);
          if (after_valid && same_bytes(bytes, before)) {
            tag = kRepeatTag;
          } else {
            const std::uint64_t hash = (hash_(bytes) & hash_bits_) | 1;
            tag = static_cast<std::uint16_t>(partition_of(hash));
            ++counts[tag];
            hashed.push_back(hash);
          }
          before = bytes;
          after_valid = true;
        } else {
          ++nulls;
          after_valid = false;
        }
        tag_of[i] = tag;
      }
      piece_nulls_[p] = nulls;
      std::size_t* const start = region_start_.data() + p * (kPartitions + 1);
      std::array<std::size_t, kPartitions> next;
      std::size_t place = piece.first_row;
      for (std::size_t q = 0; q < kPartitions; ++q) {
        start[q] = next[q] = place;
        place += counts[q];
      }
      start[kPartitions] = place;
      // The hashes again in row order (the tags say which rows have one), each to its place.
      std::size_t h = 0;
      for (std::size_t i = piece.begin; i < piece.end; ++i) {
        const std::uint16_t tag = tag_of[i];
        if (tag >= kPartitions) continue;
        const std::size_t slot = next[tag]++;
        partitioned_hashes_[slot] = hashed[h++];
        partitioned_rows_[slot] = static_cast<std::uint32_t>(piece.first_row + (i - piece.begin));
      }
    }, rows_ * 4, interrupted_);
  }

  // The entries of partition q in piece p's region.
  std::size_t region_begin(std::size_t p, std::size_t q) const {
    return region_start_[p * (kPartitions + 1) + q];
  }
  std::size_t region_end(std::size_t p, std::size_t q) const {
    return region_start_[p * (kPartitions + 1) + q + 1];
  }

  // Pass 2: a table per partition, then its keys' bytes; the rows' numbers become their keys'.
  // A partition of many rows (an id that holds most of them falls into one) is built in
  // segments side by side, whose keys are then merged and their rows' numbers mapped. False
  // where a watched table was clustered.
  bool build_tables() {
    // The regions of pieces first_piece..end_piece - 1 of one partition, of at most
    // kSegmentEntries entries together unless one region alone holds more.
    struct Segment {
      std::size_t partition, first_piece, end_piece;
    };
    runtime::FallibleVector<Segment> segments;
    runtime::FallibleVector<std::size_t> first_segment(kPartitions + 1, 0);
    for (std::size_t q = 0; q < kPartitions; ++q) {
      first_segment[q] = segments.size();
      std::size_t entries = 0, first = 0;
      for (std::size_t p = 0; p < pieces_.size(); ++p) {
        const std::size_t count = region_end(p, q) - region_begin(p, q);
        if (entries > 0 && entries + count > kSegmentEntries) {
          segments.push_back({q, first, p});
          entries = 0;
          first = p;
        }
        entries += count;
      }
      if (entries > 0) segments.push_back({q, first, pieces_.size()});
    }
    first_segment[kPartitions] = segments.size();
    runtime::FallibleVector<PartitionKeys> segment_keys(segments.size());
    const bool watched = hash_.hashing == Hashing::kWords;
    pool::run_indexed(segments.size(), [&](std::size_t g) {
      const Segment& segment = segments[g];
      KeyTable table(watched);
      ChunkCursor rows_cursor = cursor();
      PartitionKeys& out = segment_keys[g];
      for (std::size_t p = segment.first_piece; p < segment.end_piece; ++p) {
        const std::size_t begin = region_begin(p, segment.partition);
        const std::size_t count = region_end(p, segment.partition) - begin;
        if (!add_region({partitioned_hashes_.get() + begin, count},
                        {partitioned_rows_.get() + begin, count}, exact_, table, rows_cursor,
                        out)) {
          return;
        }
      }
      out.hashes = std::move(table.hashes);
    }, rows_ * 8, interrupted_);
    const auto given_up = [](const PartitionKeys& keys) { return keys.clustered; };
    if (std::any_of(segment_keys.begin(), segment_keys.end(), given_up)) return false;
    // The segments' keys hold their own hashes: freed before the keys' bytes are copied.
    partitioned_hashes_.reset();
    keys_.assign(kPartitions, {});
    pool::run_indexed(kPartitions, [&](std::size_t q) {
      const std::size_t first = first_segment[q];
      const std::size_t count = first_segment[q + 1] - first;
      if (count == 1) {
        keys_[q] = std::exchange(segment_keys[first], {});
      } else if (count > 1) {
        keys_[q] = merge_segments({segment_keys.data() + first, count}, exact_, watched);
        if (keys_[q].clustered) return;
      }
      read_keys(keys_[q], cursor());
    }, rows_, interrupted_);
    if (std::any_of(keys_.begin(), keys_.end(), given_up)) return false;
    pool::run_indexed(segments.size(), [&](std::size_t g) {
      const runtime::FallibleVector<std::uint32_t>& in_partition = segment_keys[g].in_partition;
      if (in_partition.empty()) return;
      const Segment& segment = segments[g];
      for (std::size_t p = segment.first_piece; p < segment.end_piece; ++p) {
        const std::size_t end = region_end(p, segment.partition);
        for (std::size_t k = region_begin(p, segment.partition); k < end; ++k) {
          partitioned_rows_[k] = in_partition[partitioned_rows_[k]];
        }
      }
    }, rows_, interrupted_);
    return true;
  }

  // The distinct keys copied into one block, partition by partition, and sorted there; then each
  // key's rank and what pass 3 checks rows against, in one record, and the keys' sizes and
  // places in rank order for the key block.
  void sort_keys() {
    key_start_.assign(kPartitions + 1, 0);
    runtime::FallibleVector<std::size_t> byte_start(kPartitions + 1, 0);
    for (std::size_t q = 0; q < kPartitions; ++q) {
      key_start_[q + 1] = key_start_[q] + keys_[q].rows.size();
      byte_start[q + 1] = byte_start[q] + keys_[q].copied.size();
    }
    distinct_ = key_start_[kPartitions];
    key_bytes_ = byte_start[kPartitions];
    staged_ = HugeBlock<std::uint8_t>(key_bytes_);
    HugeBlock<std::uint64_t> staged_at(distinct_ + 1);
    staged_at[distinct_] = key_bytes_;
    pool::run_indexed(kPartitions, [&](std::size_t q) {
      const PartitionKeys& keys = keys_[q];
      std::size_t at = byte_start[q];
      for (std::size_t k = 0; k < keys.rows.size(); ++k) {
        staged_at[key_start_[q] + k] = at;
        at += keys.bytes[k].size;
      }
      if (!keys.copied.empty())
        std::memcpy(staged_.get() + byte_start[q], keys.copied.data(), keys.copied.size());
    }, distinct_ + key_bytes_, interrupted_);
    keys_ = {};
    const HugeBlock<std::uint32_t> order =
        sorted_keys(staged_.get(), staged_at.get(), distinct_, interrupted_);

    // In rank order each key's place and size, and its rank at its number; then the records in
    // the keys' order, which reads the copied keys in order rather than one key here, one there.
    HugeBlock<std::uint32_t> rank_of(distinct_);
    sorted_from_ = HugeBlock<std::uint64_t>(distinct_);
    sorted_sizes_ = HugeBlock<std::uint64_t>(distinct_);
    block_start_.assign(key_tasks() + 1, 0);
    pool::run_indexed(key_tasks(), [&](std::size_t t) {
      std::uint64_t bytes = 0;
      const std::size_t end = std::min(distinct_, (t + 1) * kKeysPerTask);
      for (std::size_t c = t * kKeysPerTask; c < end; ++c) {
        const std::uint32_t k = order[c];
        rank_of[k] = static_cast<std::uint32_t>(c);
        sorted_from_[c] = staged_at[k];
        sorted_sizes_[c] = staged_at[k + 1] - staged_at[k];
        bytes += sorted_sizes_[c];
      }
      block_start_[t + 1] = bytes;
    }, distinct_, interrupted_);
    for (std::size_t t = 0; t < key_tasks(); ++t) block_start_[t + 1] += block_start_[t];
    checks_ = HugeBlock<KeyCheck>(distinct_);
    pool::run_indexed(key_tasks(), [&](std::size_t t) {
      const std::size_t end = std::min(distinct_, (t + 1) * kKeysPerTask);
      for (std::size_t k = t * kKeysPerTask; k < end; ++k) {
        const Bytes key{staged_.get() + staged_at[k], staged_at[k + 1] - staged_at[k]};
        checks_[k] = KeyCheck::of(rank_of[k], key);
      }
    }, distinct_, interrupted_);
  }

  // Pass 3: each row's code is its key's rank, nulls last, and each row's bytes are compared
  // with its key's (unless they were compared in pass 2). False at a row unlike its key.
  bool write_codes(std::uint32_t* codes) {
    const HugeBlock<std::uint32_t> partitioned_keys = std::move(partitioned_rows_);
    const auto null_code = static_cast<std::uint32_t>(distinct_);
    std::atomic<bool> mismatch{false};
    const auto whole_key = [this](std::uint32_t rank) {
      return Bytes{staged_.get() + sorted_from_[rank], sorted_sizes_[rank]};
    };
    pool::run_indexed(pieces_.size(), [&](std::size_t p) {
      const Piece& piece = pieces_[p];
      const ByteStringChunk& chunk = chunks_[piece.chunk];
      std::uint32_t* const to = codes + piece.first_row - piece.begin;
      const std::uint16_t* const tag_of = tags_.get() + piece.first_row - piece.begin;
      std::array<std::size_t, kPartitions> next;
      std::copy_n(region_start_.begin() + static_cast<std::ptrdiff_t>(p * (kPartitions + 1)),
                  kPartitions, next.begin());
      // In blocks of rows: first each row's key record, asked for ahead of its use (with many
      // keys in shuffled rows, each is elsewhere in memory), then the codes and the checks.
      constexpr std::size_t kBlockRows = 32;
      constexpr std::size_t kNull = ~std::size_t{0};
      constexpr std::size_t kSameAsBefore = kNull - 1;
      std::array<std::size_t, kBlockRows> key_of;
      bool differs = false;
      for (std::size_t block = piece.begin; block < piece.end; block += kBlockRows) {
        const std::size_t block_end = std::min(piece.end, block + kBlockRows);
        for (std::size_t i = block; i < block_end; ++i) {
          const std::uint16_t tag = tag_of[i];
          std::size_t global = kNull;
          if (tag == kRepeatTag) {
            global = kSameAsBefore;
          } else if (tag != kNullTag) {
            const std::size_t q = tag;
            // The 256 partitions' entries are read as 256 streams, too many for the hardware
            // to see: each asks for its own entries a few cache lines ahead.
            __builtin_prefetch(partitioned_keys.get() + next[q] + kAheadEntries);
            global = key_start_[q] + partitioned_keys[next[q]++];
            __builtin_prefetch(&checks_[global]);
          }
          key_of[i - block] = global;
        }
        for (std::size_t i = block; i < block_end; ++i) {
          const std::size_t global = key_of[i - block];
          if (global == kNull) {
            to[i] = null_code;
            continue;
          }
          if (global == kSameAsBefore) {  // its bytes were compared with the row before's
            to[i] = to[i - 1];
            continue;
          }
          const KeyCheck& check = checks_[global];
          to[i] = check.rank;
          if (!exact_) {
            differs |=
                !check.matches(byte_rows::bytes_at(chunk, chunk.offset + i), whole_key);
          }
        }
      }
      if (differs) mismatch.store(true, std::memory_order_relaxed);
    }, rows_ * 2, interrupted_);
    return !mismatch.load();
  }

  // The keys in rank order, as one offsets+bytes block.
  void lay_out_keys(StringCodes& out) const {
    out.key_offsets.resize(distinct_ + 1);
    out.key_bytes.resize(key_bytes_);
    out.key_offsets[distinct_] = static_cast<std::int64_t>(block_start_[key_tasks()]);
    pool::run_indexed(key_tasks(), [&](std::size_t t) {
      std::uint64_t at = block_start_[t];
      const std::size_t end = std::min(distinct_, (t + 1) * kKeysPerTask);
      for (std::size_t c = t * kKeysPerTask; c < end; ++c) {
        out.key_offsets[c] = static_cast<std::int64_t>(at);
        std::memcpy(out.key_bytes.data() + at, staged_.get() + sorted_from_[c], sorted_sizes_[c]);
        at += sorted_sizes_[c];
      }
    }, distinct_ + key_bytes_, interrupted_);
  }

  static constexpr std::size_t kKeysPerTask = 4096;
  std::size_t key_tasks() const { return (distinct_ + kKeysPerTask - 1) / kKeysPerTask; }

  std::span<const ByteStringChunk> chunks_;
  std::size_t rows_;
  bool exact_;
  std::uint64_t hash_bits_;
  Interruption interrupted_;
  runtime::FallibleVector<Piece> pieces_;
  runtime::FallibleVector<std::size_t> chunk_starts_;
  RowHash hash_;
  HugeBlock<std::uint16_t> tags_;  // of every row: its partition, or kNullTag or kRepeatTag
  // Where the entries of partition q of piece p begin: [p * (kPartitions + 1) + q]; the last of
  // each piece's is where its region ends.
  runtime::FallibleVector<std::size_t> region_start_;
  runtime::FallibleVector<std::size_t> piece_nulls_;      // null rows of each piece
  HugeBlock<std::uint64_t> partitioned_hashes_;  // piece by piece, in partition order in each
  HugeBlock<std::uint32_t> partitioned_rows_;    // the rows', then their keys' numbers
  runtime::FallibleVector<PartitionKeys> keys_;              // of each partition
  runtime::FallibleVector<std::size_t> key_start_;           // each partition's first key, among all
  std::size_t distinct_ = 0;
  std::size_t key_bytes_ = 0;
  HugeBlock<std::uint8_t> staged_;               // the keys' bytes, partition by partition
  HugeBlock<KeyCheck> checks_;                   // of each key, in partition order
  HugeBlock<std::uint64_t> sorted_from_;         // each key's place in `staged_`, in rank order
  HugeBlock<std::uint64_t> sorted_sizes_;        // and its size
  runtime::FallibleVector<std::uint64_t> block_start_;       // of each block of keys in the key block
};

// The codes by partitioned tables.
StringCodes partitioned_codes(std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
                              bool by_bytes, Interruption interrupted) {
  const std::size_t rows = byte_rows::total_rows(chunks);
  if (rows == 0) {
    StringCodes none;
    none.key_offsets.assign(1, 0);
    return none;
  }
  // By word_hash, then (its tables crowded, or two keys met) by SipHash, then (two keys met
  // again: a chance of about rows^2 / 2^64) comparing bytes in the tables, which is not checked
  // afterwards: it cannot fail.
  std::optional<StringCodes> out;
  if (!by_bytes) out = Numbering(chunks, rows, false, Hashing::kWords, interrupted).run(codes);
  if (!by_bytes && !out) {
    out = Numbering(chunks, rows, false, Hashing::kSip, interrupted).run(codes);
  }
  if (!out) out = Numbering(chunks, rows, true, Hashing::kSip, interrupted).run(codes);
  return std::move(*out);
}

// A column already in ascending order without nulls (a frame sorted by id): its codes are the
// numbers of its runs, found by comparing each row with the row before, in two passes over the
// rows (count the runs of each piece, then write codes and keys) without a hash, a table or a
// sort. None at the first null or row below the row before, and `codes` holds nothing of use.
// Should the buffers change between the passes, the second keeps to what the first counted:
// some grouping, every code a group and every key inside the key block.
class SortedNumbering {
 public:
  SortedNumbering(std::span<const ByteStringChunk> chunks, std::size_t rows,
                  Interruption interrupted)
      : chunks_(chunks), rows_(rows), interrupted_(interrupted),
        pieces_(byte_rows::pieces_of(chunks)) {}

  std::optional<StringCodes> run(std::uint32_t* codes) {
    runs_.assign(pieces_.size() + 1, 0);
    bytes_.assign(pieces_.size() + 1, 0);
    std::atomic<bool> unordered{false};
    pool::run_indexed(pieces_.size(), [&](std::size_t p) {
      if (!count_runs(p, unordered)) unordered.store(true, std::memory_order_relaxed);
    }, rows_, interrupted_);
    if (unordered.load()) return std::nullopt;
    // Each piece's first run and first key byte among all (runs_ and bytes_ become starts).
    std::size_t runs = 0, bytes = 0;
    for (std::size_t p = 0; p <= pieces_.size(); ++p) {
      runs += std::exchange(runs_[p], runs);
      bytes += std::exchange(bytes_[p], bytes);
    }
    StringCodes out;
    out.groups = runs_[pieces_.size()];
    out.key_offsets.resize(out.groups + 1);
    out.key_bytes.resize(bytes_[pieces_.size()]);
    out.key_offsets[out.groups] = static_cast<std::int64_t>(out.key_bytes.size());
    pool::run_indexed(pieces_.size(), [&](std::size_t p) { write_runs(p, codes, out); },
                      rows_, interrupted_);
    return out;
  }

 private:
  // Bytes of the row before the piece's first one (the last of the piece before), if any.
  std::optional<Bytes> before_piece(std::size_t p) const {
    if (p == 0) return std::nullopt;
    const Piece& last = pieces_[p - 1];
    const ByteStringChunk& chunk = chunks_[last.chunk];
    return byte_rows::bytes_at(chunk, chunk.offset + last.end - 1);
  }

  // Of two keys, whether `a` comes after `b` (memcmp order, the shorter first on a tie).
  static bool after(Bytes a, Bytes b) noexcept {
    const int order = std::memcmp(a.data, b.data, std::min(a.size, b.size));
    return order > 0 || (order == 0 && a.size > b.size);
  }

  // The runs that start in piece p and their bytes; false at a null or a row out of order.
  bool count_runs(std::size_t p, const std::atomic<bool>& unordered) {
    const Piece& piece = pieces_[p];
    const ByteStringChunk& chunk = chunks_[piece.chunk];
    std::optional<Bytes> before = before_piece(p);
    std::size_t runs = 0, bytes = 0;
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      const std::size_t at = chunk.offset + i;
      if (!byte_rows::is_valid(chunk.validity, at)) return false;
      const Bytes row = byte_rows::bytes_at(chunk, at);
      if (before && same_bytes(row, *before)) continue;
      if (before && after(*before, row)) return false;
      if ((runs & 1023) == 0 && unordered.load(std::memory_order_relaxed)) return false;
      ++runs;
      bytes += row.size;
      before = row;
    }
    runs_[p] = runs;
    bytes_[p] = bytes;
    return true;
  }

  // The codes of piece p's rows, and the keys of the runs that start there, as many as counted.
  void write_runs(std::size_t p, std::uint32_t* codes, StringCodes& out) const {
    const Piece& piece = pieces_[p];
    const ByteStringChunk& chunk = chunks_[piece.chunk];
    std::optional<Bytes> before = before_piece(p);
    std::uint32_t* const to = codes + piece.first_row - piece.begin;
    const std::size_t last_run = runs_[p + 1];  // one past the piece's own runs
    const std::size_t last_byte = bytes_[p + 1];
    std::size_t next = runs_[p];  // the code of the next run to start
    std::size_t byte = bytes_[p];
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      const Bytes row = byte_rows::bytes_at(chunk, chunk.offset + i);
      if (next < last_run && !(before && same_bytes(row, *before))) {
        const std::size_t size = std::min(row.size, last_byte - byte);
        out.key_offsets[next] = static_cast<std::int64_t>(byte);
        if (size > 0) std::memcpy(out.key_bytes.data() + byte, row.data, size);
        byte += size;
        ++next;
        before = row;
      }
      // A row before the piece's first run (p > 0) continues the last run of the piece before.
      to[i] = static_cast<std::uint32_t>(next - 1);
    }
    for (; next < last_run; ++next) out.key_offsets[next] = static_cast<std::int64_t>(byte);
  }

  std::span<const ByteStringChunk> chunks_;
  std::size_t rows_;
  Interruption interrupted_;
  runtime::FallibleVector<Piece> pieces_;
  runtime::FallibleVector<std::size_t> runs_;   // of each piece, then each piece's first
  runtime::FallibleVector<std::size_t> bytes_;  // of those runs' keys, then each piece's first
};

}  // namespace

StringCodes string_codes(std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
                         Interruption interrupted) {
  const std::size_t rows = byte_rows::total_rows(chunks);
  if (rows > 0) {
    std::optional<StringCodes> out = SortedNumbering(chunks, rows, interrupted).run(codes);
    if (out) return std::move(*out);
  }
  return partitioned_codes(chunks, codes, false, interrupted);
}

namespace detail {

StringCodes string_codes_by_bytes(std::span<const ByteStringChunk> chunks, std::uint32_t* codes,
                                  Interruption interrupted) {
  return partitioned_codes(chunks, codes, true, interrupted);
}

std::optional<StringCodes> string_codes_by_hash_bits(std::span<const ByteStringChunk> chunks,
                                                     std::uint32_t* codes,
                                                     std::uint64_t hash_bits) {
  const std::size_t rows = byte_rows::total_rows(chunks);
  return Numbering(chunks, rows, false, Hashing::kWords, pool::kNeverInterrupted, hash_bits)
      .run(codes);
}

}  // namespace detail

}  // namespace columnar
