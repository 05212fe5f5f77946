// sorting_network.hpp: a fixed sequence of compare-exchanges that sorts a few doubles, no branch.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace features::minimal::functional {

// Batcher's odd-even merge sort of `places` places (a power of two): calls emit(low, high) for
// each compare-exchange, in the order they run.
template <class Emit>
constexpr void odd_even_merge_sort(std::size_t places, Emit&& emit) {
  for (std::size_t p = 1; p < places; p *= 2) {
    for (std::size_t k = p; k >= 1; k /= 2) {
      for (std::size_t j = k % p; j + k < places; j += 2 * k) {
        for (std::size_t i = 0; i < k && i + j + k < places; ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) emit(i + j, i + j + k);
        }
      }
    }
  }
}

template <std::size_t K>
constexpr std::size_t merge_network_size() {
  std::size_t count = 0;
  odd_even_merge_sort(K, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

template <std::size_t K>
constexpr auto merge_network() {
  std::array<std::array<std::uint8_t, 2>, merge_network_size<K>()> pairs{};
  std::size_t at = 0;
  odd_even_merge_sort(K, [&](std::size_t low, std::size_t high) {
    pairs[at++] = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(high)};
  });
  return pairs;
}

// The smaller of the two in `low`, the larger in `high`; two equal values both become `low`'s.
inline void compare_exchange(double& low, double& high) noexcept {
  const double first = low;
  low = std::min(first, high);
  high = std::max(first, high);
}

template <std::size_t K, std::size_t... I>
inline void run_network(double (&v)[K], std::index_sequence<I...>) noexcept {
  static constexpr auto kPairs = merge_network<K>();
  (compare_exchange(v[kPairs[I][0]], v[kPairs[I][1]]), ...);
}

// Sorts `v` ascending, where no element is NaN, up to one thing: a compare-exchange of two equal
// values (identical, or zeros of opposite sign) leaves the first of them in both places, so a
// zero may come out with the sign of another zero. Every other value is where a sort puts it,
// and every place holds a value equal to the sorted one. Each step is a min and a max, which
// compile to single instructions; the length is a constant, so the whole network unrolls, and a
// caller that reads only some places loses the steps those do not depend on.
template <std::size_t K>
inline void network_sort(double (&v)[K]) noexcept {
  run_network(v, std::make_index_sequence<merge_network_size<K>()>{});
}

}  // namespace features::minimal::functional
