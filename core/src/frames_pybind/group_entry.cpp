// group_entry.cpp: checks the columns, then groups detached from the interpreter (Ctrl-C ends
// the grouping as it ends an extraction).
#include "frames_pybind/group_entry.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columnar/dense_codes.hpp"
#include "columnar/group_rows.hpp"
#include "columnar/runs.hpp"
#include "frames_pybind/column_input.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Groups rows by their codes or ids for Python and returns the result as NumPy arrays. Arguments
// are wrapped as columns that keep their arrays referenced, views of these go to a detached pass,
// and the buffers it fills are moved into arrays without a copy. Grouping by codes first tries the
// case where the data can stay in its order, and falls back to the general pass. Input that a pass
// cannot serve comes back as an empty result or a problem record, which becomes None or an
// exception only after the pass has ended.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// (values, offsets, first rows or None where they were not asked for); the offsets and first
// rows are handed to NumPy as they are, not copied.
// With `keys`, the sorted keys in buffer order (int64 bits) come fourth.
PyRef grouped_tuple(PyObject* values, columnar::HugeVector<std::int64_t>&& offsets,
                    std::optional<columnar::HugeVector<std::int64_t>>&& firsts,
                    columnar::HugeBlock<std::uint64_t>* keys = nullptr) {
  // The PyRefs own the new arrays, and `O` in the format adds a reference for the tuple, so they
  // can let go at return.
  PyRef offset_array = numpy::adopt_int64(std::move(offsets));
  PyRef first_array = firsts ? numpy::adopt_int64(std::move(*firsts)) : PyRef::borrow(Py_None);
  if (keys == nullptr) {
    return check(Py_BuildValue("(OOO)", values, offset_array.get(), first_array.get()));
  }
  PyRef key_array = numpy::adopt_int64_bits(std::move(*keys));
  return check(Py_BuildValue("(OOOO)", values, offset_array.get(), first_array.get(),
                             key_array.get()));
}

