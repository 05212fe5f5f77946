// key_order.cpp: each block of positions compares its keys with their predecessors in the same
// group; groups out of order are sorted by a stable sort, a long one by pieces merged in rounds.
#include "columnar/key_order.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <ranges>
#include <utility>
#include <vector>

#include "columnar/huge_pages.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// Whether key y may follow key x in a group sorted by key, missing keys last.
struct FloatInOrder {
  bool operator()(double x, double y) const noexcept {
    return y != y || (x == x && x <= y);
  }
};
struct IntInOrder {
  bool operator()(std::int64_t x, std::int64_t y) const noexcept { return x <= y; }
};
struct IntMissingLastInOrder {  // the smallest int64 stands for a missing key
  bool operator()(std::int64_t x, std::int64_t y) const noexcept {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    return y == kMissing || (x != kMissing && x <= y);
  }
};

// Calls `fell(g)` for each group g whose keys fall somewhere (for a long group, once per block of
// positions where they do), until it returns false within a block. Blocks of positions on the
// pool, so that one long group is checked on all threads.
template <class T, class InOrder, class Fell>
void scan_order(const ColumnChunks& keys, std::span<const std::size_t> offsets, InOrder in_order,
                const Fell& fell, extractor::FunctionRef<bool()> interrupted) {
  const std::size_t begin = offsets.front();
  const std::size_t end = offsets.back();
  const std::size_t blocks = (end - begin + kBlock - 1) / kBlock;
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    const std::size_t first = begin + b * kBlock;
    const std::size_t last = std::min(end, first + kBlock);
    // The block's part of each group it meets; a group's first position has no predecessor.
    auto g = static_cast<std::size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), first) - offsets.begin() - 1);
    for (std::size_t from = first; from < last; ++g) {
      const std::size_t to = std::min(last, offsets[g + 1]);
      const std::size_t before = from == offsets[g] ? from : from - 1;
      std::size_t k = chunk_of(keys.starts, before);
      T previous = keys.chunks[k].load<T>(before - keys.starts[k]);
      bool ordered = true;
      for (std::size_t i = from; i < to;) {  // the part of each chunk in turn
        while (i >= keys.starts[k + 1]) ++k;
        const Column chunk = keys.chunks[k];
        const std::size_t start = keys.starts[k];
        const std::size_t until = std::min(to, keys.starts[k + 1]);
        for (; i < until; ++i) {  // plain loads the compiler can schedule
          const T key = chunk.load<T>(i - start);
          ordered &= in_order(previous, key);
          previous = key;
        }
      }
      if (!ordered && !fell(g)) return;
      from = to;
    }
  }, end - begin, interrupted);
}

// scan_order with the comparison that `keys` and `int_min_missing` call for.
template <class Fell>
void scan_keys(const ColumnChunks& keys, std::span<const std::size_t> offsets, bool int_min_missing,
               const Fell& fell, extractor::FunctionRef<bool()> interrupted) {
  if (offsets.size() < 2) return;  // no group
  if (keys.chunks[0].type == ElementType::kFloat64) {
    scan_order<double>(keys, offsets, FloatInOrder{}, fell, interrupted);
  } else if (int_min_missing) {
    scan_order<std::int64_t>(keys, offsets, IntMissingLastInOrder{}, fell, interrupted);
  } else {
    scan_order<std::int64_t>(keys, offsets, IntInOrder{}, fell, interrupted);
  }
}

// A value and the bits of its key, as the sorts move them.
struct KeyValue {
  std::uint64_t key;
  double value;
};

// Strict order of KeyValues by key, missing keys last; ties are left to the stable sort.
struct KeyLess {
  bool floating;
  bool int_min_missing;
  bool operator()(const KeyValue& a, const KeyValue& b) const noexcept {
    if (floating) {
      return !FloatInOrder{}(std::bit_cast<double>(b.key), std::bit_cast<double>(a.key));
    }
    const auto x = static_cast<std::int64_t>(a.key);
    const auto y = static_cast<std::int64_t>(b.key);
    return int_min_missing ? !IntMissingLastInOrder{}(y, x) : x < y;
  }
};

