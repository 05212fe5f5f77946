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

// One `SeriesMap` per item, viewing each array's own memory. Raises TypeError "The given array is
// not contiguous" for an array that cannot be read in place. The maps point into `batch` and
// must be destroyed before it.
std::vector<extractor::SeriesMap> series_maps(const BorrowedBatch& batch);

}  // namespace movra_pybind
