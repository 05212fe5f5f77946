// ranges_input.hpp: the bounds of ranges of a flat buffer (starts and ends), read and checked.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "columnar/huge_pages.hpp"

namespace frames_pybind {

// The positions of the ranges: copies read from the two arrays, one for each of their elements,
// or the arrays' own elements where no one can write them.
struct RangeBounds {
  columnar::HugeBlock<std::size_t> starts_copy;
  columnar::HugeBlock<std::size_t> ends_copy;
  std::span<const std::size_t> starts;
  std::span<const std::size_t> ends;
  std::span<const std::size_t> start_view() const noexcept { return starts; }
  std::span<const std::size_t> end_view() const noexcept { return ends; }
};

// Range i is [starts[i], ends[i]): `starts` and `ends` are one-dimensional NumPy arrays of
// integers (any dtype, byte order and stride) of one length, each range within a buffer of
// `value_count` values and not ending before it starts. TypeError or ValueError naming the
// first range that is not. Every element is read once, on the worker pool for long arrays, and
// the checks are made on what was read; arrays of window bounds made by this module (read-only,
// over blocks that nothing else views) are read in place, not copied. The arrays must stay
// referenced while the bounds are used.
RangeBounds read_ranges(PyObject* starts, PyObject* ends, std::size_t value_count);

// The same where the ranges of the blocks [from[k], to[k]) (ascending, disjoint, within the
// count of ranges: the caller has checked) lie in a second buffer of `side_count` values.
RangeBounds read_ranges(PyObject* starts, PyObject* ends, std::size_t value_count,
                        std::span<const std::size_t> from, std::span<const std::size_t> to,
                        std::size_t side_count);

}  // namespace frames_pybind