// Of the first `d` pairs that std::merge writes from runs `left` (of `nl`) and `right` (of
// `nr`), how many come from `left`: it takes the left pair first on ties, so a left pair i is
// among them exactly when fewer than d - i right pairs come before it.
std::size_t left_taken(const KeyValue* left, std::size_t nl, const KeyValue* right,
                       std::size_t nr, std::size_t d, const KeyLess& less) noexcept {
  std::size_t low = d > nr ? d - nr : 0;
  std::size_t high = std::min(d, nl);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    // Pair `middle` of the left run is written before pair d - middle - 1 of the right one.
    if (!less(right[d - middle - 1], left[middle])) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Groups up to this long are sorted whole by one task, several to a task.
constexpr std::size_t kLongGroup = std::size_t{1} << 16;
// The work of such a task besides its rows, per group; the tasks per pool thread at least (for
// balance), and the bounds of a task's work (the upper one some hundreds of microseconds of
// sorting, since the pool stops a call between tasks only).
constexpr std::size_t kGroupWork = 64;
constexpr std::size_t kTasksPerThread = 8;
constexpr std::size_t kMinTaskWork = std::size_t{1} << 12;
constexpr std::size_t kMaxTaskWork = std::size_t{1} << 16;

// One long group, the n pairs at `pairs`: pieces of kLongGroup sorted on the pool, then merged
// pairwise into a spare block and back, each round on the pool in parts of its output.
// std::merge takes the left run's pair first on ties, so the order of ties is kept, and each
// part starts where the whole merge would be at that point of its output. The blocks are left
// uninitialised (huge pages, written in parallel), not zeroed by one thread first.
void sort_long(HugeBlock<KeyValue>& pairs, std::size_t n, const KeyLess& less,
               extractor::FunctionRef<bool()> interrupted) {
  const std::size_t pieces = (n + kLongGroup - 1) / kLongGroup;
  const auto bound = [&](std::size_t piece, std::size_t width) {
    return std::min(n, piece * width);
  };
  extractor::pool::run_indexed(pieces, [&](std::size_t p) {
    std::stable_sort(pairs.get() + bound(p, kLongGroup), pairs.get() + bound(p + 1, kLongGroup),
                     less);
  }, n, interrupted);
  HugeBlock<KeyValue> spare(n);
  for (std::size_t width = kLongGroup; width < n; width *= 2) {
    // Each merge is cut into parts of kLongGroup pairs of its output, a task each, so that the
    // last rounds (one or two merges of most of the group) run on all threads too.
    const std::size_t merges = (n + 2 * width - 1) / (2 * width);
    const std::size_t parts = 2 * width / kLongGroup;
    KeyValue* const from = pairs.get();
    extractor::pool::run_indexed(merges * parts, [&](std::size_t t) {
      const std::size_t m = t / parts;
      const std::size_t a = bound(2 * m, width);
      const std::size_t b = bound(2 * m + 1, width);
      const std::size_t c = bound(2 * m + 2, width);
      const std::size_t first = std::min(c - a, (t % parts) * kLongGroup);
      const std::size_t last = std::min(c - a, first + kLongGroup);
      if (first == last) return;
      const std::size_t i = left_taken(from + a, b - a, from + b, c - b, first, less);
      const std::size_t j = left_taken(from + a, b - a, from + b, c - b, last, less);
      std::merge(from + a + i, from + a + j, from + b + (first - i), from + b + (last - j),
                 spare.get() + a + first, less);
    }, n, interrupted);
    std::swap(pairs, spare);
  }
}

// Whether the pairs are in order of key, and whether their keys fall at every step.
bool in_key_order(std::span<const KeyValue> pairs, const KeyLess& less) noexcept {
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    if (less(pairs[k], pairs[k - 1])) return false;
  }
  return true;
}
bool strictly_falling(std::span<const KeyValue> pairs, const KeyLess& less) noexcept {
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    if (!less(pairs[k], pairs[k - 1])) return false;
  }
  return true;
}

