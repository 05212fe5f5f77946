// sequential_sum.hpp: the one way features add up a series, term by term in series order.
#pragma once

#include "features/common/series_view.hpp"
#include "features/minimal/functional/float_guard.hpp"

namespace features::minimal::functional {

// term(x_0) + term(x_1) + ... + term(x_(n-1)), added one at a time from the first element, each
// addition rounded once; -0.0 when empty; NaN when any term is NaN; all terms -0.0 give -0.0.
//
// The start value is -0.0, not +0.0, because -0.0 is the identity of addition: the sum of a
// single -0.0 stays -0.0. The order is fixed because the result is compared bit for bit: a
// pairwise, compensated or per-lane sum rounds differently (1e16 + 1.0 + -1e16 must give 0.0).
// The loop-carried addition also keeps the compiler from reassociating, since fast math is off.
template <class Term>
double sequential_sum(common::SeriesView series, Term term) noexcept {
  double acc = -0.0;
  for (const double x : series) acc += term(x);
  return acc;
}

}  // namespace features::minimal::functional
