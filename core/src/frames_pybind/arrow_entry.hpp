// arrow_entry.hpp: `read_arrow`, the columns of an Arrow object as NumPy arrays and masks.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef read_arrow_def;

}  // namespace frames_pybind
