// extract_entry.cpp: checks every argument, then computes detached from the interpreter; the
// series are given by offsets (extract) or as ranges that may overlap (extract_ranges).
#include "frames_pybind/extract_entry.hpp"

#include <algorithm>
#include <optional>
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

// Turns the series or ranges of float64 buffers into one row of features each and hands the table
// back to Python. The values are validated first because their size bounds the offsets or ranges,
// whose count then sizes the output table; only after that does the computation run on raw
// pointers and spans. The owners of those pointers therefore stay alive in the entry function
// until the run is over. A median that cannot be taken comes back as a failure record, which
// becomes a ValueError once Python may be called again.
numpy::ArrayInfo checked_values(PyObject* values, const std::string& name) {
  if (!numpy::is_array(values)) {
    throw_new(PyExc_TypeError, name + " must be a NumPy array of float64, not " +
                                   std::string(Py_TYPE(values)->tp_name));
  }
  const numpy::ArrayInfo info = numpy::info(values);
  // All three tests matter: the data is later read as raw native doubles, so a float32, int64 or
  // byte-swapped array would give wrong numbers instead of an error.
  if (info.kind != numpy::Kind::kFloat || info.item_size != 8 || !info.native_order) {
    throw_new(PyExc_TypeError, name + " must hold float64, not " + numpy::dtype_text(values) +
                                   " (convert with " + name + ".astype(numpy.float64))");
  }
  if (info.ndim != 1) {
    throw_new(PyExc_TypeError,
              name + " must be one-dimensional, not " + std::to_string(info.ndim) + "-dimensional");
  }
  // Later code gets a data pointer and a size but no stride, so a view such as `a[::2]` has to be
  // refused here.
  if (!info.contiguous) {
    throw_new(PyExc_TypeError, name + " must be contiguous, not a strided view "
                                      "(numpy.ascontiguousarray copies it)");
  }
  return info;
}

// Brings both accepted forms to one tuple of arrays and lays them end to end, with the running
// total of their sizes in `starts`. Chunks of 3 and 2 values give starts 0, 3, 5, so size() is 5
// and position 4 is the second value of the second chunk.
ValueBuffer checked_buffer(PyObject* values, const std::string& name) {
  ValueBuffer buffer;
  if (PyList_Check(values)) {
    // A tuple of the list's items: checking an array runs no Python code that could change the
    // list, but a copy makes the count and the items one reading whatever does.
    buffer.arrays = check(PySequence_Tuple(values));
    // A list without arrays is refused, while an array of length zero inside the list passes and
    // merely repeats a position in `starts`.
    if (PyTuple_GET_SIZE(buffer.arrays.get()) == 0) {
      throw_new(PyExc_ValueError, name + " must be a float64 array or a list of at least one");
    }
  } else {
    buffer.arrays = check(PyTuple_Pack(1, values));
  }
  buffer.starts.push_back(0);
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(buffer.arrays.get()); ++k) {
    // Tested ahead of checked_values to name the type of the whole argument: for `[1.0, 2.0]` the
    // message says list, where checked_values would complain about a float.
    if (!numpy::is_array(PyTuple_GET_ITEM(buffer.arrays.get(), k))) {  // a list of numbers, say
      throw_new(PyExc_TypeError, name + " must be a NumPy array of float64, not " +
                                     std::string(Py_TYPE(values)->tp_name));
    }
    const numpy::ArrayInfo info =
        checked_values(PyTuple_GET_ITEM(buffer.arrays.get(), k),
                       PyList_Check(values) ? name + "[" + std::to_string(k) + "]" : name);
    buffer.columns.push_back({info.data, sizeof(double), columnar::ElementType::kFloat64});
    buffer.starts.push_back(buffer.starts.back() + info.size);
  }
  return buffer;
}

// The series of `extract` that lie in a second buffer: `aside` is None or a tuple (side values,
// side offsets, series), series strictly ascending below `count` and one side offset more.
struct AsideInput {
  PyRef tuple;  // keeps the arrays referenced (NumPy refuses to resize them meanwhile)
  numpy::ArrayInfo buffer{};
  Positions offsets;
  Positions series;
  // The view owns nothing: it points into this object's positions and the side array, so this
  // object has to outlive the run that uses it.
  columnar::SeriesAside view() const noexcept {
    return {buffer.data, series.view(), offsets.view()};
  }
};

