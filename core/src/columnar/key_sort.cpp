// key_sort.cpp: a sample sort of distinct keys by their first sixteen bytes, then by all of them;
// each bucket put in order by a radix sort of its keys' first eight bytes, ties by comparison.
#include "columnar/key_sort.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "extractor/thread_pool.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;

// A key's first sixteen bytes as two big-endian words, zero-padded, and its size, so that most
// comparisons read the entries alone: comparing the words as integers orders keys that differ in
// those bytes as memcmp does (a shorter key's padding is below any byte a longer one has in its
// place, or equal to a zero byte, which the sizes then settle). Keys sharing a long prefix (a
// name and a number, a URL) are common, so one word would often not do.
struct Entry {
  std::uint64_t words[2];
  std::uint32_t key;
  std::uint32_t size;  // at most kLongSize, which stands for that size or more
};

constexpr std::size_t kPrefixBytes = 16;
constexpr std::uint32_t kLongSize = 0xFFFFFFFF;

Entry entry_of(const std::uint8_t* bytes, std::size_t size, std::uint32_t key) noexcept {
  unsigned char head[kPrefixBytes] = {};
  std::memcpy(head, bytes, std::min(size, kPrefixBytes));
  Entry entry{{0, 0}, key, static_cast<std::uint32_t>(std::min<std::size_t>(size, kLongSize))};
  for (std::size_t i = 0; i < kPrefixBytes; ++i) {
    entry.words[i / 8] = (entry.words[i / 8] << 8) | head[i];
  }
  return entry;
}

struct EntryLess {
  const std::uint8_t* bytes;
  const std::uint64_t* at;
  bool operator()(const Entry& a, const Entry& b) const noexcept {
    if (a.words[0] != b.words[0]) return a.words[0] < b.words[0];
    if (a.words[1] != b.words[1]) return a.words[1] < b.words[1];
    // The first min(16, sizes) bytes are equal; keys of up to 16 bytes differ in size only.
    if (a.size <= kPrefixBytes || b.size <= kPrefixBytes) return a.size < b.size;
    const std::size_t size_a = at[a.key + 1] - at[a.key];
    const std::size_t size_b = at[b.key + 1] - at[b.key];
    const std::size_t common = std::min(size_a, size_b);
    const int order = std::memcmp(bytes + at[a.key] + kPrefixBytes,
                                  bytes + at[b.key] + kPrefixBytes, common - kPrefixBytes);
    return order != 0 ? order < 0 : size_a < size_b;
  }
};

// From this many keys on, the sort is spread over the pool.
constexpr std::size_t kParallelFrom = std::size_t{1} << 15;
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr std::size_t kSamplesPerBucket = 64;
// From this many keys on, a range is sorted by radix first; below, a comparison sort is faster.
constexpr std::size_t kRadixFrom = 512;

// Sorts [first, first + count) as `less` does, `scratch` (as many entries) its working space.
// A comparison sort of random keys mispredicts about one branch per comparison, some seventeen
// a key for 10^5 keys; a radix sort reads and moves each key once per byte of its first word that
// differs among the range's keys (bytes common to all of them, such as a shared prefix, are
// skipped), which orders the range by that word, stably. Keys whose first words are equal (they
// share their first eight bytes) are then sorted by `less`, run by run.
void sort_entries(Entry* first, std::size_t count, Entry* scratch, const EntryLess& less) {
  if (count < kRadixFrom) {
    std::sort(first, first + count, less);
    return;
  }
  std::uint64_t common_ones = ~std::uint64_t{0};
  std::uint64_t any_ones = 0;
  for (std::size_t k = 0; k < count; ++k) {
    common_ones &= first[k].words[0];
    any_ones |= first[k].words[0];
  }
  const std::uint64_t differing = common_ones ^ any_ones;
  Entry* from = first;
  Entry* to = scratch;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differing >> shift) & 0xFF) == 0) continue;
    std::size_t starts[256] = {};
    for (std::size_t k = 0; k < count; ++k) ++starts[(from[k].words[0] >> shift) & 0xFF];
    std::size_t place = 0;
    for (std::size_t& start : starts) place += std::exchange(start, place);
    for (std::size_t k = 0; k < count; ++k) {
      to[starts[(from[k].words[0] >> shift) & 0xFF]++] = from[k];
    }
    std::swap(from, to);
  }
  if (from != first) std::copy(from, from + count, first);
  for (std::size_t k = 0; k < count;) {
    std::size_t end = k + 1;
    while (end < count && first[end].words[0] == first[k].words[0]) ++end;
    if (end - k > 1) std::sort(first + k, first + end, less);
    k = end;
  }
}

