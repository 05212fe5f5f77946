// windows.cpp: count windows from the group offsets alone (in blocks of windows), time windows
// by two positions that only move forward over each group's keys (in blocks of groups).
#include "columnar/windows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace pool = extractor::pool;
using Interruption = extractor::FunctionRef<bool()>;

constexpr std::size_t kWindowsPerTask = std::size_t{1} << 15;
constexpr std::size_t kRowsPerTask = std::size_t{1} << 15;

// The windows of a group of `length` positions: starts 0, step, ... up to length - min_length.
std::size_t windows_in(std::size_t length, std::size_t step, std::size_t min_length) {
  return length < min_length ? 0 : (length - min_length) / step + 1;
}

// The blocks of groups for one task each: consecutive groups of about kRowsPerTask rows
// together (a longer group alone), so that a task stays short and the tasks many.
runtime::FallibleVector<std::size_t> group_blocks(std::span<const std::size_t> offsets) {
  const std::size_t groups = offsets.size() - 1;
  runtime::FallibleVector<std::size_t> firsts{0};
  for (std::size_t g = 0; g < groups; ++g) {
    if (offsets[g + 1] - offsets[firsts.back()] >= kRowsPerTask) firsts.push_back(g + 1);
  }
  if (firsts.back() != groups) firsts.push_back(groups);
  return firsts;
}

// ---------------------------------------------------------------------------------------------
// Keys as numbers: int64 keys compared and bounded exactly (in 128 bits, so that no bound
// overflows), float64 keys in double arithmetic.

struct IntKeys {
  using Bound = __int128;
  Column keys;
  bool int_min_missing;
  Bound period;
  Bound every;
  Bound at(std::size_t i) const noexcept { return keys.load<std::int64_t>(i); }
  bool missing(std::size_t i) const noexcept {
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    return int_min_missing && keys.load<std::int64_t>(i) == kMissing;
  }
  // The k of the window k * every that `t` starts in (floor division), and that window's start.
  Bound first_k(Bound t) const noexcept {
    const Bound k = t / every;
    return k * every > t ? k - 1 : k;
  }
  Bound start_of(Bound k) const noexcept { return k * every; }
  std::int64_t label(Bound t) const noexcept {
    return static_cast<std::int64_t>(std::clamp<Bound>(t, std::numeric_limits<std::int64_t>::min(),
                                                       std::numeric_limits<std::int64_t>::max()));
  }
};

struct FloatKeys {
  using Bound = double;
  Column keys;
  double period;
  double every;
  Bound at(std::size_t i) const noexcept { return keys.load<double>(i); }
  bool missing(std::size_t i) const noexcept { return std::isnan(keys.load<double>(i)); }
  // The k whose window start k * every (as computed) is at or below `t` and the next one's
  // above it: floor(t / every), mended where the division rounded across an integer.
  Bound first_k(Bound t) const noexcept {
    Bound k = std::floor(t / every);
    if (k * every > t) k -= 1;
    if ((k + 1) * every <= t) k += 1;
    return k;
  }
  Bound start_of(Bound k) const noexcept { return k * every; }
  std::int64_t label(Bound t) const noexcept { return std::bit_cast<std::int64_t>(t); }
};

// Each group's keys where they lie, for groups taken in rising order from `first`: the
// buffer's keys over its offsets, or the side keys over its span there for a group aside.
template <class Keys>
class GroupKeys {
 public:
  struct Span {
    const Keys& keys;
    std::size_t begin;
    std::size_t end;
  };
  GroupKeys(const Keys& keys, std::span<const std::size_t> offsets, const GroupsAside& aside,
            const Column& aside_keys, std::size_t first)
      : keys_(keys),
        side_(keys),
        offsets_(offsets),
        aside_(aside),
        next_(static_cast<std::size_t>(
            std::lower_bound(aside.groups.begin(), aside.groups.end(), first) -
            aside.groups.begin())) {
    side_.keys = aside_keys;
  }
  Span of(std::size_t g) {
    if (next_ < aside_.groups.size() && aside_.groups[next_] == g) {
      ++next_;
      return {side_, aside_.offsets[next_ - 1], aside_.offsets[next_]};
    }
    return {keys_, offsets_[g], offsets_[g + 1]};
  }

