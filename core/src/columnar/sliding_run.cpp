// sliding_run.cpp: windows one value apart, computed side by side. The sums of eight windows
// advance together in the lanes of one vector, each lane adding its own window's values in
// order; the extremes of every window come from running extremes over blocks of the windows'
// length; the median of short windows from a sorting network over each window, of longer ones
// from one sorted window slid along the run.
#include "columnar/sliding_run.hpp"

#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columnar/network_median.hpp"
#include "columnar/run_row.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/minimal_features.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

// A run is computed in passes of at most this many windows, so that their values and the
// running extremes stay in cache between the sums and the median.
constexpr std::size_t kWindowsPerPass = 512;

// S (sum of the values), R (of their squares) and Q (of their squared deviations from S / n),
// each added from -0.0 in the window's order, as sequential_sum adds them.
struct Moments {
  double sum, squares, deviations;
};

// The square root of each lane, rounded as std::sqrt rounds it (IEEE square roots are exact to
// the last bit, packed or not).
inline Pair sqrt_lanes(Pair x) noexcept {
#if defined(__SSE2__)
  return _mm_sqrt_pd(x);
#else
  return Pair{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// Those of the kLanes windows from position `first` on, and their quotients by `count` (two
// windows a division or square root): lane l holds window first + l, whose j-th value is at
// first + l + j, so one load at first + j gives every lane its j-th value.
void lane_moments(const unsigned char* bytes, std::size_t first, std::size_t length, double count,
                  Moments* out, WindowQuotients* quotients) noexcept {
  const Pair minus_zero{-0.0, -0.0};
  Pair s[kPairs], r[kPairs], q[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) s[p] = r[p] = q[p] = minus_zero;
  for (std::size_t j = 0; j < length; ++j) {
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair x = load_doubles<Pair>(bytes, first + j + 2 * p);
      s[p] += x;
      r[p] += x * x;
    }
  }
  Pair mean[kPairs];
  const Pair n{count, count};
  for (std::size_t p = 0; p < kPairs; ++p) mean[p] = s[p] / n;
  for (std::size_t j = 0; j < length; ++j) {
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair deviation = load_doubles<Pair>(bytes, first + j + 2 * p) - mean[p];
      q[p] += deviation * deviation;
    }
  }
  for (std::size_t p = 0; p < kPairs; ++p) {
    const Pair variance = q[p] / n;
    const Pair deviation = sqrt_lanes(variance);
    const Pair root_mean_square = sqrt_lanes(r[p] / n);
    for (std::size_t k = 0; k < 2; ++k) {
      out[2 * p + k] = {s[p][k], r[p][k], q[p][k]};
      quotients[2 * p + k] = {mean[p][k], variance[k], deviation[k], root_mean_square[k]};
    }
  }
}

// The same for the one window at `first`.
Moments window_moments(const unsigned char* bytes, std::size_t first, std::size_t length,
                       double count) noexcept {
  double s = -0.0;
  double r = -0.0;
  for (std::size_t j = 0; j < length; ++j) {
    const double x = load_double(bytes, first + j);
    s += x;
    r += x * x;
  }
  const double mean = s / count;
  double q = -0.0;
  for (std::size_t j = 0; j < length; ++j) {
    const double deviation = load_double(bytes, first + j) - mean;
    q += deviation * deviation;
  }
  return {s, r, q};
}

// The maximum, minimum and absolute maximum of every window of a pass, from running extremes
// over blocks of `length` positions: prefix[p] folds its block up to p, suffix[p] from p to
// its block's end, and a window [s, s + length) spans the end of one block and the start of
// the next, so its extreme is that of suffix[s] and prefix[s + length - 1]. Without NaN,
// `larger` and `smaller` fold to the same value in any order and grouping (a total order with
// -0.0 below +0.0), so this is the value of the folds in the window's order.
class RunningExtremes {
 public:
  void compute(const unsigned char* bytes, std::size_t first, std::size_t span,
               std::size_t length) {
    for (auto& column : columns_) {
      if (column.size() < span) column.resize(span);
    }
    for (std::size_t block = 0; block < span; block += length) {
      const std::size_t end = std::min(span, block + length);
      double high = load_double(bytes, first + block);
      double low = high;
      double magnitude = fn::ieee_abs(high);
      for (std::size_t p = block; p < end; ++p) {
        const double x = load_double(bytes, first + p);
        high = fn::larger(high, x);
        low = fn::smaller(low, x);
        magnitude = fn::larger(magnitude, fn::ieee_abs(x));
        columns_[kPrefixHigh][p] = high;
        columns_[kPrefixLow][p] = low;
        columns_[kPrefixMagnitude][p] = magnitude;
      }
      high = load_double(bytes, first + end - 1);
      low = high;
      magnitude = fn::ieee_abs(high);
      for (std::size_t p = end; p-- > block;) {
        const double x = load_double(bytes, first + p);
        high = fn::larger(x, high);
        low = fn::smaller(x, low);
        magnitude = fn::larger(fn::ieee_abs(x), magnitude);
        columns_[kSuffixHigh][p] = high;
        columns_[kSuffixLow][p] = low;
        columns_[kSuffixMagnitude][p] = magnitude;
      }
    }
  }

