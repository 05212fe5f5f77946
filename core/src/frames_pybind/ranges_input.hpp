// ranges_input.hpp: the bounds of ranges of a flat buffer (starts and ends), read and checked.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "columnar/huge_pages.hpp"

namespace frames_pybind {

// The positions read from the two arrays, one for each of their elements.
struct RangeBounds {
  columnar::HugeBlock<std::size_t> starts;
  columnar::HugeBlock<std::size_t> ends;
  std::span<const std::size_t> start_view() const noexcept { return {starts.get(), starts.size()}; }
  std::span<const std::size_t> end_view() const noexcept { return {ends.get(), ends.size()}; }
};

// Range i is [starts[i], ends[i]): `starts` and `ends` are one-dimensional NumPy arrays of
// integers (any dtype, byte order and stride) of one length, each range within a buffer of
// `value_count` values and not ending before it starts. TypeError or ValueError naming the
// first range that is not. Every element is read once, on the worker pool for long arrays, and
// the checks are made on what was read.
RangeBounds read_ranges(PyObject* starts, PyObject* ends, std::size_t value_count);

}  // namespace frames_pybind
