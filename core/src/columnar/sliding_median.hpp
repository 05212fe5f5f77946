// sliding_median.hpp: the median of windows that slide over a buffer, from a sorted copy of the
// last window kept up to date.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "features/common/series_view.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/median.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {

using features::common::SeriesView;

// The values of the last range a chunk computed, sorted, for the next one when the two overlap
// mostly (windows sliding by steps well below their length): each value that left is replaced
// by one that came in (its place found, and the values between the two places moved by one),
// and those left over are taken out or put in, in place of a selection over a fresh copy of
// every window. A selection's result does not depend on how it was found, so the middle values
// are those of a selection; the sign of a zero among them is then settled from the range itself
// (median_from_middle), as for a selection.
class SlidingWindow {
 public:
  // Windows up to this length find a value's place by counting rather than by halving (on
  // windows of 120 values halving is the faster).
  static constexpr std::size_t kCountedUpTo = 64;

  // Whether the range [begin, end) can slide from the window's range.
  bool slides_to(std::size_t begin, std::size_t end) const noexcept {
    return valid_ && slides(begin_, end_, begin, end);
  }

  // Whether [begin, end) follows [from_begin, from_end) closely enough to slide from it:
  // sliding pays while few values change, and a selection over a copy is cheaper otherwise.
  static bool slides(std::size_t from_begin, std::size_t from_end, std::size_t begin,
                     std::size_t end) noexcept {
    if (begin < from_begin || end < from_end || begin > from_end) return false;
    return (begin - from_begin) + (end - from_end) <= (end - begin) / 8;
  }