 private:
  const Keys& keys_;
  Keys side_;
  std::span<const std::size_t> offsets_;
  const GroupsAside& aside_;
  std::size_t next_;
};

// Whether key `t` lies above the lower bound, below the upper bound, as `closed` says.
template <class Bound>
bool above_lower(Bound t, Bound lower, Closed closed) noexcept {
  return closed == Closed::kLeft || closed == Closed::kBoth ? t >= lower : t > lower;
}
template <class Bound>
bool below_upper(Bound t, Bound upper, Closed closed) noexcept {
  return closed == Closed::kRight || closed == Closed::kBoth ? t <= upper : t < upper;
}

// The windows one task found for its groups, and how many each group has.
struct FoundWindows {
  runtime::FallibleVector<std::int64_t> starts, ends, labels;
  runtime::FallibleVector<std::size_t> per_group;
  void add(std::size_t lo, std::size_t hi, std::int64_t label) {
    starts.push_back(static_cast<std::int64_t>(lo));
    ends.push_back(static_cast<std::int64_t>(hi));
    labels.push_back(label);
  }
};

// One window per row of key t, the rows of keys in (t - period, t] (as `closed` says), that of
// row i written at index i - a of `starts`, `ends` and `labels`; an empty one as [0, 0).
// Returns how many are not empty.
template <class Keys, Closed kClosed>
std::size_t rolling_windows(const Keys& keys, std::size_t a, std::size_t m, std::int64_t* starts,
                            std::int64_t* ends, std::int64_t* labels) {
  std::size_t lo = a;
  std::size_t hi = a;
  std::size_t found = 0;
  for (std::size_t i = a; i < m; ++i) {
    const auto t = keys.at(i);
    const auto lower = t - keys.period;
    while (lo < m && !above_lower(keys.at(lo), lower, kClosed)) ++lo;
    hi = std::max(hi, lo);
    while (hi < m && below_upper(keys.at(hi), t, kClosed)) ++hi;
    const bool any = hi > lo;
    starts[i - a] = any ? static_cast<std::int64_t>(lo) : 0;
    ends[i - a] = any ? static_cast<std::int64_t>(hi) : 0;
    labels[i - a] = keys.label(t);
    found += any ? 1 : 0;
  }
  return found;
}

template <class Keys>
std::size_t rolling_windows(const Keys& keys, std::size_t a, std::size_t m, Closed closed,
                            std::int64_t* starts, std::int64_t* ends, std::int64_t* labels) {
  switch (closed) {
    case Closed::kLeft:
      return rolling_windows<Keys, Closed::kLeft>(keys, a, m, starts, ends, labels);
    case Closed::kRight:
      return rolling_windows<Keys, Closed::kRight>(keys, a, m, starts, ends, labels);
    case Closed::kBoth:
      return rolling_windows<Keys, Closed::kBoth>(keys, a, m, starts, ends, labels);
    case Closed::kNone:
      return rolling_windows<Keys, Closed::kNone>(keys, a, m, starts, ends, labels);
  }
  return 0;
}