PyObject* group_codes(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"codes",      "groups",    "values",      "order_by",
                                     "missing",    "skipna",    "value_name",  "nat_last",
                                     "first_rows", "keep_keys", "join_chunks", nullptr};
    PyObject* codes_object = nullptr;
    Py_ssize_t groups = 0;
    PyObject* values_object = nullptr;
    PyObject* order_object = Py_None;
    PyObject* missing_object = Py_None;
    int skipna = 0;
    const char* value_name = "value";
    int nat_last = 0;
    int first_rows = 1;
    int keep_keys = 0;
    int join_chunks = 1;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OnO|$OOpspppp:group_codes", const_cast<char**>(keywords), &codes_object,
            &groups, &values_object, &order_object, &missing_object, &skipna, &value_name,
            &nat_last, &first_rows, &keep_keys, &join_chunks)) {
      movra_pybind::throw_pending();
    }
    // The sign is tested before the cast, which would turn -1 into a huge number. The largest
    // count accepted is 4294967295.
    if (groups < 0 || static_cast<std::uint64_t>(groups) >= (std::uint64_t{1} << 32))
      throw_new(PyExc_ValueError, "groups must be 0 or more and below 2**32");
    const std::string column = "column '" + std::string(value_name) + "'";
    // Read first and with no length demanded, because the length of the codes is the row count
    // that the values, the sort column and the mask are then read against.
    const ColumnInput codes = read_column(codes_object, Accepts::kIntegers, "codes", kAnyLength);
    const std::size_t rows = codes.size;
    // No values: the rows' own numbers are grouped, to gather value columns by later. Else the
    // values as one array, or as the list of an Arrow column's chunks.
    const bool row_numbers = values_object == Py_None;
    const bool chunked = !row_numbers && PyList_Check(values_object);
    std::optional<ColumnInput> values;
    ChunkedInput value_chunks;
    if (chunked) {
      value_chunks = read_chunks(values_object, Accepts::kReals, column, rows);
    } else if (!row_numbers) {
      values = read_column(values_object, Accepts::kReals, column, rows);
    }
    std::optional<ColumnInput> order;
    if (order_object != Py_None)
      order = read_column(order_object, Accepts::kIntOrFloat64, "the sort column", rows);
    std::optional<ColumnInput> missing;
    if (missing_object != Py_None)
      missing = read_column(missing_object, Accepts::kBytes, "missing", rows);

    // Holds views of the columns read above, not references, so those locals have to outlive the
    // detached run.
    columnar::RowGroupingInput input;
    input.rows = rows;
    input.codes = codes.column;
    input.groups = static_cast<std::size_t>(groups);
    if (row_numbers && missing) throw_new(PyExc_ValueError, "missing needs values");
    // `values` is engaged only when one array was passed, so it may be dereferenced in the last
    // case alone. A list leaves an empty Column here and comes in through `value_chunks` below.
    input.values = row_numbers ? codes.column : chunked ? columnar::Column{} : values->column;
    input.row_numbers = row_numbers;
    input.value_chunks = value_chunks.columns;
    input.chunk_starts = value_chunks.starts;
    if (missing) input.missing = missing->column;
    if (order) input.order = columnar::OrderKey{order->column, nat_last != 0};
    input.skip_missing = skipna != 0;
    input.first_rows = first_rows != 0;
    if (keep_keys && !order) throw_new(PyExc_ValueError, "keep_keys needs order_by");
    input.keep_keys = keep_keys != 0;

    // Only such a column can be returned as it is or copied as raw bytes: an int64 column needs
    // converting, and a view of every second double has a stride of 16.
    const auto plain = [](const columnar::Column& c) {
      return c.type == columnar::ElementType::kFloat64 &&
             c.stride == static_cast<std::ptrdiff_t>(sizeof(double));
    };
    // Each condition rules out a reason to rewrite the values: a sort column may reorder rows
    // within a group, a mask marks values as missing, and a column that is not plain needs
    // converting. Whether the codes fall is found out later, in the detached run.
    const bool in_place =
        !order &&
        (row_numbers ||
         (!missing &&
          (chunked ? std::all_of(value_chunks.columns.begin(), value_chunks.columns.end(), plain)
                   : plain(values->column))));
    // Codes that never fall over a contiguous float64 column with nothing marked missing: the
    // groups are runs of the column itself, which is returned as it is (for row numbers, None:
    // every row stays where it is); over chunks, the runs are the chunks one after another in
    // one new buffer, or without `join_chunks` the list of the chunks read, as they lie.
    columnar::GroupingOutcome outcome;
    // Filled when in_place holds and the codes never fall, as in 0, 0, 1. Codes 0, 1, 0 leave it
    // empty, and group_rows does the work instead.
    std::optional<columnar::GroupRuns> runs;
    PyRef joined;
    // Creating an array needs the interpreter, so it happens before the run, although the codes
    // may yet turn out to fall; the array is then dropped unused.
    if (chunked && in_place && join_chunks) joined = numpy::new_float64(rows);
    run_detached([&](auto interrupted) {
      if (in_place) runs = columnar::group_runs(codes.column, rows, input.groups, interrupted);
      if (runs && joined) {
        auto* out = static_cast<unsigned char*>(numpy::data_of(joined.get()));
        for (const ColumnInput& chunk : value_chunks.chunks) {
          // Chunks of 3 and 2 values go to bytes 0 and 24 of the new array. An empty chunk is
          // skipped because memcpy must not be given a null pointer even for zero bytes.
          if (chunk.size != 0) std::memcpy(out, chunk.column.data, chunk.size * sizeof(double));
          out += chunk.size * sizeof(double);
        }
      }
      if (!runs) outcome = columnar::group_rows(input, interrupted);
    });
    if (runs) {
      if (chunked && !joined) {
        joined = check(PyList_New(static_cast<Py_ssize_t>(value_chunks.chunks.size())));
        for (std::size_t k = 0; k < value_chunks.chunks.size(); ++k) {
          // PyList_SET_ITEM takes over the reference it is given, so borrow first adds one for the
          // list and release passes it on.
          PyList_SET_ITEM(joined.get(), static_cast<Py_ssize_t>(k),
                          PyRef::borrow(value_chunks.chunks[k].array.get()).release());
        }
      }
      std::optional<columnar::HugeVector<std::int64_t>> firsts;
      if (first_rows) firsts = std::move(runs->firsts);
      // A bare pointer, kept valid by `joined` or `values` until grouped_tuple has taken a
      // reference for the tuple.
      PyObject* grouped_values =
          row_numbers ? Py_None : chunked ? joined.get() : values->array.get();
      // No keys are passed: keep_keys needs order_by, and a sort column rules out in_place, so
      // this path never owes a fourth item.
      return grouped_tuple(grouped_values, std::move(runs->offsets),
                           std::move(firsts));
    }
    if (outcome.problem) {
      const std::size_t row = outcome.problem->row;
      if (outcome.problem->kind == columnar::GroupingProblem::Kind::kCodeOutOfRange)
        throw_new(PyExc_ValueError, "codes[" + std::to_string(row) + "] is not below groups");
      if (outcome.problem->kind == columnar::GroupingProblem::Kind::kCodesChanged) {
        throw_new(PyExc_RuntimeError,
                  "codes changed while they were grouped: another thread wrote to them during "
                  "the call (group them again once no other thread writes to them)");
      }
      if (chunked) {
        // The row counts over all chunks, while the message needs one array and a place in it:
        // with chunks of 3 and 2 values, row 4 is place 1 of the second chunk.
        const auto [holder, place] = value_chunks.locate(row);
        raise_inexact_value(*holder, place, column);
      }
      raise_inexact_value(*values, row, column);
    }
    // Reached only when no problem was reported. The parts are moved out of it one by one, so
    // nothing may read them from `grouping` afterwards.
    columnar::RowGrouping& grouping = *outcome.grouping;
    // The length is the grouping's own count and not `rows`, since skipna may leave rows out.
    PyRef grouped = numpy::adopt_float64(std::move(grouping.values), grouping.value_count);
    std::optional<columnar::HugeVector<std::int64_t>> firsts;
    if (first_rows) firsts = std::move(grouping.firsts);
    return grouped_tuple(grouped.get(), std::move(grouping.offsets), std::move(firsts),
                         input.keep_keys ? &grouping.keys : nullptr);
  });
}

