// length.hpp: the feature "length", the series' element count as a double.
#pragma once

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/element_count.hpp"

namespace features::minimal::oop {

// The count converted to the nearest double (exact up to 2^53); the elements are not read, so
// NaN and infinite elements count like any other and an empty series yields 0.0.
struct Length {
  common::FeatureRecords apply(common::SeriesView series) const {
    return common::single_record("length", functional::element_count(series));
  }
};

}  // namespace features::minimal::oop