// Puts pairs out of order into stable order of key. Keys that fall at every step (rows newest
// first) hold no ties, so their reverse is that order: found and made in two passes, where a sort
// takes about log2 of the count.
void sort_pairs(std::span<KeyValue> pairs, const KeyLess& less) {
  if (strictly_falling(pairs, less)) {
    std::reverse(pairs.begin(), pairs.end());
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
}

// Calls short_group(g, pairs) for each of `groups` groups on the pool, in tasks of about equal
// work (a group costs its rows and kGroupWork more), so that a few groups of some hundreds of
// rows are spread over the pool as well as many short ones; `pairs` is scratch that a task's
// groups share. rows_before(g) is the count of rows of the groups before g (it never falls).
template <class RowsBefore, class ShortGroup>
void on_pool_by_rows(std::size_t groups, const RowsBefore& rows_before,
                     const ShortGroup& short_group, extractor::FunctionRef<bool()> interrupted) {
  const auto work_before = [&](std::size_t g) { return rows_before(g) + g * kGroupWork; };
  const std::size_t work = work_before(groups);
  const std::size_t target = std::clamp<std::size_t>(
      work / (extractor::pool::thread_count() * kTasksPerThread), kMinTaskWork, kMaxTaskWork);
  // Task t takes the groups whose work before them lies in [t * target, (t + 1) * target).
  const auto first_group_from = [&](std::size_t w) {  // work_before rises with g
    return *std::ranges::partition_point(std::views::iota(std::size_t{0}, groups),
                                         [&](std::size_t g) { return work_before(g) < w; });
  };
  extractor::pool::run_indexed((work + target - 1) / target, [&](std::size_t t) {
    runtime::FallibleVector<KeyValue> pairs;
    const std::size_t end = first_group_from((t + 1) * target);
    for (std::size_t g = first_group_from(t * target); g < end; ++g) short_group(g, pairs);
  }, work, interrupted);
}

// A long group of n pairs, read by read(i) and written by write(i, pair): moved into a block
// and back on the pool, and sorted there by sort_long.
template <class Read, class Write>
void sort_long_group(std::size_t n, const Read& read, const Write& write, const KeyLess& less,
                     extractor::FunctionRef<bool()> interrupted) {
  HugeBlock<KeyValue> pairs(n);
  const std::size_t pieces = (n + kLongGroup - 1) / kLongGroup;
  const auto piece = [&](std::size_t p) {  // [begin, end) of piece p within the group
    return std::pair{p * kLongGroup, std::min(n, (p + 1) * kLongGroup)};
  };
  extractor::pool::run_indexed(pieces, [&](std::size_t p) {
    for (auto [k, end] = piece(p); k < end; ++k) pairs[k] = read(k);
  }, n, interrupted);
  sort_long(pairs, n, less, interrupted);
  extractor::pool::run_indexed(pieces, [&](std::size_t p) {
    for (auto [k, end] = piece(p); k < end; ++k) write(k, pairs[k]);
  }, n, interrupted);
}

template <class Offset>
void sort_groups_with(std::uint64_t* keys, double* values, std::span<const Offset> offsets,
                      bool floating, bool int_min_missing,
                      extractor::FunctionRef<bool()> interrupted) {
  if (offsets.size() < 2) return;  // no group
  const KeyLess less{floating, int_min_missing};
  const std::size_t groups = offsets.size() - 1;
  const auto at = [&](std::size_t g) { return static_cast<std::size_t>(offsets[g]); };
  const auto sorted = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = a + 1; k < b; ++k) {
      if (less({keys[k], 0.0}, {keys[k - 1], 0.0})) return false;
    }
    return true;
  };
  std::atomic<bool> any_long{false};  // left to the pieces below, one group at a time
  const auto rows_before = [&](std::size_t g) { return at(g) - at(0); };
  const auto short_group = [&](std::size_t g, runtime::FallibleVector<KeyValue>& pairs) {
    const std::size_t a = at(g);
    const std::size_t b = at(g + 1);
    if (b - a > kLongGroup) {
      any_long.store(true, std::memory_order_relaxed);
      return;
    }
    if (sorted(a, b)) return;
    pairs.clear();
    for (std::size_t k = a; k < b; ++k) pairs.push_back({keys[k], values[k]});
    sort_pairs(pairs, less);
    for (std::size_t k = a; k < b; ++k) {
      keys[k] = pairs[k - a].key;
      values[k] = pairs[k - a].value;
    }
  };
  on_pool_by_rows(groups, rows_before, short_group, interrupted);
  if (!any_long.load()) return;
  const Column key_column{reinterpret_cast<const unsigned char*>(keys), sizeof(std::uint64_t),
                          floating ? ElementType::kFloat64 : ElementType::kInt64};
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t a = at(g);
    const std::size_t b = at(g + 1);
    const std::size_t bounds[] = {a, b};
    if (b - a <= kLongGroup || keys_in_order(key_column, bounds, int_min_missing, interrupted)) {
      continue;
    }
    sort_long_group(
        b - a, [&](std::size_t k) { return KeyValue{keys[a + k], values[a + k]}; },
        [&](std::size_t k, const KeyValue& pair) {
          keys[a + k] = pair.key;
          values[a + k] = pair.value;
        },
        less, interrupted);
  }
}

}  // namespace

void sort_groups(std::uint64_t* keys, double* values, std::span<const std::int64_t> offsets,
                 bool floating, bool int_min_missing, extractor::FunctionRef<bool()> interrupted) {
  sort_groups_with(keys, values, offsets, floating, int_min_missing, interrupted);
}

