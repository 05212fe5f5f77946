// extract_entry.cpp: checks every argument, then computes detached from the interpreter; the
// series are given by offsets (extract) or as ranges that may overlap (extract_ranges).
#include "frames_pybind/extract_entry.hpp"

#include <span>
#include <string>

#include "columnar/extract_columns.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "frames_pybind/offsets_input.hpp"
#include "frames_pybind/ranges_input.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"

namespace frames_pybind {

using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// The values buffer: a one-dimensional contiguous float64 array in native byte order.
numpy::ArrayInfo checked_values(PyObject* values) {
  if (!numpy::is_array(values)) {
    throw_new(PyExc_TypeError, "values must be a NumPy array of float64, not " +
                                   std::string(Py_TYPE(values)->tp_name));
  }
  const numpy::ArrayInfo info = numpy::info(values);
  if (info.kind != numpy::Kind::kFloat || info.item_size != 8 || !info.native_order) {
    throw_new(PyExc_TypeError, "values must hold float64, not " + numpy::dtype_text(values) +
                                   " (convert with values.astype(numpy.float64))");
  }
  if (info.ndim != 1) {
    throw_new(PyExc_TypeError, "values must be one-dimensional, not " +
                                   std::to_string(info.ndim) + "-dimensional");
  }
  if (!info.contiguous) {
    throw_new(PyExc_TypeError,
              "values must be contiguous, not a strided view (numpy.ascontiguousarray copies it)");
  }
  return info;
}

// None: all ten in order; otherwise a sequence of distinct indices into FEATURES.
columnar::FeatureSelection checked_features(PyObject* features) {
  if (features == Py_None) return columnar::FeatureSelection::all();
  PyRef items = PyRef::steal(PySequence_Fast(features, "features must be a sequence of ints"));
  if (!items) movra_pybind::throw_pending();
  columnar::FeatureSelection selection;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyLong_Check(item) || PyBool_Check(item)) {
      throw_new(PyExc_TypeError, "features must be a sequence of ints, not of " +
                                     std::string(Py_TYPE(item)->tp_name));
    }
    const long index = PyLong_AsLong(item);
    if (index == -1 && PyErr_Occurred()) PyErr_Clear();
    if (index < 0 || index >= static_cast<long>(columnar::kFeatureCount)) {
      throw_new(PyExc_ValueError, "features holds " + movra_pybind::utf8_text(item).value_or("?") +
                                      ", which is not an index into FEATURES (0 to 9)");
    }
    if (!selection.add(static_cast<columnar::Feature>(index))) {
      throw_new(PyExc_ValueError, "features holds " + std::to_string(index) + " twice");
    }
  }
  return selection;
}

std::string described(PyObject* describe, PyObject* arguments, std::string default_name) {
  if (describe == Py_None) return default_name;
  PyRef described = check(PyObject_CallObject(describe, arguments));
  if (!PyUnicode_Check(described.get())) {
    throw_new(PyExc_TypeError,
              "describe must return a str, not " + std::string(Py_TYPE(described.get())->tp_name));
  }
  return movra_pybind::utf8_text(described.get()).value_or(default_name);
}

void raise_median_problem(columnar::MedianProblem problem, const std::string& name,
                          std::size_t length) {
  if (problem == columnar::MedianProblem::kEmpty) {
    throw_new(PyExc_ValueError, "cannot take the median of " + name + ": it is empty");
  }
  throw_new(PyExc_ValueError, "cannot take the median of " + name + ": it holds a NaN among its " +
                                  std::to_string(length) +
                                  " values (skipna=True leaves missing values out)");
}

void check_describe(PyObject* describe) {
  if (describe != Py_None && !PyCallable_Check(describe)) {
    throw_new(PyExc_TypeError,
              "describe must be callable, not " + std::string(Py_TYPE(describe)->tp_name));
  }
}

