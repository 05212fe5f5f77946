// sliding_run.cpp: windows one value apart, computed side by side. The sums of eight windows
// advance together in the lanes of one vector, each lane adding its own window's values in
// order; the extremes of every window come from running extremes over blocks of the windows'
// length; the median from one sorted window slid along the run.
#include "columnar/sliding_run.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/minimal_features.hpp"
#include "runtime/fallible_allocation.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

// Eight windows side by side, as four pairs of doubles (one vector register each on every
// x86-64 and AArch64 target, so that the sums stay in registers). Each operation on a Pair
// rounds lane by lane exactly as the same operation on one double.
using fn::Pair;
constexpr std::size_t kPairs = 4;
constexpr std::size_t kLanes = 2 * kPairs;

// A run is computed in passes of at most this many windows, so that their values and the
// running extremes stay in cache between the sums and the median.
constexpr std::size_t kWindowsPerPass = 512;

// The doubles at positions [at, at + sizeof(V) / 8) of the buffer.
template <class V>
V load(const unsigned char* bytes, std::size_t at) noexcept {
  V v;
  std::memcpy(&v, bytes + at * sizeof(double), sizeof v);
  return v;
}

// S (sum of the values), R (of their squares) and Q (of their squared deviations from S / n),
// each added from -0.0 in the window's order, as sequential_sum adds them.
struct Moments {
  double sum, squares, deviations;
};

// Those of the kLanes windows from position `first` on: lane l holds window first + l, whose
// j-th value is at first + l + j, so one load at first + j gives every lane its j-th value.
void lane_moments(const unsigned char* bytes, std::size_t first, std::size_t length, double count,
                  Moments* out) noexcept {
  const Pair minus_zero{-0.0, -0.0};
  Pair s[kPairs], r[kPairs], q[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) s[p] = r[p] = q[p] = minus_zero;
  for (std::size_t j = 0; j < length; ++j) {
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair x = load<Pair>(bytes, first + j + 2 * p);
      s[p] += x;
      r[p] += x * x;
    }
  }
  Pair mean[kPairs];
  const Pair n{count, count};
  for (std::size_t p = 0; p < kPairs; ++p) mean[p] = s[p] / n;
  for (std::size_t j = 0; j < length; ++j) {
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair deviation = load<Pair>(bytes, first + j + 2 * p) - mean[p];
      q[p] += deviation * deviation;
    }
  }
  for (std::size_t p = 0; p < kPairs; ++p) {
    for (std::size_t k = 0; k < 2; ++k) out[2 * p + k] = {s[p][k], r[p][k], q[p][k]};
  }
}

// The same for the one window at `first`.
Moments window_moments(const unsigned char* bytes, std::size_t first, std::size_t length,
                       double count) noexcept {
  double s = -0.0;
  double r = -0.0;
  for (std::size_t j = 0; j < length; ++j) {
    const double x = load<double>(bytes, first + j);
    s += x;
    r += x * x;
  }
  const double mean = s / count;
  double q = -0.0;
  for (std::size_t j = 0; j < length; ++j) {
    const double deviation = load<double>(bytes, first + j) - mean;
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
      double high = load<double>(bytes, first + block);
      double low = high;
      double magnitude = fn::ieee_abs(high);
      for (std::size_t p = block; p < end; ++p) {
        const double x = load<double>(bytes, first + p);
        high = fn::larger(high, x);
        low = fn::smaller(low, x);
        magnitude = fn::larger(magnitude, fn::ieee_abs(x));
        columns_[kPrefixHigh][p] = high;
        columns_[kPrefixLow][p] = low;
        columns_[kPrefixMagnitude][p] = magnitude;
      }
      high = load<double>(bytes, first + end - 1);
      low = high;
      magnitude = fn::ieee_abs(high);
      for (std::size_t p = end; p-- > block;) {
        const double x = load<double>(bytes, first + p);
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
  RunningExtremes extremes;
  std::array<Moments, kLanes> sums;
  for (std::size_t pass = 0; pass < windows; pass += kWindowsPerPass) {
    const std::size_t in_pass = std::min(kWindowsPerPass, windows - pass);
    const std::size_t pass_first = first + pass;
    extremes.compute(bytes, pass_first, in_pass + length - 1, length);
    for (std::size_t k = 0; k < in_pass; k += kLanes) {
      const std::size_t lanes = std::min(kLanes, in_pass - k);
      if (lanes == kLanes) {
        lane_moments(bytes, pass_first + k, length, count, sums.data());
      } else {
        for (std::size_t l = 0; l < lanes; ++l) {
          sums[l] = window_moments(bytes, pass_first + k + l, length, count);
        }
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t s = k + l;
        const std::size_t begin = pass_first + s;
        std::array<double, fn::kMinimalFeatureCount> values;
        // As write_values gives them from the same sums.
        const Moments& m = sums[l];
        const double variance = m.deviations / count;
        values[0] = extremes.absolute_maximum(s, length);
        values[1] = m.sum / count;
        values[3] = variance;
        values[4] = std::sqrt(variance);
        values[5] = count;
        values[6] = extremes.maximum(s, length);
        values[7] = extremes.minimum(s, length);
        values[8] = std::sqrt(m.squares / count);
        values[9] = m.sum;
        if (with_median) {
          const SeriesView series(bytes + begin * sizeof(double), length);
          values[fn::kMedianPosition] =
              pass + s == 0 ? median.median_afresh(series, begin, begin + length)
                            : median.median_after_slide(series, bytes, begin, begin + length);
        }
        double* row = out + pass + s;
        for (std::size_t j = 0; j < selection.size(); ++j) {
          row[j * stride] = values[static_cast<std::size_t>(selection[j])];
        }
      }
    }
  }
}

}  // namespace columnar