void sort_groups(std::uint64_t* keys, double* values, std::span<const std::size_t> offsets,
                 bool floating, bool int_min_missing, extractor::FunctionRef<bool()> interrupted) {
  sort_groups_with(keys, values, offsets, floating, int_min_missing, interrupted);
}

void sort_groups_into(const ColumnChunks& values, const ColumnChunks& keys,
                      std::span<const std::size_t> offsets, std::span<const std::int64_t> groups,
                      std::span<const std::int64_t> out_offsets, double* out,
                      std::uint64_t* out_keys, bool int_min_missing,
                      extractor::FunctionRef<bool()> interrupted) {
  const KeyLess less{keys.chunks[0].type == ElementType::kFloat64, int_min_missing};
  // Row r of a column of one chunk or several.
  const auto row_of = [](const ColumnChunks& column, std::size_t r, auto element) {
    const std::size_t k = column.chunks.size() == 1 ? 0 : chunk_of(column.starts, r);
    return column.chunks[k].load<decltype(element)>(r - column.starts[k]);
  };
  // Each key and value is read once, into the pairs; every group is written, in order or not.
  const auto read = [&](std::size_t r) {
    return KeyValue{row_of(keys, r, std::uint64_t{}), row_of(values, r, double{})};
  };
  const auto first_row = [&](std::size_t k) {
    return offsets[static_cast<std::size_t>(groups[k])];
  };
  const auto out_at = [&](std::size_t k) { return static_cast<std::size_t>(out_offsets[k]); };
  const auto write = [&](std::size_t at, const KeyValue& pair) {
    out[at] = pair.value;
    if (out_keys != nullptr) out_keys[at] = pair.key;
  };
  std::atomic<bool> any_long{false};  // left to the pieces below, one group at a time
  const auto short_group = [&](std::size_t k, runtime::FallibleVector<KeyValue>& pairs) {
    const std::size_t n = out_at(k + 1) - out_at(k);
    if (n > kLongGroup) {
      any_long.store(true, std::memory_order_relaxed);
      return;
    }
    pairs.clear();
    for (std::size_t i = 0; i < n; ++i) pairs.push_back(read(first_row(k) + i));
    if (!in_key_order(pairs, less)) sort_pairs(pairs, less);
    for (std::size_t i = 0; i < n; ++i) write(out_at(k) + i, pairs[i]);
  };
  on_pool_by_rows(groups.size(), out_at, short_group, interrupted);
  if (!any_long.load()) return;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::size_t n = out_at(k + 1) - out_at(k);
    if (n <= kLongGroup) continue;
    sort_long_group(
        n, [&](std::size_t i) { return read(first_row(k) + i); },
        [&](std::size_t i, const KeyValue& pair) { write(out_at(k) + i, pair); }, less,
        interrupted);
  }
}

bool keys_in_order(const Column& keys, std::span<const std::size_t> offsets, bool int_min_missing,
                   extractor::FunctionRef<bool()> interrupted) {
  std::atomic<bool> fell{false};
  scan_keys(OneChunk(keys).chunks(), offsets, int_min_missing, [&](std::size_t /*group*/) {
    fell.store(true, std::memory_order_relaxed);
    return false;  // the rest of the block need not be read
  }, interrupted);
  return !fell.load();
}

HugeVector<std::int64_t> groups_out_of_order(const Column& keys,
                                             std::span<const std::size_t> offsets,
                                             bool int_min_missing,
                                             extractor::FunctionRef<bool()> interrupted) {
  return groups_out_of_order(OneChunk(keys).chunks(), offsets, int_min_missing, interrupted);
}

HugeVector<std::int64_t> groups_out_of_order(const ColumnChunks& keys,
                                             std::span<const std::size_t> offsets,
                                             bool int_min_missing,
                                             extractor::FunctionRef<bool()> interrupted) {
  const std::size_t groups = offsets.empty() ? 0 : offsets.size() - 1;
  // A long group's blocks may each find it out of order: the mark is set, never cleared.
  HugeVector<std::uint8_t> fell(groups, 0);
  scan_keys(keys, offsets, int_min_missing, [&](std::size_t g) {
    std::atomic_ref<std::uint8_t>(fell[g]).store(1, std::memory_order_relaxed);
    return true;
  }, interrupted);
  HugeVector<std::int64_t> out;
  for (std::size_t g = 0; g < groups; ++g) {
    if (fell[g] != 0) out.push_back(static_cast<std::int64_t>(g));
  }
  return out;
}

}  // namespace columnar