// The ids of dense_codes and id_runs: an int64 or uint32 array (uint32: the physical numbers of
// a categorical), or a list of integer arrays (the chunks of an Arrow column, read where they
// lie), one after another.
struct IdsInput {
  // Engaged for a single array and empty for a list, whose ids are then in `chunks`; dense_codes
  // and id_runs choose their branch by this field alone.
  std::optional<ColumnInput> whole;
  ChunkedInput chunks;
};

IdsInput read_ids(PyObject* ids_object) {
  IdsInput ids;
  if (PyList_Check(ids_object)) {
    ids.chunks = read_chunks(ids_object, Accepts::kIntegers, "ids", kAnyLength);
    return ids;
  }
  ids.whole = read_column(ids_object, Accepts::kIntegers, "ids", kAnyLength);
  const columnar::ElementType type = ids.whole->column.type;
  // The narrower rule applies to a lone array only; the chunks of a list have already returned
  // above with whatever kIntegers accepts.
  if (type != columnar::ElementType::kInt64 && type != columnar::ElementType::kUInt32) {
    throw_new(PyExc_TypeError,
              "ids must hold int64 or uint32, not " + numpy::dtype_text(ids.whole->array.get()));
  }
  return ids;
}

PyObject* dense_codes(PyObject* /*module*/, PyObject* ids_object) {
  return entry_boundary([&] {
    const IdsInput ids = read_ids(ids_object);
    const std::size_t rows = ids.whole ? ids.whole->size : ids.chunks.rows;
    columnar::HugeBlock<std::uint32_t> codes(rows);
    columnar::HugeVector<std::int64_t> uniques;
    // Ids 7, 3, 7 give codes 1, 0, 1, two groups and the distinct ids 3, 7. Both branches have to
    // return the same type, because the lambda's return type is deduced from them.
    const std::optional<std::size_t> groups = run_detached([&](auto interrupted) {
      if (ids.whole) {
        return columnar::dense_codes(ids.whole->column, rows, codes.get(), &uniques, interrupted);
      }
      return columnar::dense_codes(columnar::IntegerChunks{ids.chunks.columns, ids.chunks.starts},
                                   codes.get(), &uniques, interrupted);
    });
    // Tested before the buffers are handed to NumPy, so when the range is too wide they are freed
    // with this scope.
    if (!groups) return PyRef::borrow(Py_None);
    PyRef code_array = numpy::adopt_uint32(std::move(codes));
    PyRef unique_array = numpy::adopt_int64(std::move(uniques));
    // `n` reads a Py_ssize_t from the variable arguments, hence the cast of the size_t count.
    return check(Py_BuildValue("(OnO)", code_array.get(), static_cast<Py_ssize_t>(*groups),
                               unique_array.get()));
  });
}

