// sliding_median.hpp: the median of windows that slide over a buffer, from a sorted copy of the
// last window kept up to date.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "features/common/series_view.hpp"
#include "features/minimal/functional/median.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {

using features::common::SeriesView;

// The values of the last range a chunk computed, sorted, for the next one when the two overlap
// mostly (windows sliding by a step well below their length): the values that left are taken
// out and those that came in put in (each a binary search and a move of the values after it),
// in place of a selection over a fresh copy of every window. A selection's result does not
// depend on how it was found, so the middle values are those of a selection; the sign of a zero
// among them is then settled from the range itself (median_from_middle), as for a selection.
class SlidingWindow {
 public:
  // Windows up to this length find a value's place by counting rather than by halving.
  static constexpr std::size_t kCountedUpTo = 16;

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
  // buffer at `bytes` and one the window slides to.
  double median_after_slide(SeriesView series, const unsigned char* bytes, std::size_t begin,
                            std::size_t end) {
    const auto at = [bytes](std::size_t k) {
      double value;
      std::memcpy(&value, bytes + k * sizeof(double), sizeof value);
      return value;
    };
    if (begin == begin_ + 1 && end == end_ + 1) {
      return median_after_step(series, at(begin_), at(end_), begin, end);
    }
    for (std::size_t k = begin_; k < begin; ++k) {
      const double leaving = at(k);
      // Any of the equal values will do: a zero's sign is settled from the range below.
      const auto found = sorted_.begin() + static_cast<std::ptrdiff_t>(first_not_below(leaving));
      // A value read again differs from the one that came in only where another thread wrote
      // the buffer meanwhile: the window is then sorted afresh from what the range holds now.
      if (found == sorted_.end() || !(*found == leaving)) return median_afresh(series, begin, end);
      sorted_.erase(found);
    }
    for (std::size_t k = end_; k < end; ++k) {
      const double coming = at(k);
      const std::size_t place = first_above(coming);
      sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(place), coming);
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

  void forget() noexcept { valid_ = false; }

 private:
  // The window one position on: `leaving` out, `coming` in. The values between the place of
  // the one and that of the other move by one place, and the size stays.
  double median_after_step(SeriesView series, double leaving, double coming, std::size_t begin,
                           std::size_t end) {
    double* const values = sorted_.data();
    const std::size_t n = sorted_.size();
    if (n <= kCountedUpTo) {
      // The first place of a value not below `leaving`, by counting the values below it
      // (independent compares, where a search would wait on a load at every halving); then
      // `coming` moves from there as in an insertion sort.
      std::size_t p = 0;
      for (std::size_t k = 0; k < n; ++k) p += Less{}(values[k], leaving) ? 1 : 0;
      // As in median_after_slide: a value read again that differs was written meanwhile.
      if (p == n || !(values[p] == leaving)) return median_afresh(series, begin, end);
      while (p + 1 < n && !Less{}(coming, values[p + 1])) {
        values[p] = values[p + 1];
        ++p;
      }
      while (p > 0 && Less{}(coming, values[p - 1])) {
        values[p] = values[p - 1];
        --p;
      }
      values[p] = coming;
    } else {
      // The place of `leaving`, and the first place whose value is above `coming`.
      const auto [p, q] = places_of(leaving, coming);
      if (p == n || !(values[p] == leaving)) return median_afresh(series, begin, end);
      if (q > p) {  // `coming` goes after the values above `leaving` up to it
        std::copy(values + p + 1, values + q, values + p);
        values[q - 1] = coming;
      } else {  // before those below `leaving` down to it
        std::copy_backward(values + q, values + p, values + p + 1);
        values[q] = coming;
      }
    }
    begin_ = begin;
    end_ = end;
    return middle(series);
  }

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

  // The first place whose value is not below `value` (Less), and the first whose value is above
  // it. Against a number (a NaN comes only from another thread writing the buffer meanwhile),
  // Less(x, value) is x < value and !Less(value, x) is x <= value: one compare a step.
  std::size_t first_not_below(double value) const noexcept {
    if (value == value) return partition_point([value](double x) { return x < value; });
    return partition_point([value](double x) { return Less{}(x, value); });
  }
  std::size_t first_above(double value) const noexcept {
    if (value == value) return partition_point([value](double x) { return x <= value; });
    return partition_point([value](double x) { return !Less{}(value, x); });
  }

  // (first_not_below(leaving), first_above(coming)): for two numbers, by one halving loop that
  // takes both steps side by side, so that the waits on their loads overlap.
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
