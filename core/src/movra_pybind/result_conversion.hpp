// result_conversion.hpp: the driver's results as a list of dicts of dicts of floats.
#pragma once

// Before any system header: CPython 3.15's pyconfig.h sets POSIX and X/Open feature levels newer
// than the C library's defaults, which must be in force before the first system header.
#include <Python.h>

#include <vector>

#include "extractor/feature_maps.hpp"
#include "movra_pybind/py_ref.hpp"

namespace movra_pybind {

// One dict per item, in order; each maps series names to dicts of feature name to float. Key
// order follows the native maps' iteration order. Each item's native maps are released as soon
// as it has been converted, so `items` is left holding empty maps (on failure too, up to the
// item that failed).
PyRef to_python(std::vector<extractor::ItemFeatures>& items);

}  // namespace movra_pybind