PyObject* id_runs(PyObject* /*module*/, PyObject* ids_object) {
  return entry_boundary([&] {
    const IdsInput ids = read_ids(ids_object);
    // Ids 3, 3, 7 give offsets 0, 2, 3 and ids 3, 7. A single fall, as in 7, 3, gives no result at
    // all rather than a partial one.
    std::optional<columnar::IdRuns> runs = run_detached([&](auto interrupted) {
      if (ids.whole) return columnar::id_runs(ids.whole->column, ids.whole->size, interrupted);
      return columnar::id_runs(columnar::IntegerChunks{ids.chunks.columns, ids.chunks.starts},
                               interrupted);
    });
    if (!runs) return PyRef::borrow(Py_None);
    PyRef offsets = numpy::adopt_int64(std::move(runs->offsets));
    PyRef run_ids = numpy::adopt_int64(std::move(runs->ids));
    return check(Py_BuildValue("(OO)", offsets.get(), run_ids.get()));
  });
}

}  // namespace

PyMethodDef group_codes_def = {
    "group_codes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&group_codes)),
    METH_VARARGS | METH_KEYWORDS,
    "group_codes(codes, groups, values, *, order_by=None, missing=None, skipna=False, "
    "value_name='value', nat_last=False, first_rows=True, keep_keys=False)\n--\n\n"
    "Rows grouped by dense codes: (grouped values, offsets, first row of each group or None), "
    "and with keep_keys the sort keys in buffer order as int64 bits. With values None the "
    "grouped values are the rows' numbers (float64), or None where every row stays in place.",
};

// METH_O passes the one argument as it is, not in a tuple, so dense_codes takes two parameters and
// needs no parse call.
PyMethodDef dense_codes_def = {
    "dense_codes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dense_codes)),
    METH_O,
    "dense_codes(ids)\n--\n\n"
    "Codes 0..groups-1 of int64 or uint32 ids (or of a list of integer arrays, one after "
    "another) in ascending order, as (codes, groups, the distinct ids), or None when the ids "
    "span too wide a range.",
};

// None is an ordinary result here and not an error, so a caller has to test for it before
// unpacking the pair.
PyMethodDef id_runs_def = {
    "id_runs",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&id_runs)),
    METH_O,
    "id_runs(ids)\n--\n\n"
    "(offsets, ids) of the runs of int64 or uint32 ids (or of a list of integer arrays, one after "
    "another) that never fall, or None when they fall.",
};

}  // namespace frames_pybind
