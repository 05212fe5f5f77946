// network_median.hpp: the two middle values of each of many short windows, from a sorting network.
#pragma once

#include <cstddef>

namespace columnar {

// The longest windows network_middles takes.
inline constexpr std::size_t kNetworkUpTo = 16;

// Window k is the `length` doubles from position first + k of the buffer at `bytes` (which need
// not be aligned), for k in [0, windows); 2 <= length <= kNetworkUpTo, and the windows hold no
// NaN. Writes to lower[k] and upper[k] the values at the window's sorted positions
// (length - 1) / 2 and length / 2, as a selection gives them: a zero there may carry the sign of
// another zero of the window (median_from_middle settles it). Two windows go side by side
// through a network of compare-exchanges (no branch, no dependence from one window to the
// next), each window's values read once: a value another thread writes meanwhile changes the
// result, never where anything is read or written.
void network_middles(const unsigned char* bytes, std::size_t first, std::size_t length,
                     std::size_t windows, double* lower, double* upper) noexcept;

}  // namespace columnar
