// missing_entry.hpp: `movra_frames._native.any_missing`, whether a grouped buffer or its keys
// hold a missing value, looked for on the worker pool.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef any_missing_def;

}  // namespace frames_pybind