// `count` is the number of series the main offsets describe, so those have to be read first. None
// gives nullopt, as distinct from a tuple with no series in it, which still needs one side offset.
std::optional<AsideInput> read_aside(PyObject* aside, std::size_t count) {
  if (aside == Py_None) return std::nullopt;
  if (!PyTuple_Check(aside) || PyTuple_GET_SIZE(aside) != 3) {
    throw_new(PyExc_TypeError, "aside must be None or a tuple (values, offsets, series), not " +
                                   std::string(Py_TYPE(aside)->tp_name));
  }
  AsideInput in;
  in.tuple = PyRef::borrow(aside);
  in.buffer = checked_values(PyTuple_GET_ITEM(aside, 0), "the aside values");
  in.offsets = read_offsets(PyTuple_GET_ITEM(aside, 1), in.buffer.size);
  // Ascending and at most `count` once read; strictly ascending and below it checked here.
  in.series = read_offsets(PyTuple_GET_ITEM(aside, 2), count);
  const std::span<const std::size_t> series = in.series.view();
  // Series k spans side offsets k to k + 1. in_offsets later reads `offsets[k + 1]` with no check
  // of its own and relies on this one.
  if (in.offsets.view().size() != series.size() + 1) {
    throw_new(PyExc_ValueError, "aside holds " + std::to_string(series.size()) +
                                    " series but " + std::to_string(in.offsets.view().size()) +
                                    " offsets; it needs one offset more than series");
  }
  // As the order is already ascending, comparing neighbours is enough to find duplicates. For a
  // count of 4, series 1, 1 fails at k = 1, and so does 2, 4, since the last series is 3. The
  // binary search in in_offsets and the forward cursor in check_within_chunks depend on this
  // order.
  for (std::size_t k = 0; k < series.size(); ++k) {
    if (series[k] >= count || (k > 0 && series[k] == series[k - 1])) {
      throw_new(PyExc_ValueError,
                "aside's series must rise and stay below the count of series (" +
                    std::to_string(count) + "), but series[" + std::to_string(k) + "] is " +
                    std::to_string(series[k]));
    }
  }
  return in;
}

