// monotone_run.cpp: windows whose starts and ends never fall, computed eight side by side. Each
// of the eight lanes of four vectors adds its own window's values in order from its first (the
// lanes read at their own positions); a lane whose window has ended adds -0.0, which leaves any
// sum as it is, so every lane's sum is its window's sequential sum. The extremes fold in the same
// loop: a lane whose window has ended folds its last value again, which changes no extreme. The
// median comes from one sorted window slid from window to window.
#include "columnar/monotone_run.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "columnar/run_row.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

using fn::PairBits;

// `term` where the lane's mask is set, else -0.0 (the sign bit alone).
Pair or_minus_zero(Pair term, PairBits mask) noexcept {
  const PairBits sign{std::bit_cast<std::uint64_t>(-0.0), std::bit_cast<std::uint64_t>(-0.0)};
  return std::bit_cast<Pair>((std::bit_cast<PairBits>(term) & mask) | (sign & ~mask));
}

// What each window of a block gets: its sums (S, R, Q as sequential_sum adds them) and extremes.
struct Lanes {
  std::array<double, kLanes> sum, squares, deviations, maximum, minimum, absolute_maximum;
};

// Those of windows [first[l], first[l] + length[l]) for the lanes l of one block (lanes past the
// run's end repeat its last window).
Lanes lane_features(const unsigned char* bytes, const std::array<std::size_t, kLanes>& first,
                    const std::array<std::size_t, kLanes>& length) noexcept {
  std::size_t longest = 0;
  for (const std::size_t n : length) longest = std::max(longest, n);
  Pair s[kPairs], r[kPairs], high[kPairs], low[kPairs], magnitude[kPairs], n[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    s[p] = r[p] = Pair{-0.0, -0.0};
    n[p] = Pair{static_cast<double>(length[2 * p]), static_cast<double>(length[2 * p + 1])};
    high[p] = low[p] = Pair{load_double(bytes, first[2 * p]), load_double(bytes, first[2 * p + 1])};
    magnitude[p] = Pair{fn::ieee_abs(high[p][0]), fn::ieee_abs(high[p][1])};
  }
  // The j-th value of each lane's window, its last one for a lane whose window has ended.
  const auto values_at = [&](std::size_t j, std::size_t p) {
    const std::size_t a = std::min(j, length[2 * p] - 1);
    const std::size_t b = std::min(j, length[2 * p + 1] - 1);
    return Pair{load_double(bytes, first[2 * p] + a), load_double(bytes, first[2 * p + 1] + b)};
  };
  for (std::size_t j = 0; j < longest; ++j) {
    const double at = static_cast<double>(j);
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair x = values_at(j, p);
      const auto inside = std::bit_cast<PairBits>(Pair{at, at} < n[p]);
      s[p] += or_minus_zero(x, inside);
      r[p] += or_minus_zero(x * x, inside);
      high[p] = fn::larger(high[p], x);
      low[p] = fn::smaller(low[p], x);
      magnitude[p] = fn::larger(magnitude[p], fn::pair_abs(x));
    }
  }
  Pair mean[kPairs], q[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    mean[p] = s[p] / n[p];
    q[p] = Pair{-0.0, -0.0};
  }
  for (std::size_t j = 0; j < longest; ++j) {
    const double at = static_cast<double>(j);
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair deviation = values_at(j, p) - mean[p];
      q[p] += or_minus_zero(deviation * deviation, std::bit_cast<PairBits>(Pair{at, at} < n[p]));
    }
  }
  Lanes out;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t p = l / 2;
    const std::size_t k = l % 2;
    out.sum[l] = s[p][k];
    out.squares[l] = r[p][k];
    out.deviations[l] = q[p][k];
    out.maximum[l] = high[p][k];
    out.minimum[l] = low[p][k];
    out.absolute_maximum[l] = magnitude[p][k];
  }
  return out;
}

}  // namespace

void monotone_run_features(const unsigned char* bytes, const std::size_t* starts,
                           const std::size_t* ends, std::size_t windows,
                           const FeatureSelection& selection, double* out, std::size_t stride,
                           SlidingWindow& median) {
  const bool with_median = selection.has(Feature::kMedian);
  std::array<std::size_t, kLanes> first, length;
  for (std::size_t k = 0; k < windows; k += kLanes) {
    const std::size_t lanes = std::min(kLanes, windows - k);
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t w = k + std::min(l, lanes - 1);
      first[l] = starts[w];
      length[l] = ends[w] - starts[w];
    }
    const Lanes sums = lane_features(bytes, first, length);
    for (std::size_t l = 0; l < lanes; ++l) {
      double middle = 0;
      if (with_median) {
        const std::size_t begin = first[l];
        const std::size_t end = begin + length[l];
        const SeriesView series(bytes + begin * sizeof(double), length[l]);
        // The first window too slides from the one before the run where it can.
        middle = median.slides_to(begin, end) ? median.median_after_slide(series, bytes, begin, end)
                                              : median.median_afresh(series, begin, end);
      }
      const WindowSums window{sums.sum[l],     sums.squares[l], sums.deviations[l],
                              sums.maximum[l], sums.minimum[l], sums.absolute_maximum[l]};
      write_run_row(window, static_cast<double>(length[l]), middle, selection, out + k + l, stride);
    }
  }
}

}  // namespace columnar