  // Of the window starting at position s of the pass.
  double maximum(std::size_t s, std::size_t length) const noexcept {
    return fn::larger(columns_[kSuffixHigh][s], columns_[kPrefixHigh][s + length - 1]);
  }
  double minimum(std::size_t s, std::size_t length) const noexcept {
    return fn::smaller(columns_[kSuffixLow][s], columns_[kPrefixLow][s + length - 1]);
  }
  double absolute_maximum(std::size_t s, std::size_t length) const noexcept {
    return fn::larger(columns_[kSuffixMagnitude][s], columns_[kPrefixMagnitude][s + length - 1]);
  }

 private:
  enum Column {
    kPrefixHigh,
    kPrefixLow,
    kPrefixMagnitude,
    kSuffixHigh,
    kSuffixLow,
    kSuffixMagnitude,
    kColumns
  };
  std::array<runtime::FallibleVector<double>, kColumns> columns_;
};

}  // namespace

void sliding_run_features(const unsigned char* bytes, std::size_t first, std::size_t length,
                          std::size_t windows, const FeatureSelection& selection, double* out,
                          std::size_t stride, SlidingWindow& median) {
  const double count = static_cast<double>(length);
  const bool with_median = selection.has(Feature::kMedian);
  // Short windows' medians from a network over each (cheaper than a slide, whose moves the
  // branch predictor cannot foresee); the sorted window is then not kept.
  const bool by_network = with_median && length <= kNetworkUpTo;
  RunningExtremes extremes;
  std::array<Moments, kLanes> sums;
  std::array<WindowQuotients, kLanes> quotients;
  std::array<double, kWindowsPerPass> lower, upper;  // the network's middle values
  for (std::size_t pass = 0; pass < windows; pass += kWindowsPerPass) {
    const std::size_t in_pass = std::min(kWindowsPerPass, windows - pass);
    const std::size_t pass_first = first + pass;
    extremes.compute(bytes, pass_first, in_pass + length - 1, length);
    if (by_network) network_middles(bytes, pass_first, length, in_pass, lower.data(), upper.data());
    for (std::size_t k = 0; k < in_pass; k += kLanes) {
      const std::size_t lanes = std::min(kLanes, in_pass - k);
      if (lanes == kLanes) {
        lane_moments(bytes, pass_first + k, length, count, sums.data(), quotients.data());
      } else {
        for (std::size_t l = 0; l < lanes; ++l) {
          sums[l] = window_moments(bytes, pass_first + k + l, length, count);
          quotients[l] = quotients_of(sums[l].sum, sums[l].squares, sums[l].deviations, count);
        }
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t s = k + l;
        const std::size_t begin = pass_first + s;
        const Moments& m = sums[l];
        const WindowSums window{m.sum,
                                m.squares,
                                m.deviations,
                                extremes.maximum(s, length),
                                extremes.minimum(s, length),
                                extremes.absolute_maximum(s, length)};
        double window_median = 0.0;
        if (with_median) {
          const SeriesView series(bytes + begin * sizeof(double), length);
          window_median = by_network ? fn::median_from_middle(series, lower[s], upper[s])
                          : pass + s == 0
                              ? median.median_afresh(series, begin, begin + length)
                              : median.median_after_slide(series, bytes, begin, begin + length);
        }
        write_run_row(window, quotients[l], count, window_median, selection, out + pass + s,
                      stride);
      }
    }
  }
  if (by_network) median.forget();
}

}  // namespace columnar
