// groups_aside_input.hpp: the side buffer of groups out of order (sort_aside's values or keys, its
// offsets and groups), read and checked against the grouped buffer's offsets.
#pragma once

#include <Python.h>

#include <optional>
#include <span>

#include "columnar/windows.hpp"
#include "frames_pybind/column_input.hpp"
#include "frames_pybind/offsets_input.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind {

// The groups of a grouped buffer that lie in a side buffer: (buffer, side offsets, groups).
struct GroupsAsideInput {
  movra_pybind::PyRef tuple;  // keeps the arrays referenced (NumPy refuses to resize them)
  ColumnInput buffer;
  Positions offsets;
  Positions groups;
  columnar::GroupsAside view() const noexcept { return {groups.view(), offsets.view()}; }
};

// None, or a tuple (buffer, side offsets, groups): `buffer` one-dimensional of what `accepts`
// takes (`what` names it), the side offsets within it, one more than the groups, which rise
// strictly and stay below the count of groups of `group_offsets`, each group's side span as
// long as its own. TypeError or ValueError saying which is wrong otherwise. Every array is read
// once (offsets and groups into copies of their own), and the checks are made on what was read.
std::optional<GroupsAsideInput> read_groups_aside(PyObject* aside,
                                                  std::span<const std::size_t> group_offsets,
                                                  Accepts accepts, const char* what);

}  // namespace frames_pybind