// The windows ending at each row, in one pass over every block of groups on the pool: each row's
// window is written at the row's own index (a group aside at its span's in the buffer), so that
// where every row has one (a present key lies in its own window unless `closed` leaves the upper
// end out) the blocks are the result as they are, with no count beforehand and no copy after,
// and nothing is filled before it is written. Otherwise the windows that are not empty are
// gathered into blocks of their own in a second pass.
template <class Keys>
TimeWindowBounds rolling_windows_of(std::span<const std::size_t> offsets, const Keys& keys,
                                    const TimeWindowOptions& options, Interruption interrupted) {
  const Closed closed = options.closed;
  const std::size_t groups = offsets.size() - 1;
  const std::size_t base = offsets.front();
  const std::size_t rows = offsets.back() - base;
  const runtime::FallibleVector<std::size_t> blocks = group_blocks(offsets);
  const std::size_t tasks = blocks.size() - 1;
  TimeWindowBounds out;
  out.starts = HugeBlock<std::int64_t>(rows);
  out.ends = HugeBlock<std::int64_t>(rows);
  out.labels = HugeBlock<std::int64_t>(rows);
  out.offsets.assign(groups + 1, 0);
  std::int64_t* const starts = out.starts.data() - base;
  std::int64_t* const ends = out.ends.data() - base;
  std::int64_t* const labels = out.labels.data() - base;
  pool::run_indexed(tasks, [&](std::size_t t) {
    GroupKeys<Keys> where(keys, offsets, options.aside, options.aside_keys, blocks[t]);
    for (std::size_t g = blocks[t]; g < blocks[t + 1]; ++g) {
      const auto [here, a, end] = where.of(g);
      std::size_t m = end;
      while (m > a && here.missing(m - 1)) --m;  // missing keys come last
      const std::size_t slot = offsets[g];       // the group's rows at slot.. of the blocks
      for (std::size_t i = slot + (m - a); i < offsets[g + 1]; ++i) {
        starts[i] = ends[i] = labels[i] = 0;
      }
      const std::size_t found =
          rolling_windows(here, a, m, closed, starts + slot, ends + slot, labels + slot);
      out.offsets[g + 1] = static_cast<std::int64_t>(found);  // a count until the sums below
    }
  }, 4 * rows + groups, interrupted);
  for (std::size_t g = 0; g < groups; ++g) out.offsets[g + 1] += out.offsets[g];
  const auto total = static_cast<std::size_t>(out.offsets[groups]);
  if (total == rows) return out;

  TimeWindowBounds kept;
  kept.starts = HugeBlock<std::int64_t>(total);
  kept.ends = HugeBlock<std::int64_t>(total);
  kept.labels = HugeBlock<std::int64_t>(total);
  kept.offsets = std::move(out.offsets);
  pool::run_indexed(tasks, [&](std::size_t t) {
    auto at = static_cast<std::size_t>(kept.offsets[blocks[t]]);
    for (std::size_t i = offsets[blocks[t]]; i < offsets[blocks[t + 1]]; ++i) {
      if (ends[i] == 0) continue;  // no window ends at 0: a window holds its rows
      kept.starts[at] = starts[i];
      kept.ends[at] = ends[i];
      kept.labels[at] = labels[i];
      ++at;
    }
  }, 4 * rows, interrupted);
  return kept;
}

// Windows [k * every, k * every + period) for k from the first key's on, the empty ones left
// out: after an empty window, k jumps to (about) the first window the next row can be in, so
// that a long gap between two keys costs no more than a few steps.
template <class Keys>
void every_windows(const Keys& keys, std::size_t a, std::size_t m, Closed closed,
                   FoundWindows& found) {
  using Bound = typename Keys::Bound;
  std::size_t lo = a;
  std::size_t hi = a;
  Bound k = keys.first_k(keys.at(a));
  while (true) {
    const Bound lower = keys.start_of(k);
    const Bound upper = lower + keys.period;
    while (lo < m && !above_lower(keys.at(lo), lower, closed)) ++lo;
    if (lo == m) return;
    hi = std::max(hi, lo);
    while (hi < m && below_upper(keys.at(hi), upper, closed)) ++hi;
    if (hi > lo) found.add(lo, hi, keys.label(lower));
    // After an empty window: no window before the one that starts at or below t - period
    // (the next key t) can hold t; one before that is taken, in case the bounds' rounding
    // makes it hold t after all. Doubles too large to step by one end the windows here (the
    // caller refuses keys that far from 0 in units of `every`, and infinite ones).
    const Bound jump = keys.first_k(keys.at(lo) - keys.period) - 1;
    const Bound next = hi > lo ? k + 1 : std::max<Bound>(k + 1, jump);
    if (!(next > k)) return;
    k = next;
  }
}

