// run_row.hpp: what the runs of windows computed side by side share: the layout of their lanes,
// doubles read from the buffer at any alignment, and a window's row of features (or those of a
// block of eight) from its sums and extremes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "columnar/feature_selection.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/minimal_features.hpp"

namespace columnar {

// Eight windows side by side, as four pairs of doubles (one vector register each on every
// x86-64 and AArch64 target, so that the sums stay in registers). Each operation on a Pair
// rounds lane by lane exactly as the same operation on one double.
using features::minimal::functional::Pair;
inline constexpr std::size_t kPairs = 4;
inline constexpr std::size_t kLanes = 2 * kPairs;

// The doubles at positions [at, at + sizeof(V) / 8) of the buffer at `bytes` (V a double or a
// Pair).
template <class V>
V load_doubles(const unsigned char* bytes, std::size_t at) noexcept {
  V value;
  std::memcpy(&value, bytes + at * sizeof(double), sizeof value);
  return value;
}

// The double at position `at` of the buffer at `bytes`.
inline double load_double(const unsigned char* bytes, std::size_t at) noexcept {
  return load_doubles<double>(bytes, at);
}

// A window's sums, each added from -0.0 in the window's order (S of the values, R of their
// squares, Q of their squared deviations from S / n), and its extremes.
struct WindowSums {
  double sum, squares, deviations, maximum, minimum, absolute_maximum;
};

// A window's sums divided by its count: the mean, the variance (of Q), its square root, and the
// root mean square (of R), each as write_values gives it from the same sums.
struct WindowQuotients {
  double mean, variance, standard_deviation, root_mean_square;
};

inline WindowQuotients quotients_of(double sum, double squares, double deviations,
                                    double count) noexcept {
  const double variance = deviations / count;
  return {sum / count, variance, std::sqrt(variance), std::sqrt(squares / count)};
}

// The ten features given in the order of the minimal feature set (feature f at index f), so
// that the writers below index them by a selection's features.
template <class T>
std::array<T, features::minimal::functional::kMinimalFeatureCount> in_feature_order(
    T absolute_maximum, T mean, T median, T variance, T standard_deviation, T length, T maximum,
    T minimum, T root_mean_square, T sum) noexcept {
  static_assert(features::minimal::functional::kMedianPosition == 2);
  return {absolute_maximum, mean,    median,  variance,         standard_deviation,
          length,           maximum, minimum, root_mean_square, sum};
}

// Writes feature selection[j] of a window of `count` values to row[j * stride], from its sums,
// their quotients and `median` (read only when selected).
inline void write_run_row(const WindowSums& sums, const WindowQuotients& quotients, double count,
                          double median, const FeatureSelection& selection, double* row,
                          std::size_t stride) noexcept {
  namespace fn = features::minimal::functional;
  const std::array<double, fn::kMinimalFeatureCount> values =
      in_feature_order(sums.absolute_maximum, quotients.mean, median, quotients.variance,
                       quotients.standard_deviation, count, sums.maximum, sums.minimum,
                       quotients.root_mean_square, sums.sum);
  if (selection.all_in_order()) {  // the common call: ten stores of values held in registers
    for (std::size_t j = 0; j < fn::kMinimalFeatureCount; ++j) row[j * stride] = values[j];
    return;
  }
  for (std::size_t j = 0; j < selection.size(); ++j) {
    row[j * stride] = values[static_cast<std::size_t>(selection[j])];
  }
}

// The same, the quotients computed here.
inline void write_run_row(const WindowSums& sums, double count, double median,
                          const FeatureSelection& selection, double* row,
                          std::size_t stride) noexcept {
  write_run_row(sums, quotients_of(sums.sum, sums.squares, sums.deviations, count), count, median,
                selection, row, stride);
}

// The windows of a block of eight side by side (lane l the block's l-th), each as write_run_row
// takes one: its sums and extremes, its count, its mean (its sum / count, which the runs compute
// for Q anyway) and its median.
struct LaneRows {
  std::array<double, kLanes> sum, squares, deviations, maximum, minimum, absolute_maximum, count,
      mean, median;
};

// Lanes 2p and 2p + 1 of `lanes` as a Pair, and a Pair stored there.
inline Pair pair_of(const std::array<double, kLanes>& lanes, std::size_t p) noexcept {
  Pair pair;
  std::memcpy(&pair, lanes.data() + 2 * p, sizeof pair);
  return pair;
}
inline void set_pair(std::array<double, kLanes>& lanes, std::size_t p, Pair pair) noexcept {
  std::memcpy(lanes.data() + 2 * p, &pair, sizeof pair);
}

// Writes the rows of the first `lanes` windows of `rows` (feature selection[j] of lane l to
// out[j * stride + l]), each value as write_run_row gives it from the same sums: the divisions a
// pair of lanes at a time, and each feature's values of the block stored together.
inline void write_run_rows(const LaneRows& rows, std::size_t lanes,
                           const FeatureSelection& selection, double* out,
                           std::size_t stride) noexcept {
  namespace fn = features::minimal::functional;
  std::array<double, kLanes> variance, deviation, mean_square, root_mean_square;
  for (std::size_t p = 0; p < (lanes + 1) / 2; ++p) {
    const Pair count = pair_of(rows.count, p);
    set_pair(variance, p, pair_of(rows.deviations, p) / count);
    set_pair(mean_square, p, pair_of(rows.squares, p) / count);
  }
  for (std::size_t l = 0; l < lanes; ++l) {
    deviation[l] = std::sqrt(variance[l]);
    root_mean_square[l] = std::sqrt(mean_square[l]);
  }
  const std::array<const double*, fn::kMinimalFeatureCount> values =
      in_feature_order<const double*>(rows.absolute_maximum.data(), rows.mean.data(),
                                      rows.median.data(), variance.data(), deviation.data(),
                                      rows.count.data(), rows.maximum.data(), rows.minimum.data(),
                                      root_mean_square.data(), rows.sum.data());
  for (std::size_t j = 0; j < selection.size(); ++j) {
    const double* const from = values[static_cast<std::size_t>(selection[j])];
    double* const to = out + j * stride;
    if (lanes == kLanes) {
      std::memcpy(to, from, kLanes * sizeof(double));
    } else {
      for (std::size_t l = 0; l < lanes; ++l) to[l] = from[l];
    }
  }
}

}  // namespace columnar
