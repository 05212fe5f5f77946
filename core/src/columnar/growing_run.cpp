// growing_run.cpp: windows from one first value, each one value longer than the last. Every sum
// that runs in the window's order from its first value (S, R) and every extreme is carried from
// one window to the next: the next window's fold adds its new last value to the same partial
// result, so it is the same value as a fold over the window alone. The squared deviations Q are
// taken from each window's own mean and cannot be carried: they are added for eight windows side
// by side, in the lanes of one vector, each lane in its window's order. The median comes from
// one sorted window that takes in one value a window.
#include "columnar/growing_run.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/ieee_bits.hpp"
#include "features/minimal/functional/minimal_features.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

using fn::Pair;
constexpr std::size_t kPairs = 4;
constexpr std::size_t kLanes = 2 * kPairs;

double load(const unsigned char* bytes, std::size_t at) noexcept {
  double value;
  std::memcpy(&value, bytes + at * sizeof(double), sizeof value);
  return value;
}

// What each window of a block gets from the folds carried along the run.
struct Carried {
  double sum, squares, maximum, minimum, absolute_maximum;
};

// Q of the `lanes` windows [first, first + lengths[l]) (lengths rising by one from lengths[0]),
// each from its own mean: the values every window holds are added in the lanes of the vector,
// each broadcast to all of them; the few values only the longer windows hold, lane by lane.
// Each lane adds from -0.0 in the window's order, as sequential_sum does.
std::array<double, kLanes> lane_deviations(const unsigned char* bytes, std::size_t first,
                                           std::size_t shortest, std::size_t lanes,
                                           const std::array<double, kLanes>& means) noexcept {
  Pair mean[kPairs], q[kPairs];
  for (std::size_t p = 0; p < kPairs; ++p) {
    mean[p] = Pair{means[2 * p], means[2 * p + 1]};
    q[p] = Pair{-0.0, -0.0};
  }
  for (std::size_t j = 0; j < shortest; ++j) {
    const double x = load(bytes, first + j);
    const Pair both{x, x};
    for (std::size_t p = 0; p < kPairs; ++p) {
      const Pair deviation = both - mean[p];
      q[p] += deviation * deviation;
    }
  }
  std::array<double, kLanes> out;
  for (std::size_t l = 0; l < kLanes; ++l) out[l] = q[l / 2][l % 2];
  for (std::size_t l = 1; l < lanes; ++l) {
    for (std::size_t j = shortest; j < shortest + l; ++j) {
      const double deviation = load(bytes, first + j) - means[l];
      out[l] += deviation * deviation;
    }
  }
  return out;
}

}  // namespace

void growing_run_features(const unsigned char* bytes, std::size_t first, std::size_t length,
                          std::size_t windows, const FeatureSelection& selection, double* out,
                          std::size_t stride, SlidingWindow& median) {
  const bool with_median = selection.has(Feature::kMedian);
  // The folds over the first window less its last value; each window then adds its last.
  Carried fold{-0.0, -0.0, load(bytes, first), load(bytes, first),
               fn::ieee_abs(load(bytes, first))};
  for (std::size_t j = 0; j + 1 < length; ++j) {
    const double x = load(bytes, first + j);
    fold.sum += x;
    fold.squares += x * x;
    fold.maximum = fn::larger(fold.maximum, x);
    fold.minimum = fn::smaller(fold.minimum, x);
    fold.absolute_maximum = fn::larger(fold.absolute_maximum, fn::ieee_abs(x));
  }
  std::array<Carried, kLanes> carried;
  std::array<double, kLanes> means;
  for (std::size_t k = 0; k < windows; k += kLanes) {
    const std::size_t lanes = std::min(kLanes, windows - k);
    const std::size_t shortest = length + k;
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lanes past the run's end repeat its last window, so that every lane stays in the run.
      if (l < lanes) {
        const double x = load(bytes, first + shortest + l - 1);
        fold.sum += x;
        fold.squares += x * x;
        fold.maximum = fn::larger(fold.maximum, x);
        fold.minimum = fn::smaller(fold.minimum, x);
        fold.absolute_maximum = fn::larger(fold.absolute_maximum, fn::ieee_abs(x));
      }
      carried[l] = fold;
      means[l] = fold.sum / static_cast<double>(shortest + std::min(l, lanes - 1));
    }
    const std::array<double, kLanes> deviations =
        lane_deviations(bytes, first, shortest, lanes, means);
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t n = shortest + l;
      const double count = static_cast<double>(n);
      const Carried& c = carried[l];
      std::array<double, fn::kMinimalFeatureCount> values;
      // As write_values gives them from the same sums.
      const double variance = deviations[l] / count;
      values[0] = c.absolute_maximum;
      values[1] = means[l];
      values[3] = variance;
      values[4] = std::sqrt(variance);
      values[5] = count;
      values[6] = c.maximum;
      values[7] = c.minimum;
      values[8] = std::sqrt(c.squares / count);
      values[9] = c.sum;
      if (with_median) {
        const SeriesView series(bytes + first * sizeof(double), n);
        values[fn::kMedianPosition] =
            k + l == 0 ? median.median_afresh(series, first, first + n)
                       : median.median_after_slide(series, bytes, first, first + n);
      }
      double* row = out + k + l;
      for (std::size_t j = 0; j < selection.size(); ++j) {
        row[j * stride] = values[static_cast<std::size_t>(selection[j])];
      }
    }
  }
}

}  // namespace columnar
