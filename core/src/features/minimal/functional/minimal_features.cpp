// minimal_features.cpp: the minimal set's values from two passes over the series and the median.
//
// The members computed alone traverse a series seven times: the sum S three times (SumValues,
// Mean, and the mean inside Variance and StandardDeviation), the squared deviations Q twice, the
// squares R once, and each extreme once. Each sum is one strictly sequential chain of additions,
// bound by the latency of an addition. Here the first pass runs the chains of S and R side by
// side (independent chains interleave) together with the three extremes, and the second pass
// computes Q once from the mean, inside the median's own scan of the series; every value then
// comes out of the same operations, in the same order, as in its member.
#include "features/minimal/functional/minimal_features.hpp"

#include <cmath>
#include <limits>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/sequential_sum.hpp"

namespace features::minimal::functional {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// What the first pass gathers.
struct FirstPass {
  double sum = -0.0;                     // S: sum_values, and the mean of mean and variance
  double squares = -0.0;                 // R: root_mean_square
  double maximum = -kInfinity;           // maximum
  double minimum = kInfinity;            // minimum
  double absolute_maximum = -kInfinity;  // absolute_maximum
};

// S and R are added element by element in series order from -0.0, exactly as sequential_sum
// does. The extremes go as `maximum`, `minimum` and `absolute_maximum` fold (extremes.cpp): in
// independent vector lanes over blocks that hold no NaN, whose extreme does not depend on the
// order of the fold, and element by element with max_num and min_num from the first block that
// holds a NaN on, where the order matters. The sums take no part in that switch: they run in
// order throughout.
//
// The extremes keep one pair of lanes each: the chain of additions of S is what bounds a block,
// and more lanes would not fit the vector registers beside the block, the sums and the masks.
FirstPass first_pass(common::SeriesView series) noexcept {
  constexpr std::size_t kPairs = 4;
  constexpr std::size_t kBlock = 2 * kPairs;
  const std::size_t n = series.size();
  FirstPass pass;
  std::size_t i = 0;
  if (n >= kBlock) {
    Pair maxima{-kInfinity, -kInfinity};
    Pair minima{kInfinity, kInfinity};
    Pair magnitudes{-kInfinity, -kInfinity};
    for (; i + kBlock <= n; i += kBlock) {
      Pair block[kPairs];
      PairBits nan_lanes{};
      for (std::size_t j = 0; j < kPairs; ++j) {
        block[j] = load_pair(series, i + 2 * j);
        nan_lanes |= std::bit_cast<PairBits>(block[j] != block[j]);
      }
      if (any_lane(nan_lanes)) break;
      for (std::size_t j = 0; j < kPairs; ++j) {
        for (std::size_t k = 0; k < 2; ++k) {
          pass.sum += block[j][k];
          pass.squares += block[j][k] * block[j][k];
        }
        maxima = larger(maxima, block[j]);
        minima = smaller(minima, block[j]);
        magnitudes = larger(magnitudes, pair_abs(block[j]));
      }
    }
    pass.maximum = larger(larger(pass.maximum, maxima[0]), maxima[1]);
    pass.minimum = smaller(smaller(pass.minimum, minima[0]), minima[1]);
    pass.absolute_maximum = larger(larger(pass.absolute_maximum, magnitudes[0]), magnitudes[1]);
  }
  for (; i < n; ++i) {
    const double x = series[i];
    pass.sum += x;
    pass.squares += x * x;
    pass.maximum = max_num(pass.maximum, x);
    pass.minimum = min_num(pass.minimum, x);
    pass.absolute_maximum = max_num(pass.absolute_maximum, ieee_abs(x));
  }
  return pass;
}

// The nine values other than the median from the first pass and Q, the second pass's sum (not
// used for an empty series).
void write_values(const FirstPass& pass, double q, common::SeriesView series,
                  std::span<double, kMinimalFeatureCount> out) noexcept {
  const double count = element_count(series);
  // The mean as Mean computes it, and as Variance and StandardDeviation compute it again.
  const double mean = pass.sum / count;
  // Variance gives the quiet NaN for an empty series, without arithmetic.
  const double variance = series.empty() ? kQuietNaN : q / count;
  out[0] = pass.absolute_maximum;
  out[1] = mean;
  out[3] = variance;
  out[4] = std::sqrt(variance);
  out[5] = count;
  out[6] = pass.maximum;
  out[7] = pass.minimum;
  out[8] = std::sqrt(pass.squares / count);
  out[9] = pass.sum;
}

}  // namespace

void minimal_features(common::SeriesView series, std::span<double, kMinimalFeatureCount> out) {
  const FirstPass pass = first_pass(series);
  // The second pass is the median's own scan of the series, which adds up Q as it goes: the
  // deviations' chain of additions waits on latency, the scan on throughput, so together they
  // take about the time of one. A series on which the median fails writes nothing.
  const double mean = pass.sum / element_count(series);
  const MedianAndDeviations second = median_and_squared_deviations(series, mean);
  write_values(pass, second.squared_deviations, series, out);
  out[kMedianPosition] = second.median;
}

void minimal_features_but_median(common::SeriesView series,
                                 std::span<double, kMinimalFeatureCount> out) noexcept {
  const FirstPass pass = first_pass(series);
  const double mean = pass.sum / element_count(series);
  const double q = sequential_sum(series, [mean](double x) {
    const double deviation = x - mean;
    return deviation * deviation;
  });
  write_values(pass, q, series, out);
}

}  // namespace features::minimal::functional
