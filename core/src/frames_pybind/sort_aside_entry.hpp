// sort_aside_entry.hpp: `movra_frames._native.sort_aside`, the groups of a column whose sort keys
// are out of order sorted into a side buffer, for `extract(..., aside=...)`.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef sort_aside_def;

}  // namespace frames_pybind
