// extract_entry.hpp: `movra_frames._native.extract` and `extract_ranges`, the features of the
// series (or of ranges) of a flat buffer, and `float64_columns`, a table they can fill.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef extract_def;
extern PyMethodDef extract_ranges_def;
extern PyMethodDef float64_columns_def;

}  // namespace frames_pybind
