// result_conversion.hpp: the driver's results as a list of dicts of dicts of floats.
#pragma once

#include <vector>

#include "extractor/feature_maps.hpp"
#include "movra_pybind/py_ref.hpp"

namespace movra_pybind {

// One dict per item, in order; each maps series names to dicts of feature name to float. Key
// order follows the native maps' iteration order.
PyRef to_python(const std::vector<extractor::ItemFeatures>& items);

}  // namespace movra_pybind
