// offsets_input.hpp: the offsets of a flat buffer's series, read and checked.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "columnar/huge_pages.hpp"

namespace frames_pybind {

// The positions read from an offsets array, one for each of its elements (a long array's in
// huge pages, which the features' driver then reads without 4 KiB faults).
struct Positions {
  columnar::HugeBlock<std::size_t> at;
  std::span<const std::size_t> view() const noexcept { return {at.get(), at.size()}; }
};

// The positions of `offsets` (a one-dimensional NumPy array of any integer dtype), checked to
// start at 0 or more, never fall and end at most at `value_count`. TypeError or ValueError
// saying what is wrong otherwise. A long array is read and checked on the worker pool.
Positions read_offsets(PyObject* offsets, std::size_t value_count);

}  // namespace frames_pybind
