// network_median.cpp: Batcher's odd-even merge sort of 16 places, cut to each window length and
// to the compare-exchanges that the two middle outputs depend on, applied to two windows at once
// in the lanes of a vector (or to one alone).
#include "columnar/network_median.hpp"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columnar/run_row.hpp"
#include "features/minimal/functional/sorting_network.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

struct Comparator {
  std::size_t low, high;
};

// Batcher's network for 16 inputs has 63 compare-exchanges.
constexpr std::size_t kMostComparators = 64;

struct Network {
  std::array<Comparator, kMostComparators> comparators{};
  std::size_t size = 0;
};

// The compare-exchanges of Batcher's odd-even merge sort of kNetworkUpTo inputs that sort the
// first n of them, of those only the ones the outputs (n - 1) / 2 and n / 2 depend on. Inputs
// from n on may be taken as +inf, which no compare-exchange moves: those that touch them are
// left out. Then, from the last on, a compare-exchange is kept where it writes an input that a
// kept one (or a middle output) reads afterwards.
constexpr Network middle_network(std::size_t n) {
  Network all;
  fn::odd_even_merge_sort(kNetworkUpTo, [&](std::size_t low, std::size_t high) {
    if (high < n) all.comparators[all.size++] = {low, high};
  });
  std::array<bool, kNetworkUpTo> needed{};
  needed[(n - 1) / 2] = needed[n / 2] = true;
  std::array<bool, kMostComparators> kept{};
  for (std::size_t c = all.size; c-- > 0;) {
    const Comparator& at = all.comparators[c];
    if (needed[at.low] || needed[at.high]) {
      kept[c] = true;
      needed[at.low] = needed[at.high] = true;
    }
  }
  Network out;
  for (std::size_t c = 0; c < all.size; ++c) {
    if (kept[c]) out.comparators[out.size++] = all.comparators[c];
  }
  return out;
}

template <std::size_t N>
inline constexpr Network kNetwork = middle_network(N);

// The smaller into `low`, the larger into `high`, lane by lane: `a < b ? a : b` is what the
// minimum and maximum instructions compute, so this compiles to one of each.
template <class V>
inline void compare_exchange(V& low, V& high) noexcept {
  const V a = low;
  const V b = high;
  low = a < b ? a : b;
  high = a < b ? b : a;
}

#if defined(__SSE2__)
// The same for two lanes, as the minimum and maximum instructions themselves: minpd(a, b) is
// a < b ? a : b and maxpd(b, a) is b > a ? b : a, which is a < b ? b : a (the compiler, given
// the two selects, computes the comparison once and blends both).
inline void compare_exchange(Pair& low, Pair& high) noexcept {
  const Pair a = low;
  const Pair b = high;
  low = _mm_min_pd(a, b);
  high = _mm_max_pd(b, a);
}
#endif

template <std::size_t N, class V, std::size_t... C>
inline void apply_network(V* v, std::index_sequence<C...> /*comparators*/) noexcept {
  (compare_exchange(v[kNetwork<N>.comparators[C].low], v[kNetwork<N>.comparators[C].high]), ...);
}

// The middles of the windows at first and first + 1 (V a Pair) or of the one at first (a
// double): each lane's j-th value is one load at first + j.
template <std::size_t N, class V>
inline std::pair<V, V> middles_of(const unsigned char* bytes, std::size_t first) noexcept {
  V v[N];
  for (std::size_t j = 0; j < N; ++j) v[j] = load_doubles<V>(bytes, first + j);
  apply_network<N>(v, std::make_index_sequence<kNetwork<N>.size>{});
  return {v[(N - 1) / 2], v[N / 2]};
}

template <std::size_t N>
void middles(const unsigned char* bytes, std::size_t first, std::size_t windows, double* lower,
             double* upper) noexcept {
  std::size_t k = 0;
  for (; k + 2 <= windows; k += 2) {
    const auto [low, high] = middles_of<N, Pair>(bytes, first + k);
    lower[k] = low[0];
    lower[k + 1] = low[1];
    upper[k] = high[0];
    upper[k + 1] = high[1];
  }
  if (k < windows) {
    const auto [low, high] = middles_of<N, double>(bytes, first + k);
    lower[k] = low;
    upper[k] = high;
  }
}

using Middles = void (*)(const unsigned char*, std::size_t, std::size_t, double*, double*) noexcept;

template <std::size_t... N>
constexpr std::array<Middles, sizeof...(N)> middles_by_length(std::index_sequence<N...>) {
  return {&middles<N + 2>...};
}

// middles<length> at [length - 2].
constexpr auto kMiddlesByLength = middles_by_length(std::make_index_sequence<kNetworkUpTo - 1>{});

}  // namespace

void network_middles(const unsigned char* bytes, std::size_t first, std::size_t length,
                     std::size_t windows, double* lower, double* upper) noexcept {
  kMiddlesByLength[length - 2](bytes, first, windows, lower, upper);
}

}  // namespace columnar
