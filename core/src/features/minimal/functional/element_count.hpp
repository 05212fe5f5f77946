// element_count.hpp: a series' element count as a double, the divisor of every mean.
#pragma once

#include "features/common/series_view.hpp"

namespace features::minimal::functional {

// The count converted to the nearest double, ties to even (exact up to 2^53); 0.0 when empty.
inline double element_count(common::SeriesView series) noexcept {
  return static_cast<double>(series.size());
}

}  // namespace features::minimal::functional
