// sort_aside_entry.hpp: `movra_frames._native.sort_aside`, the groups of a column whose sort keys
// are out of order, or that cross its chunks, put into a side buffer, for
// `extract(..., aside=...)`; and the reading of the arguments of `sort_runs`.
#pragma once

#include <Python.h>

#include "frames_pybind/column_input.hpp"
#include "frames_pybind/offsets_input.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind {

// The arguments (values, keys, offsets, *, nat_last) of sort_runs, read and checked: float64
// values, int64 or float64 keys of their length, offsets within them. (sort_aside takes values
// and keys in chunks as well, and no keys.)
struct SortInput {
  ColumnInput values;
  ColumnInput keys;
  movra_pybind::PyRef offsets_ref;  // keeps the offsets referenced for the call
  Positions offsets;
  bool nat_last = false;
};

// `format` is the PyArg format "OOO|$p:<name>" of the calling entry, or "OOO|$pp:<name>" with
// `with_keys` (the keyword after nat_last) where that is not null.
SortInput read_sort_input(PyObject* args, PyObject* kwargs, const char* format,
                          int* with_keys = nullptr);

extern PyMethodDef sort_aside_def;

}  // namespace frames_pybind
