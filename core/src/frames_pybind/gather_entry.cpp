// gather_entry.cpp: checks the column, its mask and the order, then gathers detached from the
// interpreter, so that the grouping of a frame's rows found once serves each of its value columns.
#include "frames_pybind/gather_entry.hpp"

#include <limits>
#include <optional>
#include <string>

#include "columnar/gather_rows.hpp"
#include "columnar/huge_pages.hpp"
#include "frames_pybind/column_input.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::PyRef;
using movra_pybind::throw_new;

PyObject* gather(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", "rows", "missing", "value_name", nullptr};
    PyObject* values_object = nullptr;
    PyObject* rows_object = nullptr;
    PyObject* missing_object = Py_None;
    const char* value_name = "value";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$Os:gather", const_cast<char**>(keywords),
                                     &values_object, &rows_object, &missing_object, &value_name)) {
      movra_pybind::throw_pending();
    }
    const std::string column = "column '" + std::string(value_name) + "'";
    constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();
    // The values as one array, or as the list of an Arrow column's chunks, read where they lie.
    const bool chunked = PyList_Check(values_object);
    std::optional<ColumnInput> values;
    ChunkedInput value_chunks;
    columnar::GatherInput input;
    if (chunked) {
      value_chunks = read_chunks(values_object, Accepts::kReals, column, kAnyLength);
      input.value_chunks = value_chunks.columns;
      input.chunk_starts = value_chunks.starts;
      input.rows = value_chunks.rows;
    } else {
      values = read_column(values_object, Accepts::kReals, column, kAnyLength);
      input.values = values->column;
      input.rows = values->size;
    }
    input.slots = input.rows;
    // Both stay referenced for the whole call: NumPy refuses to resize them meanwhile.
    std::optional<ColumnInput> order;
    if (rows_object != Py_None) {
      order = read_column(rows_object, Accepts::kIntOrFloat64, "rows", kAnyLength);
      if (order->column.type != columnar::ElementType::kFloat64) {
        throw_new(PyExc_TypeError, "rows must hold float64 row numbers, not " +
                                       numpy::dtype_text(order->array.get()));
      }
      input.order = order->column;
      input.slots = order->size;
    }
    std::optional<ColumnInput> missing;
    if (missing_object != Py_None) {
      missing = read_column(missing_object, Accepts::kBytes, "missing", input.rows);
      input.missing = missing->column;
    }

    // A block of huge pages, which NumPy then owns: the pass writes every place once, and a
    // fresh 4 KiB page costs microseconds to fault in.
    columnar::HugeBlock<double> slots(input.slots);
    const std::optional<columnar::GatherProblem> problem = run_detached(
        [&](auto interrupted) { return columnar::gather_rows(input, slots.get(), interrupted); });
    if (problem && problem->kind == columnar::GatherProblem::Kind::kRowOutOfRange) {
      throw_new(PyExc_ValueError, "rows[" + std::to_string(problem->at) +
                                      "] is not the number of a row of the column");
    }
    if (problem && chunked) {
      const auto [holder, place] = value_chunks.locate(problem->at);
      raise_inexact_value(*holder, place, column);
    }
    if (problem) raise_inexact_value(*values, problem->at, column);
    return numpy::adopt_float64(std::move(slots), input.slots);
  });
}

}  // namespace

PyMethodDef gather_def = {
    "gather",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gather)),
    METH_VARARGS | METH_KEYWORDS,
    "gather(values, rows, *, missing=None, value_name='value')\n--\n\n"
    "values[rows[i]] for every i as float64 (NaN where missing), rows being the float64 row "
    "numbers of group_codes without values; with rows None, every row in place. values may be "
    "a list of arrays, the chunks of one column one after another, read where they lie.",
};

}  // namespace frames_pybind