  // The median of `series` (two or more values, none NaN), which is [begin, end) of the
  // buffer at `bytes` and one the window slides to. Each value that leaves is paired with one
  // that comes, in order, as one step (only the values between their two places move); what is
  // left of either is then taken out or put in.
  double median_after_slide(SeriesView series, const unsigned char* bytes, std::size_t begin,
                            std::size_t end) {
    const auto at = [bytes](std::size_t k) {
      double value;
      std::memcpy(&value, bytes + k * sizeof(double), sizeof value);
      return value;
    };
    std::size_t leaving = begin_;
    std::size_t coming = end_;
    for (; leaving < begin && coming < end; ++leaving, ++coming) {
      if (!replace(at(leaving), at(coming))) return median_afresh(series, begin, end);
    }
    for (; leaving < begin; ++leaving) {
      const double value = at(leaving);
      // Any of the equal values will do: a zero's sign is settled from the range below.
      const std::size_t found = first_not_below(value);
      // A value read again differs from the one that came in only where another thread wrote
      // the buffer meanwhile: the window is then sorted afresh from what the range holds now.
      if (found == sorted_.size() || !(sorted_[found] == value)) {
        return median_afresh(series, begin, end);
      }
      sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(found));
    }
    for (; coming < end; ++coming) {
      const double value = at(coming);
      sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(first_above(value)), value);
    }
    begin_ = begin;
    end_ = end;
    return middle(series);
  }

  // The median of `series` (two or more values, none NaN), the buffer's [begin, end), from a
  // sort of its values, which the next ranges can slide from.
  double median_afresh(SeriesView series, std::size_t begin, std::size_t end) {
    sorted_.assign(series.begin(), series.end());
    std::sort(sorted_.begin(), sorted_.end(), Less{});
    begin_ = begin;
    end_ = end;
    valid_ = true;
    return middle(series);
  }

  // The least and the greatest value of the range last given to median_after_slide or
  // median_afresh (two or more values), as sorted: the order of numbers, in which -0.0 and 0.0
  // are equal (either may stand first) and a NaN another thread wrote comes last.
  double lowest() const noexcept { return sorted_.front(); }
  double highest() const noexcept { return sorted_.back(); }

  void forget() noexcept { valid_ = false; }

 private:
  // `leaving` out of the sorted window and `coming` in: the values between the place of the
  // one and that of the other move by one place, and the size stays. False where `leaving` is
  // not there (as in median_after_slide: a value read again that differs was written meanwhile).
  bool replace(double leaving, double coming) noexcept {
    double* const values = sorted_.data();
    const std::size_t n = sorted_.size();
    const auto [p, q] =
        n <= kCountedUpTo ? counted_places(leaving, coming) : places_of(leaving, coming);
    if (p == n || !(values[p] == leaving)) return false;
    if (q > p) {  // `coming` goes after the values above `leaving` up to it
      std::copy(values + p + 1, values + q, values + p);
      values[q - 1] = coming;
    } else {  // before those below `leaving` down to it
      std::copy_backward(values + q, values + p, values + p + 1);
      values[q] = coming;
    }
    return true;
  }

  // The first place of a value not below `x` (Less), and the first of a value above it. Up to
  // kCountedUpTo values, by counting those below (or not above) it, two at a time: independent
  // compares, where a search waits on a load at every halving. Whatever the window holds (a NaN
  // another thread wrote), a count is a place within it. Past that, by halving; against a
  // number (a NaN comes only from another thread writing the buffer meanwhile), Less(v, x) is
  // v < x and !Less(x, v) is v <= x: one compare a step.
  std::size_t first_not_below(double x) const noexcept {
    if (sorted_.size() <= kCountedUpTo) return count_where(x, [](Pair v, Pair y) { return v < y; });
    if (x == x) return partition_point([x](double value) { return value < x; });
    return partition_point([x](double value) { return Less{}(value, x); });
  }
  std::size_t first_above(double x) const noexcept {
    if (sorted_.size() <= kCountedUpTo) {
      return count_where(x, [](Pair v, Pair y) { return ~(y < v); });
    }
    if (x == x) return partition_point([x](double value) { return value <= x; });
    return partition_point([x](double value) { return !Less{}(x, value); });
  }

  // (first_not_below(leaving), first_above(coming)) past kCountedUpTo values: for two numbers,
  // by one halving loop that takes both steps side by side, so that the waits on their loads
  // overlap.
  std::pair<std::size_t, std::size_t> places_of(double leaving, double coming) const noexcept {
    if (!(leaving == leaving) || !(coming == coming)) {
      return {first_not_below(leaving), first_above(coming)};
    }
    const double* const values = sorted_.data();
    std::size_t p = 0;
    std::size_t q = 0;
    std::size_t n = sorted_.size();
    while (n > 1) {
      const std::size_t half = n / 2;
      p += half & (std::size_t{0} - static_cast<std::size_t>(values[p + half - 1] < leaving));
      q += half & (std::size_t{0} - static_cast<std::size_t>(values[q + half - 1] <= coming));
      n -= half;
    }
    if (n == 1) {
      p += static_cast<std::size_t>(values[p] < leaving);
      q += static_cast<std::size_t>(values[q] <= coming);
    }
    return {p, q};
  }

  // (first_not_below(leaving), first_above(coming)) up to kCountedUpTo values: both counts in
  // one pass, each value loaded once for its two compares.
  std::pair<std::size_t, std::size_t> counted_places(double leaving, double coming) const noexcept {
    const double* const values = sorted_.data();
    const std::size_t n = sorted_.size();
    const Pair leaves{leaving, leaving};
    const Pair comes{coming, coming};
    Mask below[2] = {{0, 0}, {0, 0}};      // values below `leaving`: each adds -1
    Mask not_above[2] = {{0, 0}, {0, 0}};  // values not above `coming`
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      for (std::size_t h = 0; h < 2; ++h) {
        Pair v;
        std::memcpy(&v, values + k + 2 * h, sizeof v);
        below[h] += v < leaves;
        not_above[h] += ~(comes < v);
      }
    }
    const Mask p = below[0] + below[1];
    const Mask q = not_above[0] + not_above[1];
    std::size_t below_count = static_cast<std::size_t>(-(p[0] + p[1]));
    std::size_t not_above_count = static_cast<std::size_t>(-(q[0] + q[1]));
    for (; k < n; ++k) {
      below_count += values[k] < leaving ? 1 : 0;
      not_above_count += !(coming < values[k]) ? 1 : 0;
    }
    return {below_count, not_above_count};
  }

  // The number of values v of the window for which holds(v, x) sets a lane (all ones).
  template <class Holds>
  std::size_t count_where(double x, Holds holds) const noexcept {
    const double* const values = sorted_.data();
    const std::size_t n = sorted_.size();
    const Pair both{x, x};
    Mask counts[2] = {{0, 0}, {0, 0}};  // each set lane adds -1
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      for (std::size_t h = 0; h < 2; ++h) {
        Pair v;
        std::memcpy(&v, values + k + 2 * h, sizeof v);
        counts[h] += holds(v, both);
      }
    }
    const Mask sum = counts[0] + counts[1];
    std::size_t count = static_cast<std::size_t>(-(sum[0] + sum[1]));
    for (; k < n; ++k) {
      const Pair v{values[k], values[k]};
      count += holds(v, both)[0] != 0 ? 1 : 0;
    }
    return count;
  }

  using Pair = features::minimal::functional::Pair;
  using Mask = decltype(Pair{} < Pair{});  // a comparison's lanes: all ones (-1) or zero

  // The numbers' order, NaN after them all: a strict weak order even where another thread has
  // written a NaN into a range checked to hold none, so that the sort and the searches stay
  // within the window whatever they meet.
  struct Less {
    bool operator()(double a, double b) const noexcept {
      return (a < b) | ((a == a) & (b != b));  // no branch: the searches below stay branchless
    }
  };

  // The first position of the sorted window at which `before` is false (it holds for a prefix
  // of the window): what std::partition_point gives, by halving steps whose choice is a mask
  // rather than a branch, which the data would make unpredictable (a conditional expression
  // here is compiled to a branch).
  template <class Before>
  std::size_t partition_point(Before before) const noexcept {
    const double* const values = sorted_.data();
    std::size_t at = 0;
    std::size_t n = sorted_.size();
    while (n > 1) {
      const std::size_t half = n / 2;
      at += half & (std::size_t{0} - static_cast<std::size_t>(before(values[at + half - 1])));
      n -= half;
    }
    return n == 1 && before(values[at]) ? at + 1 : at;
  }

  double middle(SeriesView series) const {
    const std::size_t n = sorted_.size();
    return features::minimal::functional::median_from_middle(series, sorted_[(n - 1) / 2],
                                                             sorted_[n / 2]);
  }

  runtime::FallibleVector<double> sorted_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool valid_ = false;
};

}  // namespace columnar