// None: all ten in order; otherwise a sequence of distinct indices into FEATURES.
columnar::FeatureSelection checked_features(PyObject* features) {
  if (features == Py_None) return columnar::FeatureSelection::all();
  // PySequence_Fast hands back a list or tuple as it is and collects other iterables into a list.
  // `items` has to live through the loop, as the items read from it are borrowed.
  PyRef items = PyRef::steal(PySequence_Fast(features, "features must be a sequence of ints"));
  if (!items) movra_pybind::throw_pending();
  columnar::FeatureSelection selection;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // bool is a subclass of int in Python, so without the second test True would be taken for
    // index 1.
    if (!PyLong_Check(item) || PyBool_Check(item)) {
      throw_new(PyExc_TypeError, "features must be a sequence of ints, not of " +
                                     std::string(Py_TYPE(item)->tp_name));
    }
    const long index = PyLong_AsLong(item);
    // An int too large for a long, such as 2**70, gives -1 with an OverflowError pending. Clearing
    // it lets the range test below refuse the -1 with the usual ValueError, whose message prints
    // the item itself rather than -1.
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

// `arguments` is the tuple describe is called with, so the caller decides what it receives. An
// exception raised by describe travels on through check and takes the place of the error being
// built.
std::string described(PyObject* describe, PyObject* arguments, std::string default_name) {
  if (describe == Py_None) return default_name;
  PyRef described = check(PyObject_CallObject(describe, arguments));
  if (!PyUnicode_Check(described.get())) {
    throw_new(PyExc_TypeError,
              "describe must return a str, not " + std::string(Py_TYPE(described.get())->tp_name));
  }
  return movra_pybind::utf8_text(described.get()).value_or(default_name);
}

// kEmpty has its own message and every other problem is reported as a NaN, so a new MedianProblem
// value would need a branch before the last throw. `length` appears in the NaN message only.
void raise_median_problem(columnar::MedianProblem problem, const std::string& name,
                          std::size_t length) {
  if (problem == columnar::MedianProblem::kEmpty) {
    throw_new(PyExc_ValueError, "cannot take the median of " + name + ": it is empty");
  }
  throw_new(PyExc_ValueError, "cannot take the median of " + name + ": it holds a NaN among its " +
                                  std::to_string(length) +
                                  " values (skipna=True leaves missing values out)");
}

// Run before the computation, so that a describe of the wrong type is reported even on calls where
// no median fails.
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

// Finds the bounds of a failed series in the offsets it was read from. With aside series 2, 5 and
// side offsets 0, 3, 7, series 5 is found at k = 1, so its bounds are 3 and 7 and its name is
// `series 5 (the aside values[3:7])`. Series 4 is not in aside and keeps its main offsets.
FailedSeries in_offsets(std::size_t series, std::span<const std::size_t> offsets,
                        const std::optional<AsideInput>& aside) {
  std::string buffer = "values";
  std::size_t at = series;  // its place in `offsets`
  if (aside) {  // a series aside is named by its place there
    const std::span<const std::size_t> moved = aside->series.view();
    // The search gives the first aside series not below `series`, which may be a larger one or the
    // end, hence the two tests that follow.
    const auto k = static_cast<std::size_t>(
        std::lower_bound(moved.begin(), moved.end(), series) - moved.begin());
    if (k < moved.size() && moved[k] == series) {
      offsets = aside->offsets.view();
      at = k;
      buffer = "the aside values";
    }
  }
  return {offsets[at], offsets[at + 1],
          "series " + std::to_string(series) + " (" + buffer + "[" + std::to_string(offsets[at]) +
              ":" + std::to_string(offsets[at + 1]) + "])"};
}

// The ValueError for the first series whose median could not be taken: describe(index) names
// it, where given.
[[noreturn]] void raise_median_failure(const columnar::MedianFailure& failure,
                                       const FailedSeries& where, PyObject* describe) {
  // The parentheses in the format make a tuple of one int, the form PyObject_CallObject takes.
  // Python is called here, so this must not run inside the detached computation.
  PyRef index = check(Py_BuildValue("(n)", static_cast<Py_ssize_t>(failure.series)));
  raise_median_problem(failure.problem, described(describe, index.get(), where.default_name),
                       where.end - where.begin);
}

// ValueError unless every series not aside lies within one chunk of the buffer.
void check_within_chunks(const ValueBuffer& buffer, std::span<const std::size_t> offsets,
                         const std::optional<AsideInput>& aside) {
  const std::span<const std::size_t> moved =
      aside ? aside->series.view() : std::span<const std::size_t>{};
  std::size_t next_moved = 0;
  // The cursor into `moved` only goes forward, which works as long as g arrives in ascending
  // order. With chunk starts 0, 3, 5 and offsets 0, 2, 5, series 1 covers 2 to 5 and crosses
  // position 3, so it is refused unless aside lists it.
  columnar::series_across_chunks(buffer.starts, offsets, [&](std::size_t g) {
    while (next_moved < moved.size() && moved[next_moved] < g) ++next_moved;
    if (next_moved < moved.size() && moved[next_moved] == g) return;
    // The chunk named is the one where the series begins, and `starts[k + 1]` is its end: in the
    // example above, values[0] at 3.
    const std::size_t k = columnar::chunk_of(buffer.starts, offsets[g]);
    throw_new(PyExc_ValueError,
              "series " + std::to_string(g) + " (values[" + std::to_string(offsets[g]) + ":" +
                  std::to_string(offsets[g + 1]) + "]) crosses the end of values[" +
                  std::to_string(k) + "] at " + std::to_string(buffer.starts[k + 1]) +
                  "; list it in aside, or join the chunks (numpy.concatenate)");
  });
}

// The checks are ordered by what they need: the buffer's size bounds the offsets, the offsets give
// the count that bounds aside's series, and all three are needed to look for series that cross
// chunks. The table is allocated after them, so a bad argument costs no allocation.
PyObject* extract(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values",   "offsets", "features", "skipna",
                                     "describe", "aside",   nullptr};
    PyObject* values = nullptr;
    PyObject* offsets = nullptr;
    PyObject* features = Py_None;
    int skipna = 0;
    PyObject* describe = Py_None;
    PyObject* aside_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OpOO:extract",
                                     const_cast<char**>(keywords), &values, &offsets, &features,
                                     &skipna, &describe, &aside_object)) {
      movra_pybind::throw_pending();
    }
    // The arrays stay referenced for the whole call: NumPy refuses to resize them meanwhile.
    const PyRef offsets_ref = PyRef::borrow(offsets);
    const ValueBuffer buffer = checked_buffer(values);
    const Positions read = read_offsets(offsets, buffer.size());
    const std::span<const std::size_t> positions = read.view();
    const std::optional<AsideInput> aside = read_aside(aside_object, positions.size() - 1);
    check_within_chunks(buffer, positions, aside);
    const columnar::FeatureSelection selection = checked_features(features);
    check_describe(describe);

    PyRef result = numpy::new_float64_columns(positions.size() - 1, selection.size());
    auto* out = static_cast<double*>(numpy::data_of(result.get()));
    // The lambda captures by reference and must touch no Python object; `buffer`, `read` and
    // `aside` have to stay in scope until run_detached returns.
    const std::optional<columnar::MedianFailure> failure = run_detached([&](auto interrupted) {
      return columnar::extract_columns(buffer.chunks(), positions,
                                       aside ? aside->view() : columnar::SeriesAside{}, selection,
                                       skipna != 0, out, interrupted);
    });
    if (failure) {
      raise_median_failure(*failure, in_offsets(failure->series, positions, aside), describe);
    }
    return result;
  });
}

