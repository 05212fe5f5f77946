// windows.hpp: the bounds of windows over each group of a grouped buffer, by count or by key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Window w is the buffer's positions [starts[w], ends[w]); the windows of group g are
// [offsets[g], offsets[g + 1]), in order of their start.
struct Windows {
  HugeVector<std::int64_t> starts;
  HugeVector<std::int64_t> ends;
  HugeVector<std::int64_t> offsets;  // groups + 1
  // Count windows, where asked for: each window's first and last position within its group.
  HugeVector<std::int64_t> first_positions;
  HugeVector<std::int64_t> last_positions;
};

// Groups of a grouped buffer that lie in a side buffer (sort_aside's, sorted there): group
// groups[k] (ascending) is [offsets[k], offsets[k + 1]) of the side buffer, as long as its span
// of the buffer. Windows over such a group are positions of the side buffer.
struct GroupsAside {
  std::span<const std::size_t> groups;
  std::span<const std::size_t> offsets;
};

// Where each group lies: group g is [begins[g], ends[g]) of the buffer, or of the side buffer for
// the groups of `aside`; with no group aside, spans over `group_offsets` itself.
struct GroupSpans {
  HugeVector<std::size_t> owned_begins, owned_ends;
  std::span<const std::size_t> begins, ends;
};
GroupSpans group_spans(std::span<const std::size_t> group_offsets, const GroupsAside& aside);

// The blocks of consecutive windows [from[k], to[k]) that lie in the side buffer: those of the
// groups of `aside` by `window_offsets` (one per group and one more), adjacent blocks joined and
// empty ones left out.
struct WindowBlocks {
  HugeVector<std::size_t> from, to;
};
WindowBlocks aside_window_blocks(std::span<const std::int64_t> window_offsets,
                                 const GroupsAside& aside);

// Windows of `size` positions, one starting every `step` positions from each group's first
// (group g is [group_offsets[g], group_offsets[g + 1]), which never fall); a window that runs
// past its group's end is cut there and kept while it holds at least `min_length` positions
// (1 <= min_length <= size). With `positions`, also each window's first and last position
// within its group. Computed on the pool, in blocks of windows.
Windows count_windows(std::span<const std::size_t> group_offsets, std::size_t size,
                      std::size_t step, std::size_t min_length, bool positions,
                      extractor::FunctionRef<bool()> interrupted =
                          extractor::pool::kNeverInterrupted);

// The window offsets count_windows gives (groups + 1 of them), alone: group g has
// (length - min_length) / step + 1 windows where its length is min_length or more, else none.
HugeVector<std::int64_t> count_window_offsets(std::span<const std::size_t> group_offsets,
                                              std::size_t step, std::size_t min_length);

// The count windows of a grouped buffer, never stored: group g lies at [begins[g], ends[g]) (of
// the buffer, or of a side buffer: GroupSpans), its windows [windows[g], windows[g + 1]) as
// count_window_offsets gives them for `step`; the k-th window of group g is the `size` positions
// from begins[g] + k * step, cut at the group's end.
struct CountCut {
  std::span<const std::size_t> begins;
  std::span<const std::size_t> ends;
  std::span<const std::int64_t> windows;
  std::size_t size;
  std::size_t step;

  // The cut of groups that lie where their offsets say: group g is [groups[g], groups[g + 1]).
  static CountCut over(std::span<const std::size_t> groups, std::span<const std::int64_t> windows,
                       std::size_t size, std::size_t step) noexcept {
    return {groups.first(groups.size() - 1), groups.subspan(1), windows, size, step};
  }
  // The same where the groups lie as `spans` says.
  static CountCut over(const GroupSpans& spans, std::span<const std::int64_t> windows,
                       std::size_t size, std::size_t step) noexcept {
    return {spans.begins, spans.ends, windows, size, step};
  }
};

// A count window: the k-th of its group, the positions [start, end) of where the group lies.
struct CountWindow {
  std::size_t group;
  std::size_t k;
  std::size_t start;
  std::size_t end;
};

