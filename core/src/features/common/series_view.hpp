// series_view.hpp: a read-only view of one series of 64-bit floats, borrowed for one call.
#pragma once

#include <cstddef>

namespace features::common {

// Start and count of a contiguous run of doubles owned by someone else (in the module, a NumPy
// array's own buffer). Never owns or frees the memory.
struct SeriesView {
  const double* start = nullptr;
  std::size_t count = 0;

  const double* begin() const noexcept { return start; }
  const double* end() const noexcept { return start + count; }
  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  double operator[](std::size_t i) const noexcept { return start[i]; }
};

}  // namespace features::common