// Writes the keys of the sorted range [first, first + count) to `order` and, where `fresh` is
// not null, whether each differs from the one before it (1 for the range's first: the ranges
// hold keys of distinct values). Neighbours are told apart by their entries, which lie side by
// side, and only those whose first sixteen bytes and sizes agree by their bytes.
void write_order(const Entry* first, std::size_t count, const std::uint8_t* bytes,
                 const std::uint64_t* at, std::uint32_t* order, std::uint8_t* fresh) {
  for (std::size_t k = 0; k < count; ++k) order[k] = first[k].key;
  if (fresh == nullptr || count == 0) return;
  fresh[0] = 1;
  for (std::size_t k = 1; k < count; ++k) {
    const Entry& a = first[k - 1];
    const Entry& b = first[k];
    bool same = a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.size == b.size;
    if (same && a.size > kPrefixBytes) {
      const std::uint64_t size_a = at[a.key + 1] - at[a.key];
      same = size_a == at[b.key + 1] - at[b.key] &&
             std::memcmp(bytes + at[a.key], bytes + at[b.key], size_a) == 0;
    }
    fresh[k] = same ? 0 : 1;
  }
}

}  // namespace

HugeBlock<std::uint32_t> sorted_keys(const std::uint8_t* bytes, const std::uint64_t* at,
                                     std::size_t count, extractor::FunctionRef<bool()> interrupted,
                                     std::uint8_t* fresh) {
  const EntryLess less{bytes, at};
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  HugeBlock<Entry> entries(count);
  pool::run_indexed(blocks, [&](std::size_t b) {
    const std::size_t end = std::min(count, (b + 1) * kBlock);
    for (std::size_t k = b * kBlock; k < end; ++k) {
      entries[k] = entry_of(bytes + at[k], at[k + 1] - at[k], static_cast<std::uint32_t>(k));
    }
  }, count, interrupted);

  HugeBlock<std::uint32_t> order(count);
  const std::size_t threads = pool::thread_count();
  if (count < kParallelFrom || threads == 1) {
    HugeBlock<Entry> scratch(count < kRadixFrom ? 1 : count);
    sort_entries(entries.get(), count, scratch.get(), less);
    write_order(entries.get(), count, bytes, at, order.get(), fresh);
    return order;
  }

  // Bounds between buckets from an evenly spaced sample (the keys come in hash order, which
  // knows nothing of their byte order), several buckets a thread so that uneven ones even out.
  const std::size_t buckets = std::min<std::size_t>(256, threads * 8);
  std::vector<Entry> sample;
  const std::size_t samples = buckets * kSamplesPerBucket;
  for (std::size_t s = 0; s < samples; ++s) sample.push_back(entries[s * (count / samples)]);
  std::sort(sample.begin(), sample.end(), less);
  std::vector<Entry> bounds;  // bucket b holds the keys below bounds[b] and not below bounds[b-1]
  for (std::size_t b = 1; b < buckets; ++b) bounds.push_back(sample[b * kSamplesPerBucket]);

  // Each key's bucket, counted per block; then the blocks' places in each bucket.
  HugeBlock<std::uint8_t> bucket_of(count);
  std::vector<std::size_t> slots(blocks * buckets, 0);
  pool::run_indexed(blocks, [&](std::size_t b) {
    std::size_t* const counts = slots.data() + b * buckets;
    const std::size_t end = std::min(count, (b + 1) * kBlock);
    for (std::size_t k = b * kBlock; k < end; ++k) {
      const auto bucket = static_cast<std::size_t>(
          std::upper_bound(bounds.begin(), bounds.end(), entries[k], less) - bounds.begin());
      bucket_of[k] = static_cast<std::uint8_t>(bucket);
      ++counts[bucket];
    }
  }, count * 8, interrupted);
  std::vector<std::size_t> bucket_start(buckets + 1, 0);
  std::size_t place = 0;
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
    bucket_start[bucket] = place;
    for (std::size_t b = 0; b < blocks; ++b) {
      place += std::exchange(slots[b * buckets + bucket], place);
    }
  }
  bucket_start[buckets] = place;
  HugeBlock<Entry> placed(count);
  pool::run_indexed(blocks, [&](std::size_t b) {
    std::size_t* const next = slots.data() + b * buckets;
    const std::size_t end = std::min(count, (b + 1) * kBlock);
    for (std::size_t k = b * kBlock; k < end; ++k) placed[next[bucket_of[k]]++] = entries[k];
  }, count, interrupted);
  // Each bucket sorted where it lies in `placed`, the same places of `entries` (all of them in
  // `placed` now) its scratch. Equal keys share a bucket, so a bucket's first key differs from
  // every key before it.
  pool::run_indexed(buckets, [&](std::size_t bucket) {
    const std::size_t start = bucket_start[bucket];
    const std::size_t size = bucket_start[bucket + 1] - start;
    sort_entries(placed.get() + start, size, entries.get() + start, less);
    write_order(placed.get() + start, size, bytes, at, order.get() + start,
                fresh == nullptr ? nullptr : fresh + start);
  }, count * 16, interrupted);
  return order;
}

}  // namespace columnar
