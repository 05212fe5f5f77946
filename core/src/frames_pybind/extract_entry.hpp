// extract_entry.hpp: `movra_frames._native.extract` and `extract_ranges`, the features of the
// series (or of ranges) of a flat buffer, `float64_columns`, a table they can fill, and the
// checks and messages the window entries share.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "columnar/column_chunks.hpp"
#include "columnar/feature_selection.hpp"
#include "columnar/median_defined.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind {

// The checks every entry that computes features makes (they throw PythonError).
// A values buffer (`name` in messages): a one-dimensional contiguous float64 array in native
// byte order.
numpy::ArrayInfo checked_values(PyObject* values, const std::string& name = "values");
// A buffer of values: one array as checked_values takes it, or a non-empty list of such arrays
// one after another (the chunks of an Arrow column, read where they lie), each referenced for
// the call.
struct ValueBuffer {
  movra_pybind::PyRef arrays;  // the arrays, as one tuple (a list's items, read once)
  std::vector<columnar::Column> columns;
  std::vector<std::size_t> starts;  // columns.size() + 1 positions, from 0
  std::size_t size() const noexcept { return starts.back(); }
  columnar::ColumnChunks chunks() const noexcept { return {columns, starts}; }
};
ValueBuffer checked_buffer(PyObject* values, const std::string& name = "values");
// None: all ten in order; otherwise a sequence of distinct indices into FEATURES.
columnar::FeatureSelection checked_features(PyObject* features);
// None or a callable.
void check_describe(PyObject* describe);
// The str describe(*arguments) returns (TypeError for another type), or `default_name` where
// describe is None.
std::string described(PyObject* describe, PyObject* arguments, std::string default_name);
// The ValueError for a series of `length` values, called `name`, whose median cannot be taken.
[[noreturn]] void raise_median_problem(columnar::MedianProblem problem, const std::string& name,
                                       std::size_t length);

extern PyMethodDef extract_def;
extern PyMethodDef extract_ranges_def;
extern PyMethodDef float64_columns_def;

}  // namespace frames_pybind