template <class Keys>
TimeWindowBounds every_windows_of(std::span<const std::size_t> offsets, const Keys& keys,
                                  const TimeWindowOptions& options, Interruption interrupted) {
  const Closed closed = options.closed;
  const std::size_t groups = offsets.size() - 1;
  const runtime::FallibleVector<std::size_t> blocks = group_blocks(offsets);
  const std::size_t tasks = blocks.size() - 1;
  runtime::FallibleVector<FoundWindows> found(tasks);
  pool::run_indexed(tasks, [&](std::size_t t) {
    FoundWindows& here = found[t];
    GroupKeys<Keys> where(keys, offsets, options.aside, options.aside_keys, blocks[t]);
    for (std::size_t g = blocks[t]; g < blocks[t + 1]; ++g) {
      const auto [group_keys, a, end] = where.of(g);
      std::size_t m = end;
      while (m > a && group_keys.missing(m - 1)) --m;  // missing keys come last
      const std::size_t before = here.starts.size();
      if (m > a) {
        every_windows(group_keys, a, m, closed, here);
      }
      here.per_group.push_back(here.starts.size() - before);
    }
  }, offsets.back() - offsets.front() + groups, interrupted);

  // The tasks' windows, concatenated in order of group.
  TimeWindowBounds out;
  out.offsets.assign(groups + 1, 0);
  runtime::FallibleVector<std::size_t> task_first(tasks + 1, 0);
  for (std::size_t t = 0; t < tasks; ++t) {
    task_first[t + 1] = task_first[t] + found[t].starts.size();
    for (std::size_t j = 0; j < found[t].per_group.size(); ++j) {
      const std::size_t g = blocks[t] + j;
      out.offsets[g + 1] = out.offsets[g] + static_cast<std::int64_t>(found[t].per_group[j]);
    }
  }
  const std::size_t total = task_first[tasks];
  out.starts = HugeBlock<std::int64_t>(total);
  out.ends = HugeBlock<std::int64_t>(total);
  out.labels = HugeBlock<std::int64_t>(total);
  pool::run_indexed(tasks, [&](std::size_t t) {
    const auto at = static_cast<std::ptrdiff_t>(task_first[t]);
    std::copy(found[t].starts.begin(), found[t].starts.end(), out.starts.data() + at);
    std::copy(found[t].ends.begin(), found[t].ends.end(), out.ends.data() + at);
    std::copy(found[t].labels.begin(), found[t].labels.end(), out.labels.data() + at);
    found[t] = FoundWindows{};
  }, 3 * total, interrupted);
  return out;
}

template <class Keys>
TimeWindowBounds time_windows_of(std::span<const std::size_t> offsets, const Keys& keys,
                                 const TimeWindowOptions& options, Interruption interrupted) {
  return options.every_given ? every_windows_of(offsets, keys, options, interrupted)
                             : rolling_windows_of(offsets, keys, options, interrupted);
}

}  // namespace

HugeVector<std::int64_t> count_window_offsets(std::span<const std::size_t> group_offsets,
                                              std::size_t step, std::size_t min_length) {
  const std::size_t groups = group_offsets.size() - 1;
  HugeVector<std::int64_t> offsets(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t length = group_offsets[g + 1] - group_offsets[g];
    offsets[g + 1] = offsets[g] + static_cast<std::int64_t>(windows_in(length, step, min_length));
  }
  return offsets;
}

namespace {

// Calls visit(w, g, k, start, end) for every count window w of `cut`, the k-th of group g, which
// is [start, end) of where the group lies: on the pool, in blocks of windows, each block in order.
template <class Visit>
void for_each_count_window(const CountCut& cut, std::size_t work_per_window,
                           Interruption interrupted, const Visit& visit) {
  const auto total = static_cast<std::size_t>(cut.windows.back());
  const std::size_t tasks = (total + kWindowsPerTask - 1) / kWindowsPerTask;
  pool::run_indexed(
      tasks,
      [&](std::size_t t) {
        const std::size_t first = t * kWindowsPerTask;
        const std::size_t last = std::min(total, first + kWindowsPerTask);
        std::size_t g = 0;  // the last window's group: the next one is in it or after it
        for (std::size_t w = first; w < last; ++w) {
          const CountWindow window = count_window_at(cut, w, g);
          g = window.group;
          visit(w, g, window.k, window.start, window.end);
        }
      },
      work_per_window * total, interrupted);
}

}  // namespace

Windows count_windows(std::span<const std::size_t> group_offsets, std::size_t size,
                      std::size_t step, std::size_t min_length, bool positions,
                      Interruption interrupted) {
  Windows out;
  out.offsets = count_window_offsets(group_offsets, step, min_length);
  const auto total = static_cast<std::size_t>(out.offsets.back());
  out.starts.resize(total);
  out.ends.resize(total);
  if (positions) {
    out.first_positions.resize(total);
    out.last_positions.resize(total);
  }
  for_each_count_window(
      CountCut::over(group_offsets, out.offsets, size, step), positions ? 4 : 2, interrupted,
      [&](std::size_t w, std::size_t g, std::size_t k, std::size_t start, std::size_t end) {
        out.starts[w] = static_cast<std::int64_t>(start);
        out.ends[w] = static_cast<std::int64_t>(end);
        if (positions) {
          out.first_positions[w] = static_cast<std::int64_t>(k * step);
          out.last_positions[w] = static_cast<std::int64_t>(end - 1 - group_offsets[g]);
        }
      });
  return out;
}

