// arrow_capsules.hpp: Arrow data taken from a Python object through the PyCapsule protocol.
#pragma once

#include <Python.h>

#include "columnar/arrow_batches.hpp"

namespace frames_pybind {

// The batches of `source.__arrow_c_stream__()` (read to its end), or else the one array of
// `source.__arrow_c_array__()`. The capsules' structures are moved out, so each is released
// once, by the returned Batches. Throws PythonError (TypeError for an object of neither method
// or a capsule of another name, ValueError for a stream consumed already) or ArrowError.
columnar::arrow::Batches import_arrow(PyObject* source);

}  // namespace frames_pybind
