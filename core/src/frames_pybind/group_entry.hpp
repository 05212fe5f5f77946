// group_entry.hpp: `movra_frames._native.group_codes` and `dense_codes`, the grouping of rows.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef group_codes_def;
extern PyMethodDef dense_codes_def;
extern PyMethodDef id_runs_def;

}  // namespace frames_pybind