void count_window_rows(std::span<const std::size_t> group_offsets,
                       std::span<const std::int64_t> window_offsets, std::size_t size,
                       std::size_t step, bool within_groups, std::int64_t* first,
                       std::int64_t* last, Interruption interrupted) {
  for_each_count_window(
      CountCut::over(group_offsets, window_offsets, size, step), 2, interrupted,
      [&](std::size_t w, std::size_t g, std::size_t /*k*/, std::size_t start, std::size_t end) {
        const std::size_t base = within_groups ? group_offsets[g] : 0;
        first[w] = static_cast<std::int64_t>(start - base);
        last[w] = static_cast<std::int64_t>(end - 1 - base);
      });
}

void count_window_keys(std::span<const std::size_t> group_offsets,
                       std::span<const std::int64_t> window_offsets, std::size_t size,
                       std::size_t step, const Column& keys, const GroupsAside& aside,
                       const Column& aside_keys, std::int64_t* first, std::int64_t* last,
                       Interruption interrupted) {
  const GroupSpans spans = group_spans(group_offsets, aside);
  // Whether a window's group lies aside, from a mark per group (windows come in blocks, so a
  // search per window would cost more than the loads).
  HugeVector<std::uint8_t> aside_mark(group_offsets.size() - 1, 0);
  for (const std::size_t g : aside.groups) aside_mark[g] = 1;
  for_each_count_window(
      CountCut::over(spans, window_offsets, size, step), 2, interrupted,
      [&](std::size_t w, std::size_t g, std::size_t /*k*/, std::size_t start, std::size_t end) {
        const Column& from = aside_mark[g] != 0 ? aside_keys : keys;
        first[w] = from.load<std::int64_t>(start);
        last[w] = from.load<std::int64_t>(end - 1);
      });
}

GroupSpans group_spans(std::span<const std::size_t> group_offsets, const GroupsAside& aside) {
  const std::size_t groups = group_offsets.size() - 1;
  GroupSpans out;
  if (aside.groups.empty()) {
    out.begins = group_offsets.first(groups);
    out.ends = group_offsets.subspan(1);
    return out;
  }
  out.owned_begins.assign(group_offsets.begin(), group_offsets.end() - 1);
  out.owned_ends.assign(group_offsets.begin() + 1, group_offsets.end());
  for (std::size_t k = 0; k < aside.groups.size(); ++k) {
    out.owned_begins[aside.groups[k]] = aside.offsets[k];
    out.owned_ends[aside.groups[k]] = aside.offsets[k + 1];
  }
  out.begins = out.owned_begins;
  out.ends = out.owned_ends;
  return out;
}

WindowBlocks aside_window_blocks(std::span<const std::int64_t> window_offsets,
                                 const GroupsAside& aside) {
  WindowBlocks out;
  for (const std::size_t g : aside.groups) {
    const auto from = static_cast<std::size_t>(window_offsets[g]);
    const auto to = static_cast<std::size_t>(window_offsets[g + 1]);
    if (from == to) continue;
    if (!out.to.empty() && out.to.back() == from) {
      out.to.back() = to;
    } else {
      out.from.push_back(from);
      out.to.push_back(to);
    }
  }
  return out;
}

TimeWindowBounds time_windows(std::span<const std::size_t> group_offsets,
                              const TimeWindowOptions& options, Interruption interrupted) {
  if (options.keys.type == ElementType::kFloat64) {
    return time_windows_of(group_offsets, FloatKeys{options.keys, options.period, options.every},
                           options, interrupted);
  }
  const IntKeys keys{options.keys, options.int_min_missing, options.int_period,
                     options.int_every};
  return time_windows_of(group_offsets, keys, options, interrupted);
}

}  // namespace columnar
