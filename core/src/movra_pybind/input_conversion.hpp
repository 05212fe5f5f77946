// input_conversion.hpp: `data` to borrowed arrays, and those to the driver's series views.
#pragma once

#include <Python.h>

#include <vector>

#include "extractor/feature_maps.hpp"
#include "movra_pybind/borrowed_array.hpp"

namespace movra_pybind {

// Checks and converts `data`, a sequence of dicts from str to one-dimensional float64 arrays.
// The first wrong item, key or value raises (a TypeError gets the "argument 'data': " prefix)
// and releases everything taken so far.
BorrowedBatch convert_data(PyObject* data);

// One `SeriesMap` per item, viewing each array's own memory. Every array is first checked again
// as on acceptance (Python code may have changed it since), with the same prefixed TypeError;
// then one that cannot be read in place raises TypeError "The given array is not contiguous".
// The maps point into `batch` and must be destroyed before it.
std::vector<extractor::SeriesMap> series_maps(const BorrowedBatch& batch);

}  // namespace movra_pybind
