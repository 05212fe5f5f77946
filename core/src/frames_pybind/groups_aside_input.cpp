// groups_aside_input.cpp: the three arrays of a side buffer of groups, each read once, then
// checked group by group on what was read.
#include "frames_pybind/groups_aside_input.hpp"

#include <limits>
#include <string>

#include "movra_pybind/python_error.hpp"

namespace frames_pybind {

using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Turns a Python argument into the groups held apart from their grouped buffer, with None giving
// nullopt. The tuple's shape is checked first, then its three items are read in order, and a last
// loop compares each group with group_offsets. The buffer's size, known from the first read, goes
// into reading the side offsets. group_offsets must hold at least one offset, since the count of
// groups is its size less one.
std::optional<GroupsAsideInput> read_groups_aside(PyObject* aside,
                                                  std::span<const std::size_t> group_offsets,
                                                  Accepts accepts, const char* what) {
  if (aside == Py_None) return std::nullopt;
  if (!PyTuple_Check(aside) || PyTuple_GET_SIZE(aside) != 3) {
    throw_new(PyExc_TypeError, std::string(what) +
                                   " must be None or a tuple (buffer, offsets, groups), not " +
                                   Py_TYPE(aside)->tp_name);
  }
  GroupsAsideInput in;
  in.tuple = PyRef::borrow(aside);
  in.buffer = read_column(PyTuple_GET_ITEM(aside, 0), accepts, std::string(what) + "'s buffer",
                          std::numeric_limits<std::size_t>::max());
  in.offsets = read_offsets(PyTuple_GET_ITEM(aside, 1), in.buffer.size);
  const std::size_t count = group_offsets.size() - 1;
  in.groups = read_offsets(PyTuple_GET_ITEM(aside, 2), count);
  const std::span<const std::size_t> groups = in.groups.view();
  const std::span<const std::size_t> offsets = in.offsets.view();
  // Must come before the loop, which reads offsets[k + 1] even for the last group.
  if (offsets.size() != groups.size() + 1) {
    throw_new(PyExc_ValueError, std::string(what) + " holds " + std::to_string(groups.size()) +
                                    " groups but " + std::to_string(offsets.size()) +
                                    " offsets; it needs one offset more than groups");
  }
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::size_t g = groups[k];
    // Only equality with the group before is tested, so a fall is left to read_offsets to refuse.
    // Keeping g below count also keeps group_offsets[g + 1] in range just below.
    if (g >= count || (k > 0 && g == groups[k - 1])) {
      throw_new(PyExc_ValueError, std::string(what) +
                                      "'s groups must rise and stay below the count of groups (" +
                                      std::to_string(count) + "), but groups[" + std::to_string(k) +
                                      "] is " + std::to_string(g));
    }
    // With group_offsets 0, 3, 5, 9, groups 0, 2 and side offsets 0, 3, 7, the lengths 3 and 4
    // match 3 - 0 and 9 - 5.
    if (offsets[k + 1] - offsets[k] != group_offsets[g + 1] - group_offsets[g]) {
      throw_new(PyExc_ValueError, std::string(what) + " holds " +
                                      std::to_string(offsets[k + 1] - offsets[k]) +
                                      " rows of group " + std::to_string(g) + ", which has " +
                                      std::to_string(group_offsets[g + 1] - group_offsets[g]));
    }
  }
  return in;
}

}  // namespace frames_pybind
