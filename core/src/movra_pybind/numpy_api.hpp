// numpy_api.hpp: the few NumPy C API uses of the binding layer, behind plain functions.
//
// NumPy's API table is taken on the first array check of the process, not at import, so that
// importing movra does not import NumPy. NumPy 1 and 2 both work at run time.
#pragma once

#include <Python.h>

#include <optional>

#include "features/common/series_view.hpp"

namespace movra_pybind::numpy {

// True for an ndarray (or subclass) with one dimension and a dtype equivalent to float64. The
// first call obtains NumPy's API table; failing that ends the call with an internal failure.
bool is_float64_vector(PyObject* object);

// The array's numbers in place, or nullopt when it is neither C- nor Fortran-contiguous or has
// no data pointer. Only for objects that pass `is_float64_vector` at the time of the call.
std::optional<features::common::SeriesView> contiguous_view(PyObject* array) noexcept;

}  // namespace movra_pybind::numpy
