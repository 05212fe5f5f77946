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

// The count windows of a grouped buffer, never stored: group g is [groups[g], groups[g + 1]) (the
// offsets never fall), its windows [windows[g], windows[g + 1]) as count_window_offsets gives
// them for `step`; the k-th window of group g is the `size` positions from groups[g] + k * step,
// cut at the group's end.
struct CountCut {
  std::span<const std::size_t> groups;
  std::span<const std::int64_t> windows;
  std::size_t size;
  std::size_t step;
};

// A count window: the k-th of its group, the buffer's positions [start, end).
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
  const std::size_t start = cut.groups[g] + k * cut.step;
  const std::size_t group_end = cut.groups[g + 1];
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
