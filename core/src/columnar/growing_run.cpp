// growing_run.cpp: windows from one first value, each one value longer than the last. Every sum
// that runs in the window's order from its first value (S, R) and every extreme is carried from
// one window to the next: the next window's fold adds its new last value to the same partial
// result, so it is the same value as a fold over the window alone. The squared deviations Q are
// taken from each window's own mean and cannot be carried: they are added for eight windows side
// by side, in the lanes of one vector, each lane in its window's order. The median comes from
// one sorted window that takes in one value a window.
#include "columnar/growing_run.hpp"

#include <algorithm>
#include <array>

#include "columnar/run_row.hpp"
#include "features/minimal/functional/double_pairs.hpp"
#include "features/minimal/functional/extremes.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace columnar {
namespace {

namespace fn = features::minimal::functional;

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
    const double x = load_double(bytes, first + j);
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
      const double deviation = load_double(bytes, first + j) - means[l];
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
  // The folds over the first window less its last value (Q is not carried); each window then
  // adds its last.
  const double x0 = load_double(bytes, first);
  WindowSums fold{-0.0, -0.0, -0.0, x0, x0, fn::ieee_abs(x0)};
  const auto take = [&fold](double x) {
    fold.sum += x;
    fold.squares += x * x;
    fold.maximum = fn::larger(fold.maximum, x);
    fold.minimum = fn::smaller(fold.minimum, x);
    fold.absolute_maximum = fn::larger(fold.absolute_maximum, fn::ieee_abs(x));
  };
  for (std::size_t j = 0; j + 1 < length; ++j) take(load_double(bytes, first + j));
  std::array<WindowSums, kLanes> carried;
  std::array<double, kLanes> means;
  for (std::size_t k = 0; k < windows; k += kLanes) {
    const std::size_t lanes = std::min(kLanes, windows - k);
    const std::size_t shortest = length + k;
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lanes past the run's end repeat its last window, so that every lane stays in the run.
      if (l < lanes) take(load_double(bytes, first + shortest + l - 1));
      carried[l] = fold;
      means[l] = fold.sum / static_cast<double>(shortest + std::min(l, lanes - 1));
    }
    const std::array<double, kLanes> deviations =
        lane_deviations(bytes, first, shortest, lanes, means);
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t n = shortest + l;
      double middle = 0;
      if (with_median) {
        const SeriesView series(bytes + first * sizeof(double), n);
        // The first window slides from the one before the run where it can (a run often
        // follows another over the same values), else is sorted afresh.
        middle = k + l > 0 || median.slides_to(first, first + n)
                     ? median.median_after_slide(series, bytes, first, first + n)
                     : median.median_afresh(series, first, first + n);
      }
      const WindowSums& c = carried[l];
      write_run_row({c.sum, c.squares, deviations[l], c.maximum, c.minimum, c.absolute_maximum},
                    static_cast<double>(n), middle, selection, out + k + l, stride);
    }
  }
}

}  // namespace columnar
