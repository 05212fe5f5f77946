// sort_aside_entry.cpp: checks the column, keys and offsets, then finds and sorts the groups out
// of order detached from the interpreter; the side buffer goes to NumPy as it is, not copied.
#include "frames_pybind/sort_aside_entry.hpp"

#include <limits>
#include <optional>

#include "columnar/sort_aside.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

PyObject* sort_aside(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    int with_keys = 0;
    const SortInput in = read_sort_input(args, kwargs, "OOO|$pp:sort_aside", &with_keys);
    std::optional<columnar::SortedAside> aside = run_detached([&](auto interrupted) {
      return columnar::sort_aside(in.values.column, in.keys.column, in.offsets.view(), in.nat_last,
                                  with_keys != 0, interrupted);
    });
    if (!aside) return PyRef::borrow(Py_None);
    const std::size_t n = aside->value_count;
    PyRef side_values = numpy::adopt_float64(std::move(aside->values), n);
    PyRef side_offsets = numpy::adopt_int64(std::move(aside->offsets));
    PyRef groups = numpy::adopt_int64(std::move(aside->groups));
    if (with_keys == 0) {
      return check(Py_BuildValue("(OOO)", side_values.get(), side_offsets.get(), groups.get()));
    }
    // As many as the values: a group out of order holds two at least.
    PyRef side_keys = numpy::adopt_int64_bits(std::move(aside->keys));
    return check(Py_BuildValue("(OOOO)", side_values.get(), side_offsets.get(), groups.get(),
                               side_keys.get()));
  });
}

}  // namespace

SortInput read_sort_input(PyObject* args, PyObject* kwargs, const char* format, int* with_keys) {
  static const char* keywords[] = {"values", "keys", "offsets", "nat_last", nullptr};
  static const char* keywords_with_keys[] = {"values",   "keys",      "offsets",
                                             "nat_last", "with_keys", nullptr};
  PyObject* values_object = nullptr;
  PyObject* keys_object = nullptr;
  PyObject* offsets_object = nullptr;
  int nat_last = 0;
  const bool parsed =
      with_keys == nullptr
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                        &values_object, &keys_object, &offsets_object, &nat_last)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                        const_cast<char**>(keywords_with_keys), &values_object,
                                        &keys_object, &offsets_object, &nat_last, with_keys);
  if (!parsed) movra_pybind::throw_pending();
  SortInput in;
  in.values = read_column(values_object, Accepts::kReals, "values",
                          std::numeric_limits<std::size_t>::max());
  if (in.values.column.type != columnar::ElementType::kFloat64) {
    throw_new(PyExc_TypeError, "values must hold float64");
  }
  in.keys = read_column(keys_object, Accepts::kIntOrFloat64, "keys", in.values.size);
  in.offsets_ref = PyRef::borrow(offsets_object);
  in.offsets = read_offsets(offsets_object, in.keys.size);
  in.nat_last = nat_last != 0;
  return in;
}

PyMethodDef sort_aside_def = {
    "sort_aside",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sort_aside)),
    METH_VARARGS | METH_KEYWORDS,
    "sort_aside(values, keys, offsets, *, nat_last=False, with_keys=False)\n--\n\n"
    "None where the keys (int64 or float64) never fall within any group, missing ones last; "
    "else (side values, side offsets, groups): the float64 values of the groups out of order, "
    "ascending, each sorted by key (stably, missing keys last), one after another; with_keys "
    "adds their keys beside them (as int64 bits).",
};

}  // namespace frames_pybind
