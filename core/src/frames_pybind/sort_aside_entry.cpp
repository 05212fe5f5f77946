// sort_aside_entry.cpp: checks the column (one array or its chunks), keys and offsets, then finds
// and sorts (or copies) the groups set aside detached from the interpreter; the side buffer goes
// to NumPy as it is, not copied.
#include "frames_pybind/sort_aside_entry.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "columnar/sort_aside.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/extract_entry.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Gathers the groups that extraction cannot read straight from a column into a side buffer, and
// reads the arguments shared with sort_runs. sort_aside brings the values and the optional keys
// into chunk form, reads the offsets against the total length, and calls columnar::sort_aside
// detached; an empty result becomes None, and otherwise its buffers are moved into NumPy arrays.
// read_sort_input is the simpler reader, for one array of values and one of keys, and hands back a
// SortInput holding the offsets array referenced.
PyObject* sort_aside(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", "keys", "offsets", "nat_last", "with_keys",
                                     nullptr};
    PyObject* values_object = nullptr;
    PyObject* keys_object = nullptr;
    PyObject* offsets_object = nullptr;
    int nat_last = 0;
    int with_keys = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$pp:sort_aside",
                                     const_cast<char**>(keywords), &values_object, &keys_object,
                                     &offsets_object, &nat_last, &with_keys)) {
      movra_pybind::throw_pending();
    }
    if (with_keys != 0 && keys_object == Py_None) {
      // Checked before any array is read, since the result would otherwise have no keys to return.
      throw_new(PyExc_TypeError, "with_keys needs keys to sort by");
    }
    const ValueBuffer values = checked_buffer(values_object);
    // The keys: None, one array, or the chunks of a column as a list (chunks of their own).
    ChunkedInput keys;
    if (PyList_Check(keys_object)) {
      keys = read_chunks(keys_object, Accepts::kIntOrFloat64, "keys", values.size());
    } else if (keys_object != Py_None) {
      // One array is treated as a column of a single chunk, so the code below has one form to
      // handle. starts holds one entry more than there are chunks: {0, size} says that chunk 0
      // covers [0, size).
      keys.chunks.push_back(
          read_column(keys_object, Accepts::kIntOrFloat64, "keys", values.size()));
      keys.columns.push_back(keys.chunks.back().column);
      keys.starts = {0, values.size()};
    }
    // The empty test comes first because front() needs an element. It also turns an empty list of
    // keys into a TypeError, while None stays the way to ask for no sorting.
    if (keys_object != Py_None &&
        (keys.columns.empty() ||
         std::any_of(keys.columns.begin(), keys.columns.end(), [&](const columnar::Column& c) {
           return c.type != keys.columns.front().type;
         }))) {
      throw_new(PyExc_TypeError, "keys' chunks must be all int64 or all float64, one at least");
    }
    const PyRef offsets_ref = PyRef::borrow(offsets_object);
    // Offsets are held to the total length over all the chunks, so a group may run from one chunk
    // into the next.
    const Positions offsets = read_offsets(offsets_object, values.size());
    const std::optional<columnar::ColumnChunks> key_column =
        keys_object != Py_None ? std::optional(columnar::ColumnChunks{keys.columns, keys.starts})
                               : std::nullopt;
    std::optional<columnar::SortedAside> aside = run_detached([&](auto interrupted) {
      return columnar::sort_aside(values.chunks(), key_column, offsets.view(), nat_last != 0,
                                  with_keys != 0, interrupted);
    });
    // No group had to be set aside, so the caller gets None and can go on reading the column
    // itself.
    if (!aside) return PyRef::borrow(Py_None);
    // Taken before the buffers are moved out, and handed to adopt_float64 along with the block.
    const std::size_t n = aside->value_count;
    PyRef side_values = numpy::adopt_float64(std::move(aside->values), n);
    PyRef side_offsets = numpy::adopt_int64(std::move(aside->offsets));
    PyRef groups = numpy::adopt_int64(std::move(aside->groups));
    if (with_keys == 0) {
      // "O" adds a reference of the tuple's own to each array, so the PyRefs can drop theirs on
      // return.
      return check(Py_BuildValue("(OOO)", side_values.get(), side_offsets.get(), groups.get()));
    }
    // As many as the values: a group out of order holds two at least.
    PyRef side_keys = numpy::adopt_int64_bits(std::move(aside->keys));
    return check(Py_BuildValue("(OOOO)", side_values.get(), side_offsets.get(), groups.get(),
                               side_keys.get()));
  });
}

}  // namespace

// Parses and checks in an order that matters: the length of values fixes the length asked of keys,
// and that in turn bounds the offsets. A failed parse has already set a Python error, which
// throw_pending carries on.
SortInput read_sort_input(PyObject* args, PyObject* kwargs, const char* format, int* with_keys) {
  static const char* keywords[] = {"values", "keys", "offsets", "nat_last", nullptr};
  static const char* keywords_with_keys[] = {"values",   "keys",      "offsets",
                                             "nat_last", "with_keys", nullptr};
  PyObject* values_object = nullptr;
  PyObject* keys_object = nullptr;
  PyObject* offsets_object = nullptr;
  int nat_last = 0;
  // The format must match the branch: with with_keys it has a second "p" and the longer keyword
  // list, and one more pointer is passed to receive it. A mismatch would make the parser refuse
  // the call or write through the wrong argument.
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
  // kReals lets in more types than float64, so the type is narrowed here.
  if (in.values.column.type != columnar::ElementType::kFloat64) {
    throw_new(PyExc_TypeError, "values must hold float64");
  }
  in.keys = read_column(keys_object, Accepts::kIntOrFloat64, "keys", in.values.size);
  // Stored in the result, so that the array stays referenced after this function returns.
  in.offsets_ref = PyRef::borrow(offsets_object);
  in.offsets = read_offsets(offsets_object, in.keys.size);
  in.nat_last = nat_last != 0;
  return in;
}

// Python takes the text before "--" as the signature shown by help and inspect, so it has to be
// kept in step with the keywords array in sort_aside.
PyMethodDef sort_aside_def = {
    "sort_aside",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sort_aside)),
    METH_VARARGS | METH_KEYWORDS,
    "sort_aside(values, keys, offsets, *, nat_last=False, with_keys=False)\n--\n\n"
    "None where the keys (int64 or float64, one array or a list of chunks; None: no sort) never "
    "fall within any group, missing ones last, and no group crosses the end of a chunk of values "
    "(a float64 array, or a list of them one after another); else (side values, side offsets, "
    "groups): the float64 values of those groups, ascending, each sorted by key (stably, "
    "missing keys last) where there are keys, one after another, for extract's aside; with_keys "
    "adds their keys beside them (as int64 bits).",
};

}  // namespace frames_pybind