// Where extract_ranges writes: `out` itself, of `count` rows and a column per feature, apart
// from the values read.
numpy::OutputColumns checked_out(PyObject* out, std::size_t count, std::size_t features,
                                 const numpy::ArrayInfo& values) {
  const std::optional<numpy::OutputColumns> table = numpy::output_columns(out);
  if (!table) {
    throw_new(PyExc_TypeError,
              "out must be a writable two-dimensional float64 array whose columns are each "
              "contiguous (rows of numpy.empty((n, k), order='F')), not " +
                  (numpy::is_array(out) ? "an array of " + numpy::dtype_text(out) + " laid out so"
                                        : std::string(Py_TYPE(out)->tp_name)));
  }
  // The match is exact, not a minimum: to fill part of a larger table the caller passes a slice of
  // its rows.
  if (table->rows != count || table->columns != features) {
    throw_new(PyExc_ValueError, "out must have " + std::to_string(count) +
                                    " rows (one a range) and " + std::to_string(features) +
                                    " columns (one a feature), not " + std::to_string(table->rows) +
                                    " and " + std::to_string(table->columns));
  }
  // Overlap is tested on half-open byte ranges. With values in bytes 0 to 80, an `out` that starts
  // at 80 merely touches them and is accepted, while one that starts at 72 is refused. Ranges may
  // overlap, so a value overwritten by one row could still be needed for another.
  const auto* first = reinterpret_cast<const unsigned char*>(table->data);
  const unsigned char* last = first + table->span() * sizeof(double);
  const unsigned char* values_end = values.data + values.size * sizeof(double);
  if (table->span() != 0 && values.size != 0 && first < values_end && values.data < last) {
    throw_new(PyExc_ValueError, "out must not share memory with values");
  }
  return *table;
}

// The ranges of extract_ranges that lie in a second buffer: `aside` is None or a tuple (side
// values, from, to), the blocks [from[k], to[k]) of ranges ascending, disjoint and within the
// count of ranges (the length of `starts`).
struct RangesAsideInput {
  PyRef tuple;  // keeps the arrays referenced (NumPy refuses to resize them meanwhile)
  numpy::ArrayInfo buffer{};
  // Blocks hold numbers of ranges, not positions of values: from 0, 5 and to 2, 7 put ranges 0, 1,
  // 5 and 6 in the side buffer. A block with equal ends is allowed and holds none.
  Positions from;
  Positions to;
};

