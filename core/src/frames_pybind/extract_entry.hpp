// extract_entry.hpp: `movra_frames._native.extract`, the features of a flat buffer's series.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef extract_def;

}  // namespace frames_pybind
