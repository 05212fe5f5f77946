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

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/element_count.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/median.hpp"
#include "features/minimal/functional/sequential_sum.hpp"
#include "features/minimal/functional/sorting_network.hpp"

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

// -------------------------------------------------------------------------------------------
// Short series. Around a few values the passes above spend their time in what surrounds the
// arithmetic: loops whose trip counts the branch predictor cannot learn, calls, and the
// median's quickselect, whose rounds end on the data. Here the length is a constant of one of
// the instances below, so every loop unrolls, the values are read once into registers, and the
// median comes out of a sorting network, with no branch that the data can make unpredictable
// (a middle value that is a zero takes a branch of its own). Each value is computed by the same
// operations in the same order as above.

// Series of 2 to this many values take the short path.
constexpr std::size_t kShortUpTo = 16;

template <std::size_t N>
void short_minimal_features(common::SeriesView series,
                            std::span<double, kMinimalFeatureCount> out) {
  double x[N];
  series.copy_to(x, 0, N);
  bool unordered = false;
  for (const double v : x) unordered |= v != v;
  if (unordered) fail_unordered();  // before anything is written, as the median fails

  FirstPass pass;
  for (const double v : x) {
    pass.sum += v;
    pass.squares += v * v;
  }
  // Without a NaN, max_num and min_num are `larger` and `smaller`, whose folds give the same in
  // any order and grouping, and with an element taken twice: so they run on pairs of elements
  // (the last one twice for an odd length), from the first pair rather than from -infinity
  // (+infinity), and the two lanes meet at the end. On pairs the compiler emits no branch, where
  // on single doubles it may branch on the data.
  Pair maxima{x[0], x[1]};
  Pair minima = maxima;
  Pair magnitudes = pair_abs(maxima);
  for (std::size_t i = 2; i < N; i += 2) {
    const Pair p{x[i], x[i + 1 < N ? i + 1 : i]};
    maxima = larger(maxima, p);
    minima = smaller(minima, p);
    magnitudes = larger(magnitudes, pair_abs(p));
  }
  const auto swap_lanes = [](Pair p) { return Pair{p[1], p[0]}; };
  pass.maximum = larger(maxima, swap_lanes(maxima))[0];
  pass.minimum = smaller(minima, swap_lanes(minima))[0];
  pass.absolute_maximum = larger(magnitudes, swap_lanes(magnitudes))[0];
  const double mean = pass.sum / element_count(series);
  double q = -0.0;
  for (const double v : x) {
    const double deviation = v - mean;
    q += deviation * deviation;
  }
  write_values(pass, q, series, out);

  // The network sorts the values, padded to a power of two with +infinity, which sorts after
  // them (or equals an infinity among them, the same value); only the middle places are read.
  constexpr std::size_t kPlaces = std::bit_ceil(N);
  double sorted[kPlaces];
  for (std::size_t i = 0; i < kPlaces; ++i) sorted[i] = i < N ? x[i] : kInfinity;
  network_sort(sorted);
  constexpr std::size_t kUpper = N / 2;
  constexpr std::size_t kLower = N % 2 == 1 ? kUpper : kUpper - 1;
  out[kMedianPosition] = median_from_middle(series, sorted[kLower], sorted[kUpper]);
}

using ShortInstance = void (*)(common::SeriesView, std::span<double, kMinimalFeatureCount>);

template <std::size_t... I>
constexpr std::array<ShortInstance, sizeof...(I)> short_instances(std::index_sequence<I...>) {
  return {&short_minimal_features<I + 2>...};
}

// The instance for each length, at index length - 2.
constexpr auto kShortInstances = short_instances(std::make_index_sequence<kShortUpTo - 1>{});

}  // namespace

void minimal_features(common::SeriesView series, std::span<double, kMinimalFeatureCount> out) {
  if (series.size() >= 2 && series.size() <= kShortUpTo) {
    kShortInstances[series.size() - 2](series, out);
    return;
  }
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
