// extremes.cpp: maxNum and minNum, and the folds for maximum, minimum and absolute maximum.
#include "features/minimal/functional/extremes.hpp"

#include <cmath>
#include <limits>

#include "features/minimal/functional/float_guard.hpp"
#include "features/minimal/functional/ieee_bits.hpp"

namespace features::minimal::functional {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The NaN cases, which max_num and min_num share. The signalling test comes first: a signalling
// NaN must not be passed over like a quiet one, so that it resets the running extreme. The NaNs
// are recognised from their bits, since no comparison tells quiet from signalling.
[[gnu::cold, gnu::noinline]] double with_nan_operand(double a, double b) noexcept {
  if (is_signalling_nan(a) || is_signalling_nan(b)) return kQuietNaN;
  if (!is_nan(a)) return a;
  if (!is_nan(b)) return b;
  return kQuietNaN;
}

template <class Step, class Transform>
double fold(common::SeriesView series, double start, Step step, Transform transform) noexcept {
  double acc = start;
  for (const double x : series) acc = step(acc, transform(x));
  return acc;
}

}  // namespace

// Equal operands are identical or zeros of opposite sign; of those, the one without its sign bit.
double max_num(double a, double b) noexcept {
  if (is_nan(a) || is_nan(b)) [[unlikely]] return with_nan_operand(a, b);
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Equal operands are identical or zeros of opposite sign; of those, the one with its sign bit.
double min_num(double a, double b) noexcept {
  if (is_nan(a) || is_nan(b)) [[unlikely]] return with_nan_operand(a, b);
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double maximum(common::SeriesView series) noexcept {
  return fold(series, -kInfinity, max_num, [](double x) { return x; });
}

double minimum(common::SeriesView series) noexcept {
  return fold(series, kInfinity, min_num, [](double x) { return x; });
}

double absolute_maximum(common::SeriesView series) noexcept {
  return fold(series, -kInfinity, max_num, ieee_abs);
}

}  // namespace features::minimal::functional