namespace {

// Where the series that failed lies in the buffer, and what the default message calls it.
struct FailedSeries {
  std::size_t begin;
  std::size_t end;
  std::string default_name;
};

FailedSeries in_offsets(std::size_t series, std::span<const std::size_t> offsets) {
  return {offsets[series], offsets[series + 1],
          "series " + std::to_string(series) + " (values[" + std::to_string(offsets[series]) +
              ":" + std::to_string(offsets[series + 1]) + "])"};
}

// The ValueError for the first series whose median could not be taken: describe(index) names
// it, where given.
[[noreturn]] void raise_median_failure(const columnar::MedianFailure& failure,
                                       const FailedSeries& where, PyObject* describe) {
  PyRef index = check(Py_BuildValue("(n)", static_cast<Py_ssize_t>(failure.series)));
  raise_median_problem(failure.problem, described(describe, index.get(), where.default_name),
                       where.end - where.begin);
}

PyObject* extract(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", "offsets", "features", "skipna", "describe",
                                     nullptr};
    PyObject* values = nullptr;
    PyObject* offsets = nullptr;
    PyObject* features = Py_None;
    int skipna = 0;
    PyObject* describe = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OpO:extract",
                                     const_cast<char**>(keywords), &values, &offsets, &features,
                                     &skipna, &describe)) {
      movra_pybind::throw_pending();
    }
    // Both arrays stay referenced for the whole call: NumPy refuses to resize them meanwhile.
    const PyRef values_ref = PyRef::borrow(values);
    const PyRef offsets_ref = PyRef::borrow(offsets);
    const numpy::ArrayInfo buffer = checked_values(values);
    const Positions read = read_offsets(offsets, buffer.size);
    const std::span<const std::size_t> positions = read.view();
    const columnar::FeatureSelection selection = checked_features(features);
    check_describe(describe);

    PyRef result = numpy::new_float64_columns(positions.size() - 1, selection.size());
    auto* out = static_cast<double*>(numpy::data_of(result.get()));
    const std::optional<columnar::MedianFailure> failure = run_detached([&](auto interrupted) {
      return columnar::extract_columns(buffer.data, positions, selection, skipna != 0, out,
                                       interrupted);
    });
    if (failure) raise_median_failure(*failure, in_offsets(failure->series, positions), describe);
    return result;
  });
}

PyObject* extract_ranges(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", "starts",   "ends",    "features",
                                     "skipna", "describe", nullptr};
    PyObject* values = nullptr;
    PyObject* starts = nullptr;
    PyObject* ends = nullptr;
    PyObject* features = Py_None;
    int skipna = 0;
    PyObject* describe = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OpO:extract_ranges",
                                     const_cast<char**>(keywords), &values, &starts, &ends,
                                     &features, &skipna, &describe)) {
      movra_pybind::throw_pending();
    }
    // The values stay referenced for the whole call: NumPy refuses to resize them meanwhile. The
    // bounds are read once, into copies of our own, or in place where no one can write them (the
    // call's arguments keep them referenced).
    const PyRef values_ref = PyRef::borrow(values);
    const numpy::ArrayInfo buffer = checked_values(values);
    const RangeBounds bounds = read_ranges(starts, ends, buffer.size);
    const columnar::FeatureSelection selection = checked_features(features);
    check_describe(describe);

    const std::size_t count = bounds.starts.size();
    PyRef result = numpy::new_float64_columns(count, selection.size());
    auto* out = static_cast<double*>(numpy::data_of(result.get()));
    const std::optional<columnar::MedianFailure> failure = run_detached([&](auto interrupted) {
      return columnar::extract_ranges(buffer.data, bounds.start_view(), bounds.end_view(),
                                      selection, skipna != 0, out, interrupted);
    });
    if (failure) {
      const std::size_t i = failure->series;
      const std::size_t begin = bounds.starts[i];
      const std::size_t end = bounds.ends[i];
      raise_median_failure(*failure,
                           {begin, end,
                            "range " + std::to_string(i) + " (values[" + std::to_string(begin) +
                                ":" + std::to_string(end) + "])"},
                           describe);
    }
    return result;
  });
}

}  // namespace

PyMethodDef extract_ranges_def = {
    "extract_ranges",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&extract_ranges)),
    METH_VARARGS | METH_KEYWORDS,
    "extract_ranges(values, starts, ends, *, features=None, skipna=False, describe=None)\n--\n\n"
    "The features of values[starts[i]:ends[i]] for every i, one row each; the ranges may "
    "overlap.",
};

PyMethodDef extract_def = {
    "extract",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&extract)),
    METH_VARARGS | METH_KEYWORDS,
    "extract(values, offsets, *, features=None, skipna=False, describe=None)\n--\n\n"
    "The features of values[offsets[i]:offsets[i + 1]] for every i, one row each.",
};

}  // namespace frames_pybind