// Runs before the ranges themselves are read, because read_ranges needs the blocks to know which
// buffer a range belongs to. That is why the count is taken from `starts` directly, and why
// `starts` must be shown to be an array here.
std::optional<RangesAsideInput> read_ranges_aside(PyObject* aside, PyObject* starts) {
  if (aside == Py_None) return std::nullopt;
  if (!PyTuple_Check(aside) || PyTuple_GET_SIZE(aside) != 3) {
    throw_new(PyExc_TypeError, "aside must be None or a tuple (values, from, to), not " +
                                   std::string(Py_TYPE(aside)->tp_name));
  }
  if (!numpy::is_array(starts)) {
    throw_new(PyExc_TypeError, "starts must be a NumPy array of integers, not " +
                                   std::string(Py_TYPE(starts)->tp_name));
  }
  const std::size_t count = numpy::info(starts).size;
  RangesAsideInput in;
  in.tuple = PyRef::borrow(aside);
  in.buffer = checked_values(PyTuple_GET_ITEM(aside, 0), "the aside values");
  // Each ascending and at most `count` once read; the blocks checked here.
  in.from = read_offsets(PyTuple_GET_ITEM(aside, 1), count);
  in.to = read_offsets(PyTuple_GET_ITEM(aside, 2), count);
  const std::span<const std::size_t> from = in.from.view();
  const std::span<const std::size_t> to = in.to.view();
  if (from.size() != to.size()) {
    throw_new(PyExc_ValueError, "aside's from and to must have one length, not " +
                                    std::to_string(from.size()) + " and " +
                                    std::to_string(to.size()));
  }
  for (std::size_t k = 0; k < from.size(); ++k) {
    // Blocks may touch but not overlap: [0, 2) and [2, 4) pass, while [0, 3) and [2, 4) fail at k
    // = 0 because 3 is above 2. The last block has no successor, hence the guard on k + 1.
    if (from[k] > to[k] || (k + 1 < from.size() && to[k] > from[k + 1])) {
      throw_new(PyExc_ValueError,
                "aside's blocks of ranges must be ascending and disjoint, but "
                "block " +
                    std::to_string(k) + " is [" + std::to_string(from[k]) + ", " +
                    std::to_string(to[k]) + ")");
    }
  }
  return in;
}

