// median_defined.hpp: whether the median of a series can be taken, asked before it is.
#pragma once

#include <cstdint>

#include "features/common/series_view.hpp"

namespace columnar {

// Why the median of a series cannot be taken.
enum class MedianProblem : std::uint8_t {
  kNone,
  kEmpty,      // no values
  kUnordered,  // a NaN among two or more values: they have no order
};

// True when some value of the series is a NaN (of any kind: the one value unequal to itself).
inline bool holds_nan(features::common::SeriesView series) noexcept {
  bool found = false;
  for (const double x : series) found |= x != x;
  return found;
}

// The median's own precondition: one value (of any kind), or several without a NaN.
inline MedianProblem median_problem(features::common::SeriesView series) noexcept {
  if (series.empty()) return MedianProblem::kEmpty;
  if (series.size() >= 2 && holds_nan(series)) return MedianProblem::kUnordered;
  return MedianProblem::kNone;
}

}  // namespace columnar
