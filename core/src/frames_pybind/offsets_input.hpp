// offsets_input.hpp: the offsets of a flat buffer's series, read and checked.
#pragma once

#include <Python.h>

#include <cstddef>

#include "columnar/huge_pages.hpp"

namespace frames_pybind {

// The positions of `offsets` (a one-dimensional NumPy array of any integer dtype), checked to
// start at 0 or more, never fall and end at most at `value_count`. TypeError or ValueError
// saying what is wrong otherwise.
columnar::HugeVector<std::size_t> read_offsets(PyObject* offsets, std::size_t value_count);

}  // namespace frames_pybind
