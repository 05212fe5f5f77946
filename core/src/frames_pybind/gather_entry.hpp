// gather_entry.hpp: `movra_frames._native.gather`, a value column put into the order of a
// grouping of the rows' numbers.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef gather_def;

}  // namespace frames_pybind
