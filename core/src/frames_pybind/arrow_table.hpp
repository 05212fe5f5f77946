// arrow_table.hpp: `arrow_table`, columns made from NumPy arrays handed out as an object of the
// Arrow PyCapsule protocol (`__arrow_c_stream__`, `__arrow_c_schema__`).
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef arrow_table_def;

// Makes the type of the objects `arrow_table` returns and adds it to `module`. Throws
// PythonError.
void add_arrow_table_type(PyObject* module);

}  // namespace frames_pybind