// Differs from extract in its flow: the aside is read before the bounds, and the result may be the
// caller's own table, which is then filled in place and returned.
PyObject* extract_ranges(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values",   "starts", "ends",  "features", "skipna",
                                     "describe", "out",    "aside", nullptr};
    PyObject* values = nullptr;
    PyObject* starts = nullptr;
    PyObject* ends = nullptr;
    PyObject* features = Py_None;
    int skipna = 0;
    PyObject* describe = Py_None;
    PyObject* out_object = Py_None;
    PyObject* aside_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OpOOO:extract_ranges",
                                     const_cast<char**>(keywords), &values, &starts, &ends,
                                     &features, &skipna, &describe, &out_object, &aside_object)) {
      movra_pybind::throw_pending();
    }
    // The values stay referenced for the whole call: NumPy refuses to resize them meanwhile. The
    // bounds are read once, into copies of our own, or in place where no one can write them (the
    // call's arguments keep them referenced).
    const PyRef values_ref = PyRef::borrow(values);
    const numpy::ArrayInfo buffer = checked_values(values);
    const std::optional<RangesAsideInput> aside = read_ranges_aside(aside_object, starts);
    // With aside, two sizes go in, since a range inside a block counts positions of the side
    // values and one outside counts positions of `values`.
    const RangeBounds bounds = aside ? read_ranges(starts, ends, buffer.size, aside->from.view(),
                                                   aside->to.view(), aside->buffer.size)
                                     : read_ranges(starts, ends, buffer.size);
    const columnar::FeatureSelection selection = checked_features(features);
    check_describe(describe);

    const std::size_t count = bounds.starts.size();
    // A table of our own, or the rows of the caller's `out` (referenced for the whole call: its
    // block stays alive while the rows are written without the interpreter).
    PyRef result;
    double* out = nullptr;
    // Distance in doubles from one column to the next. In a table of our own it equals the row
    // count; where `out` is rows 100 to 149 of a table of 1000 rows, count is 50 and the stride
    // 1000.
    std::size_t stride = count;
    if (out_object == Py_None) {
      result = numpy::new_float64_columns(count, selection.size());
      out = static_cast<double*>(numpy::data_of(result.get()));
    } else {
      const numpy::OutputColumns table = checked_out(out_object, count, selection.size(), buffer);
      result = PyRef::borrow(out_object);
      out = table.data;
      stride = table.column_stride;
    }
    const std::optional<columnar::MedianFailure> failure = run_detached([&](auto interrupted) {
      const columnar::RangesAside ranges_aside =
          aside ? columnar::RangesAside{aside->buffer.data, aside->from.view(), aside->to.view()}
                : columnar::RangesAside{};
      return columnar::extract_ranges(buffer.data, bounds.start_view(), bounds.end_view(),
                                      ranges_aside, selection, skipna != 0, out, stride,
                                      interrupted);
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

PyObject* float64_columns(PyObject* /*module*/, PyObject* args) {
  return entry_boundary([&] {
    Py_ssize_t rows = 0;
    Py_ssize_t columns = 0;
    if (!PyArg_ParseTuple(args, "nn:float64_columns", &rows, &columns)) {
      movra_pybind::throw_pending();
    }
    // The sign is tested before the cast, which would turn a negative count into a huge one. Zero
    // is accepted for both.
    if (rows < 0 || columns < 0 || static_cast<std::size_t>(columns) > columnar::kFeatureCount) {
      throw_new(PyExc_ValueError, "rows must be 0 or more and columns from 0 to " +
                                      std::to_string(columnar::kFeatureCount));
    }
    return numpy::new_float64_columns(static_cast<std::size_t>(rows),
                                      static_cast<std::size_t>(columns));
  });
}

}  // namespace

// The flags decide how Python calls the function, so METH_KEYWORDS has to go with three
// parameters; the cast passes through void (*)() because PyCFunction declares two. Python takes
// the text before the `--` line as the signature that help shows, so it must start with the
// method's name.
PyMethodDef extract_ranges_def = {
    "extract_ranges",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&extract_ranges)),
    METH_VARARGS | METH_KEYWORDS,
    "extract_ranges(values, starts, ends, *, features=None, skipna=False, describe=None, "
    "out=None, aside=None)\n--\n\n"
    "The features of values[starts[i]:ends[i]] for every i, one row each; the ranges may "
    "overlap. With out (rows of a table of float64_columns, say) they are written there, and "
    "out is returned. With aside (side values, from, to), the ranges of the blocks "
    "from[k]:to[k] are positions of the side values.",
};

PyMethodDef float64_columns_def = {
    "float64_columns",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&float64_columns)),
    METH_VARARGS,
    "float64_columns(rows, columns)\n--\n\n"
    "A new uninitialised float64 table, column by column, in the blocks the features' tables "
    "take: several extract_ranges calls fill blocks of its rows (out=).",
};

// Nothing ties the signature text to `keywords` and the parse format in extract, so a new argument
// has to be added in all three.
PyMethodDef extract_def = {
    "extract",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&extract)),
    METH_VARARGS | METH_KEYWORDS,
    "extract(values, offsets, *, features=None, skipna=False, describe=None, aside=None)\n--\n\n"
    "The features of values[offsets[i]:offsets[i + 1]] for every i, one row each; with aside "
    "(side values, side offsets, series), those of side_values[side_offsets[k]:side_offsets[k + "
    "1]] for series[k] instead. values may be a list of float64 arrays one after another, read "
    "where they lie: each series not aside must lie within one of them.",
};

}  // namespace frames_pybind