// Window w of `cut` (below cut.windows.back()). Its group is looked for at `hint` and the group
// after it first, so that windows asked for in order find theirs in a step, else by a binary
// search: the last group whose first window is at or before w (groups without windows share the
// first window of the next group and come before it).
inline CountWindow count_window_at(const CountCut& cut, std::size_t w,
                                   std::size_t hint = 0) noexcept {
  const auto at = static_cast<std::int64_t>(w);
  const std::span<const std::int64_t> windows = cut.windows;
  const auto holds = [&](std::size_t g) {
    return g + 1 < windows.size() && windows[g] <= at && at < windows[g + 1];
  };
  std::size_t g = hint;
  if (!holds(g)) {
    g = holds(g + 1)
            ? g + 1
            : static_cast<std::size_t>(std::upper_bound(windows.begin(), windows.end(), at) -
                                       windows.begin() - 1);
  }
  const std::size_t k = w - static_cast<std::size_t>(windows[g]);
  const std::size_t start = cut.begins[g] + k * cut.step;
  const std::size_t group_end = cut.ends[g];
  return {g, k, start, group_end - start < cut.size ? group_end : start + cut.size};
}

// The first and last position of every count window of those offsets (windows of `size` every
// `step` positions, cut at their group's end): within its group with `within_groups`, else in
// the buffer. `first` and `last` hold window_offsets.back() elements each, written on the pool
// (so that their pages are first touched there), in blocks of windows.
void count_window_rows(
    std::span<const std::size_t> group_offsets, std::span<const std::int64_t> window_offsets,
    std::size_t size, std::size_t step, bool within_groups, std::int64_t* first, std::int64_t* last,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The sort keys' bits (int64 or float64 `keys`, one per position of the buffer) at the first and
// last position of every count window, as count_window_rows finds them, read where each group
// lies: the keys of the groups of `aside` from `aside_keys`.
void count_window_keys(
    std::span<const std::size_t> group_offsets, std::span<const std::int64_t> window_offsets,
    std::size_t size, std::size_t step, const Column& keys, const GroupsAside& aside,
    const Column& aside_keys, std::int64_t* first, std::int64_t* last,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// Which ends of a time window's interval belong to it, as polars names them.
enum class Closed : std::uint8_t { kLeft, kRight, kBoth, kNone };

// Time windows over the keys of each group (int64 or float64, one per position of the buffer,
// ascending within each group, missing ones last: NaN, and with `int_min_missing` the smallest
// int64). Keys are compared as numbers, so rows of one key always share their windows, and a
// missing key belongs to no window.
struct TimeWindowOptions {
  Column keys;
  bool int_min_missing = false;
  // With `every`: windows [k * every, k * every + period) for every integer k from the one of
  // the group's first key (its floor division by `every`) on, the empty ones left out; labelled
  // by k * every. Without it: one window (t - period, t] for each row of key t, labelled t.
  // Either interval's ends as `closed` says. Int64 keys take the integer parts of `period` and
  // `every` (which are then exact); float64 keys take the doubles, and a window's bounds are
  // computed in double arithmetic as written above.
  bool every_given = false;
  double period = 0;
  double every = 0;
  std::int64_t int_period = 0;
  std::int64_t int_every = 0;
  Closed closed = Closed::kRight;
  // The groups whose keys lie in a side buffer, `aside_keys` (of the keys' type): their windows
  // are positions there.
  GroupsAside aside;
  Column aside_keys;
};

// Time window w is the buffer's positions [starts[w], ends[w]), labelled labels[w] (the key's
// bits: an int64 or those of a double); the windows of group g are [offsets[g], offsets[g + 1]),
// in order of their start. The blocks are written by the pool's threads as they find the windows
// (nothing is filled beforehand).
struct TimeWindowBounds {
  HugeBlock<std::int64_t> starts;
  HugeBlock<std::int64_t> ends;
  HugeBlock<std::int64_t> labels;
  HugeVector<std::int64_t> offsets;  // groups + 1
};

TimeWindowBounds time_windows(
    std::span<const std::size_t> group_offsets, const TimeWindowOptions& options,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar
