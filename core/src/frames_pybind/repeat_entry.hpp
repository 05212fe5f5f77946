// repeat_entry.hpp: `movra_frames._native.repeat`, the key of each group repeated once for each
// of its rows of a result (numpy.repeat on the worker pool).
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef repeat_def;

}  // namespace frames_pybind
