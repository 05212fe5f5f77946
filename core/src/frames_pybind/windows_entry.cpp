// windows_entry.cpp: checks the offsets, keys and window options, then finds the windows (or checks
// the keys' order) detached from the interpreter; the bounds go to NumPy as they are, not copied.
#include "frames_pybind/windows_entry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/extract_columns.hpp"
#include "columnar/key_order.hpp"
#include "columnar/windows.hpp"
#include "extractor/thread_pool.hpp"
#include "frames_pybind/column_input.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/extract_entry.hpp"
#include "frames_pybind/groups_aside_input.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "frames_pybind/offsets_input.hpp"
#include "frames_pybind/sort_aside_entry.hpp"
#include "movra_pybind/boundary.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Python entries that cut groups of a column into windows by count or by key, take features over
// count windows, and check or sort keys within groups. Each entry parses its arguments, reads them
// into checked C++ views, does the heavy work inside run_detached, and only then builds Python
// objects again. Memory that detached work writes to is allocated or checked beforehand, and
// references to the caller's arrays are held across it. Results are moved into NumPy arrays
// through the adopt functions, so a moved buffer must not be read afterwards.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

void check_positive(Py_ssize_t value, const char* name) {
  // The value is still signed here, so negatives are caught before checked_count_options casts to
  // size_t, where -1 would turn into a huge number.
  if (value <= 0) {
    throw_new(PyExc_ValueError,
              std::string(name) + " must be 1 or more, not " + std::to_string(value));
  }
}

// The starts and ends are frozen, so that extract_ranges reads them in place.
PyRef bounds_tuple(columnar::Windows&& windows) {
  // Each buffer is moved out of windows once, which is why the function takes an rvalue. The
  // offsets below are adopted without freezing.
  PyRef starts = numpy::adopt_int64_frozen(std::move(windows.starts));
  PyRef ends = numpy::adopt_int64_frozen(std::move(windows.ends));
  PyRef offsets = numpy::adopt_int64(std::move(windows.offsets));
  return check(Py_BuildValue("(OOO)", starts.get(), ends.get(), offsets.get()));
}

// (starts, ends, offsets, labels); the starts and ends frozen as above.
PyRef bounds_tuple(columnar::TimeWindowBounds&& windows) {
  PyRef starts = numpy::adopt_int64_frozen(std::move(windows.starts));
  PyRef ends = numpy::adopt_int64_frozen(std::move(windows.ends));
  PyRef offsets = numpy::adopt_int64(std::move(windows.offsets));
  // Labels stay int64 storage whatever the key type: for float64 keys they are the bits of the
  // doubles, as other_ends also reads them.
  PyRef labels = numpy::adopt_int64(std::move(windows.labels));
  return check(
      Py_BuildValue("(OOOO)", starts.get(), ends.get(), offsets.get(), labels.get()));
}

// (starts, ends, offsets, first positions, last positions).
PyRef bounds_with_positions(columnar::Windows&& windows) {
  PyRef starts = numpy::adopt_int64_frozen(std::move(windows.starts));
  PyRef ends = numpy::adopt_int64_frozen(std::move(windows.ends));
  PyRef offsets = numpy::adopt_int64(std::move(windows.offsets));
  // The position buffers are meant to be filled only when count_windows was asked for positions,
  // so this form goes with that flag alone.
  PyRef first = numpy::adopt_int64(std::move(windows.first_positions));
  PyRef last = numpy::adopt_int64(std::move(windows.last_positions));
  return check(Py_BuildValue("(OOOOO)", starts.get(), ends.get(), offsets.get(), first.get(),
                             last.get()));
}

// size, step and min_length (-1 for `size`) checked: each 1 or more, min_length at most size.
struct CountOptions {
  std::size_t size;
  std::size_t step;
  std::size_t min_length;
};

CountOptions checked_count_options(Py_ssize_t size, Py_ssize_t step, Py_ssize_t min_length) {
  // The default is settled before the checks, so size = 5 with min_length left out gives 5. As
  // size is checked first, a bad size is reported under its own name rather than as a bad
  // min_length. Any other negative, such as -2, is refused below.
  if (min_length == -1) min_length = size;
  check_positive(size, "size");
  check_positive(step, "step");
  check_positive(min_length, "min_length");
  // With size = 5, a min_length of 3 also lets in windows cut down to 3 or 4 positions, whereas 6
  // could never be met.
  if (min_length > size) {
    throw_new(PyExc_ValueError, "min_length must be at most size (" + std::to_string(size) +
                                    "), not " + std::to_string(min_length));
  }
  return {static_cast<std::size_t>(size), static_cast<std::size_t>(step),
          static_cast<std::size_t>(min_length)};
}

// Finds the windows of each group from the offsets alone and returns their bounds. The size is a
// keyword the parser regards as optional, but its default of 0 is refused by
// checked_count_options, so leaving it out gives a ValueError.
PyObject* count_windows(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"offsets",   "size", "step", "min_length",
                                     "positions", nullptr};
    PyObject* offsets_object = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t step = 1;
    Py_ssize_t min_length = -1;
    int positions = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$nnnp:count_windows",
                                     const_cast<char**>(keywords), &offsets_object, &size, &step,
                                     &min_length, &positions)) {
      movra_pybind::throw_pending();
    }
    const CountOptions options = checked_count_options(size, step, min_length);
    const PyRef offsets_ref = PyRef::borrow(offsets_object);
    // There are no values here to hold the last offset against, so kAnyLength makes that upper
    // check pass for every position.
    const Positions offsets = read_offsets(offsets_object, kAnyLength);
    columnar::Windows windows = run_detached([&](auto interrupted) {
      return columnar::count_windows(offsets.view(), options.size, options.step, options.min_length,
                                     positions != 0, interrupted);
    });
    // The form of the tuple follows the flag: three arrays without positions, five with them.
    if (positions != 0) return bounds_with_positions(std::move(windows));
    return bounds_tuple(std::move(windows));
  });
}

// The value columns of count_window_features: one array, or a list or tuple of arrays of one
// length (`several`), taken into a tuple of our own that keeps every array referenced for the
// whole call (NumPy refuses to resize them meanwhile; a list could change under us).
struct ValueColumns {
  PyRef held;
  // buffers[c] and data[c] describe the same column; data repeats the pointers in the form
  // columnar::extract_count_windows takes.
  std::vector<numpy::ArrayInfo> buffers;
  std::vector<const void*> data;
  bool several = false;
  // The length of the first column stands for all, which holds once read_value_columns has
  // compared each with it.
  std::size_t size() const noexcept { return buffers.empty() ? 0 : buffers.front().size; }
};

ValueColumns read_value_columns(PyObject* values) {
  ValueColumns in;
  in.several = PyList_Check(values) || PyTuple_Check(values);
  // A list is copied into a new tuple, so changes to the list no longer reach the call. The items
  // are then taken from held and not from the caller's object.
  in.held = in.several ? check(PySequence_Tuple(values)) : PyRef::borrow(values);
  if (!in.several) {
    in.buffers.push_back(checked_values(values));
  } else {
    const Py_ssize_t count = PyTuple_GET_SIZE(in.held.get());
    if (count == 0) throw_new(PyExc_ValueError, "values must hold one value column or more");
    for (Py_ssize_t c = 0; c < count; ++c) {
      in.buffers.push_back(
          checked_values(PyTuple_GET_ITEM(in.held.get(), c), "values[" + std::to_string(c) + "]"));
      // For c = 0 the column is compared with itself, as it is already the front one, and passes;
      // each later column is compared with values[0].
      if (in.buffers.back().size != in.size()) {
        throw_new(PyExc_ValueError, "values[" + std::to_string(c) + "] holds " +
                                        std::to_string(in.buffers.back().size) +
                                        " values and values[0] " + std::to_string(in.size()) +
                                        ": the columns of one grouping are of one length");
      }
    }
  }
  // Done after the loop, for one array and for several alike, so that data has exactly one pointer
  // per buffer.
  for (const numpy::ArrayInfo& buffer : in.buffers) in.data.push_back(buffer.data);
  return in;
}

// Where count_window_features writes the windows of each value column: rows [rows[c], rows[c] +
// windows) of `out` (a table of a column per feature: the caller's, or a new one of a block of
// rows per column, one after the other), the blocks apart and apart from the values.
struct WindowTable {
  PyRef table;
  // Describes the whole table, not one column's block: its start, its rows and columns, and the
  // stride in doubles from one feature's column to the next.
  numpy::OutputColumns columns{};
  std::vector<std::size_t> rows;  // the first row of each column's windows
  // outs[c] is the table's start plus rows[c], the place of column c's first window in the first
  // feature's column.
  std::vector<double*> outs;
};

bool overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto* a_first = static_cast<const unsigned char*>(a);
  const auto* b_first = static_cast<const unsigned char*>(b);
  // The spans are half open: 16 bytes at address 0 and 8 bytes at 16 only touch, as 16 < 16 fails,
  // and count as apart. An empty span overlaps nothing, wherever its pointer lies.
  return a_bytes != 0 && b_bytes != 0 && a_first < b_first + b_bytes && b_first < a_first + a_bytes;
}

// Chooses the memory for the features. Without out it makes a packed table; with out it checks the
// table's shape, that every block of rows lies inside it, that the blocks are apart from one
// another, and that the table shares no memory with the values. All of this precedes the detached
// writing, which relies on it.
WindowTable window_table(PyObject* out, PyObject* rows, std::size_t windows, std::size_t features,
                         const ValueColumns& values) {
  const std::size_t count = values.buffers.size();
  WindowTable in;
  if (out == Py_None) {
    if (rows != Py_None) throw_new(PyExc_TypeError, "rows goes with out=");
    in.table = numpy::new_float64_columns(count * windows, features);
    auto* data = static_cast<double*>(numpy::data_of(in.table.get()));
    // The new table is packed, so its row count is also the distance between neighbouring feature
    // columns.
    in.columns = {data, count * windows, features, count * windows};
    for (std::size_t c = 0; c < count; ++c) {
      // With 3 windows and 2 value columns the table has 6 rows: column 0 takes rows 0 to 2 and
      // column 1 rows 3 to 5.
      in.rows.push_back(c * windows);
      in.outs.push_back(data + c * windows);
    }
    return in;
  }
  const std::optional<numpy::OutputColumns> table = numpy::output_columns(out);
  if (!table || table->columns != features) {
    throw_new(PyExc_TypeError,
              "out must be a writable two-dimensional float64 table with a column per feature (" +
                  std::to_string(features) + "), each contiguous (one of float64_columns)");
  }
  // Keeps the caller's table referenced while it is written and until it goes into the result
  // tuple.
  in.table = PyRef::borrow(out);
  in.columns = *table;
  const char* rows_text = "rows must be a list of the first row of each value column's windows";
  if (!PyList_Check(rows) && !PyTuple_Check(rows)) throw_new(PyExc_TypeError, rows_text);
  // The rows are read from a tuple, so the count checked next still holds in the loop below even
  // if the caller's list changes.
  const PyRef firsts = check(PySequence_Tuple(rows));
  if (static_cast<std::size_t>(PyTuple_GET_SIZE(firsts.get())) != count) {
    throw_new(PyExc_ValueError, std::string(rows_text) + ": " + std::to_string(count) +
                                    " of them, not " +
                                    std::to_string(PyTuple_GET_SIZE(firsts.get())));
  }
  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (first row, column)
  for (std::size_t c = 0; c < count; ++c) {
    const Py_ssize_t first = PyLong_AsSsize_t(PyTuple_GET_ITEM(firsts.get(), c));
    // -1 is both a possible number and the error mark of PyLong_AsSsize_t, so the pending error
    // tells them apart. A genuine -1 goes on to the range check and is refused there.
    if (first == -1 && PyErr_Occurred()) movra_pybind::throw_pending();
    // The order keeps the arithmetic from wrapping: negatives go before the cast, and first <=
    // rows is known before the subtraction. In a table of 10 rows with 4 windows, first = 6 passes
    // (10 - 6 = 4) and first = 7 does not (3 left).
    if (first < 0 || static_cast<std::size_t>(first) > table->rows ||
        table->rows - static_cast<std::size_t>(first) < windows) {
      throw_new(PyExc_ValueError, "rows[" + std::to_string(c) + "] is " + std::to_string(first) +
                                      ": the " + std::to_string(windows) +
                                      " windows from there leave out's " +
                                      std::to_string(table->rows) + " rows");
    }
    blocks.emplace_back(static_cast<std::size_t>(first), c);
    in.rows.push_back(static_cast<std::size_t>(first));
    in.outs.push_back(table->data + first);
  }
  // Once sorted by first row, only neighbours need comparing, and the difference below cannot be
  // negative. The column number travels along for the message. Firsts {8, 0, 5} with 4 windows
  // sort to 0, 5, 8; 8 - 5 = 3 is below 4, so rows[2] and rows[0] are named.
  std::sort(blocks.begin(), blocks.end());
  for (std::size_t b = 1; b < blocks.size() && windows != 0; ++b) {
    if (blocks[b].first - blocks[b - 1].first < windows) {
      throw_new(PyExc_ValueError, "rows[" + std::to_string(blocks[b - 1].second) + "] and rows[" +
                                      std::to_string(blocks[b].second) +
                                      "] overlap: each value column's windows need rows of "
                                      "their own");
    }
  }
  for (const numpy::ArrayInfo& buffer : values.buffers) {
    // The table is tested over its whole span, not just the rows that will be written, so out is
    // also refused where only its unused part meets a value column.
    if (overlap(table->data, table->span() * sizeof(double), buffer.data,
                buffer.size * sizeof(double))) {
      throw_new(PyExc_ValueError, "out must not share memory with values");
    }
  }
  return in;
}

// Where count_window_features writes each window's first and last position: new arrays of one
// element a window (the same for every column) where `bounds` is None; else `bounds` = (first,
// last), writable int64 arrays of out's rows, column c's windows at its rows of both, the two
// apart from each other, from out and from the values.
struct WindowBounds {
  PyRef first;
  PyRef last;
  // first_data and last_data point into the arrays held by first and last, which must therefore
  // outlive the detached writing.
  std::int64_t* first_data = nullptr;
  std::int64_t* last_data = nullptr;
  bool per_column = false;  // each column's at its rows
};

// Chooses the memory for the first and last positions or keys. It needs the table from
// window_table, because bounds given by the caller are as long as out and use the row blocks
// already checked there.
WindowBounds window_bounds(PyObject* bounds, PyObject* out, std::size_t windows,
                           const WindowTable& table, const ValueColumns& values) {
  WindowBounds in;
  if (bounds == Py_None) {
    // One element a window is enough for any number of value columns, since they share the same
    // windows; per_column stays false, so the caller fills these arrays once.
    in.first = numpy::new_int64(windows);
    in.last = numpy::new_int64(windows);
    in.first_data = static_cast<std::int64_t*>(numpy::data_of(in.first.get()));
    in.last_data = static_cast<std::int64_t*>(numpy::data_of(in.last.get()));
    return in;
  }
  const std::string wanted =
      "bounds must be a tuple (first, last) of writable one-dimensional int64 arrays of out's " +
      std::to_string(table.columns.rows) + " rows";
  // Without out there are no caller's rows to place the bounds at, so this is refused before the
  // tuple is looked at.
  if (out == Py_None) throw_new(PyExc_TypeError, "bounds goes with out=");
  if (!PyTuple_Check(bounds) || PyTuple_GET_SIZE(bounds) != 2) {
    throw_new(PyExc_TypeError, wanted);
  }
  in.first = PyRef::borrow(PyTuple_GET_ITEM(bounds, 0));
  in.last = PyRef::borrow(PyTuple_GET_ITEM(bounds, 1));
  const std::optional<std::span<std::int64_t>> first = numpy::output_int64(in.first.get());
  const std::optional<std::span<std::int64_t>> last = numpy::output_int64(in.last.get());
  // Both lengths must equal out's rows, not the count of windows. That makes rows[c] + windows,
  // already checked against the table, a valid end in these arrays too.
  if (!first || !last || first->size() != table.columns.rows ||
      last->size() != table.columns.rows) {
    throw_new(PyExc_TypeError, wanted);
  }
  const std::size_t bytes = table.columns.rows * sizeof(std::int64_t);
  bool apart = !overlap(first->data(), bytes, last->data(), bytes);
  // Each of the two arrays is held against out and every value column; the pair itself was
  // compared above. One shared region would let a task overwrite what another still reads.
  for (const std::span<std::int64_t>& numbers : {*first, *last}) {
    apart = apart && !overlap(numbers.data(), bytes, table.columns.data,
                              table.columns.span() * sizeof(double));
    for (const numpy::ArrayInfo& buffer : values.buffers) {
      apart = apart && !overlap(numbers.data(), bytes, buffer.data, buffer.size * sizeof(double));
    }
  }
  if (!apart) {
    throw_new(PyExc_ValueError,
              "bounds' arrays must share no memory with each other, out or values");
  }
  in.first_data = first->data();
  in.last_data = last->data();
  in.per_column = true;
  return in;
}

// The features of every count window over one or several value columns of one grouping, whose
// bounds are never stored: (features, window offsets, first rows, last rows).
PyObject* count_window_features(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  // Everything that can refuse the input runs first, in an order where each step feeds the next:
  // options, value columns, offsets, groups aside, keys, window offsets, then the output table and
  // bounds sized by them. Only then does the detached part write keys or positions and the
  // features. A median that cannot be taken comes back as a value and is raised after attaching
  // again.
  return entry_boundary([&] {
    static const char* keywords[] = {
        "values",    "offsets",       "size", "step", "min_length", "features",
        "skipna",    "describe",      "within_groups", "out", "rows", "bounds",
        "aside",     "keys",          "side_keys",     nullptr};
    PyObject* values = nullptr;
    PyObject* offsets_object = nullptr;
    Py_ssize_t size = 0;
    Py_ssize_t step = 1;
    Py_ssize_t min_length = -1;
    PyObject* features = Py_None;
    int skipna = 0;
    PyObject* describe = Py_None;
    int within_groups = 1;
    PyObject* out_object = Py_None;
    PyObject* rows = Py_None;
    PyObject* bounds_object = Py_None;
    PyObject* aside_object = Py_None;
    PyObject* keys_object = Py_None;
    PyObject* side_keys_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OO|$nnnOpOpOOOOOO:count_window_features", const_cast<char**>(keywords),
            &values, &offsets_object, &size, &step, &min_length, &features, &skipna, &describe,
            &within_groups, &out_object, &rows, &bounds_object, &aside_object, &keys_object,
            &side_keys_object)) {
      movra_pybind::throw_pending();
    }
    const CountOptions options = checked_count_options(size, step, min_length);
    const ValueColumns columns = read_value_columns(values);
    // The offsets stay referenced for the whole call: NumPy refuses to resize them meanwhile.
    const PyRef offsets_ref = PyRef::borrow(offsets_object);
    // The offsets are bounded by the common length of the columns, so one check serves every
    // column.
    const Positions offsets = read_offsets(offsets_object, columns.size());
    const columnar::FeatureSelection selection = checked_features(features);
    check_describe(describe);
    const std::optional<GroupsAsideInput> aside =
        read_groups_aside(aside_object, offsets.view(), Accepts::kReals, "aside");
    // read_groups_aside accepts more real types than the window code is given here, so the buffer
    // is narrowed to float64.
    if (aside && aside->buffer.column.type != columnar::ElementType::kFloat64) {
      throw_new(PyExc_TypeError, "aside's buffer must hold float64");
    }
    if (aside && columns.several) {
      throw_new(PyExc_TypeError, "aside goes with one value column, not with a list of value "
                                 "columns (each has a side buffer of its own: pass one at a time)");
    }
    // With `keys`, the windows' first and last keys (and those of the groups aside from
    // `side_keys`, of their type) in place of their positions.
    std::optional<ColumnInput> keys;
    std::optional<ColumnInput> side_keys;
    if (keys_object != Py_None) {
      keys = read_column(keys_object, Accepts::kIntOrFloat64, "keys", columns.size());
      if (aside) {
        // Side keys run beside the aside's buffer, hence its size and not that of the values. They
        // are read only where there are both keys and an aside.
        side_keys =
            read_column(side_keys_object, Accepts::kIntOrFloat64, "side_keys", aside->buffer.size);
        // One call writes the bits of both kinds of key into the same arrays, so mixed types could
        // not be told apart in the result.
        if (side_keys->column.type != keys->column.type) {
          throw_new(PyExc_TypeError, "side_keys must be of the type of keys");
        }
      }
    }
    // Left empty where there is no aside; the detached part then takes the other overload and
    // never looks at it.
    const columnar::SeriesAside values_aside =
        aside ? columnar::SeriesAside{aside->buffer.column.data, aside->groups.view(),
                                      aside->offsets.view()}
              : columnar::SeriesAside{};

    const std::span<const std::size_t> groups = offsets.view();
    columnar::HugeVector<std::int64_t> window_offsets =
        columnar::count_window_offsets(groups, options.step, options.min_length);
    // The windows where the groups lie in `values`, which messages name.
    const columnar::CountCut cut =
        columnar::CountCut::over(groups, window_offsets, options.size, options.step);
    // The last window offset is the number of windows over all groups. It sizes the table and the
    // bounds, so the offsets have to be counted before either is made.
    const auto count = static_cast<std::size_t>(window_offsets.back());
    const WindowTable table = window_table(out_object, rows, count, selection.size(), columns);
    const WindowBounds bounds = window_bounds(bounds_object, out_object, count, table, columns);
    // Only a caller's table can meet the side buffer: a new table is fresh memory, and bounds are
    // refused without out.
    if (aside && out_object != Py_None) {
      // What is written must not be what the side buffer's windows read.
      const void* side = aside->buffer.column.data;
      const std::size_t side_bytes = aside->buffer.size * sizeof(double);
      // Zero when the bounds are new arrays, which makes both overlap tests on them come out
      // false.
      const std::size_t bound_bytes = bounds.per_column ? table.columns.rows * 8 : 0;
      if (overlap(table.columns.data, table.columns.span() * sizeof(double), side, side_bytes) ||
          overlap(bounds.first_data, bound_bytes, side, side_bytes) ||
          overlap(bounds.last_data, bound_bytes, side, side_bytes)) {
        throw_new(PyExc_ValueError, "out and bounds must share no memory with aside's buffer");
      }
    }
    const std::optional<columnar::MedianFailure> failure = run_detached([&](auto interrupted) {
      // The positions or keys are the same for every value column. New arrays are therefore filled
      // once, while a caller's arrays get one copy at the rows of each column.
      for (std::size_t c = 0; c < (bounds.per_column ? table.rows.size() : 1); ++c) {
        // With two columns of 3 windows and rows = [4, 0], the first pass writes elements 4 to 6
        // and the second 0 to 2.
        const std::size_t at = bounds.per_column ? table.rows[c] : 0;
        // Keys replace positions in the same int64 arrays, so within_groups has a say only in the
        // branch without keys.
        if (keys) {
          columnar::count_window_keys(groups, window_offsets, options.size, options.step,
                                      keys->column, aside ? aside->view() : columnar::GroupsAside{},
                                      side_keys ? side_keys->column : columnar::Column{},
                                      bounds.first_data + at, bounds.last_data + at, interrupted);
        } else {
          columnar::count_window_rows(groups, window_offsets, options.size, options.step,
                                      within_groups != 0, bounds.first_data + at,
                                      bounds.last_data + at, interrupted);
        }
      }
      if (aside) {
        // An aside goes with one value column, checked above, so the front pointer and the front
        // output are the only ones.
        return columnar::extract_count_windows(columns.data.front(), groups, window_offsets,
                                               options.size, options.step, values_aside, selection,
                                               skipna != 0, table.outs.front(),
                                               table.columns.column_stride, interrupted);
      }
      return columnar::extract_count_windows(columns.data, cut, selection, skipna != 0, table.outs,
                                             table.columns.column_stride, interrupted);
    });
    if (failure) {
      // describe(group, first position within it[, value column]) names the window.
      const std::size_t c = failure->series / count;
      const std::size_t w = failure->series % count;
      const columnar::CountWindow window = columnar::count_window_at(cut, w);
      const auto group = static_cast<Py_ssize_t>(window.group);
      // The window's number within its group times the step gives its first position there: window
      // 3 at step 2 begins at position 6.
      const auto from = static_cast<Py_ssize_t>(window.k * options.step);
      PyRef arguments =
          check(columns.several ? Py_BuildValue("(nnn)", group, from, static_cast<Py_ssize_t>(c))
                                : Py_BuildValue("(nn)", group, from));
      // Names the slice in Python terms, for example "window 3 (values[2][40:50])" with several
      // columns, or plain values with one.
      const std::string buffer = columns.several ? "values[" + std::to_string(c) + "]" : "values";
      raise_median_problem(
          failure->problem,
          described(describe, arguments.get(),
                    "window " + std::to_string(w) + " (" + buffer + "[" +
                        std::to_string(window.start) + ":" + std::to_string(window.end) + "])"),
          window.end - window.start);
    }
    // Moved only now, since the detached work and the naming of a failed window both go by these
    // offsets.
    PyRef window_offset_array = numpy::adopt_int64(std::move(window_offsets));
    return check(Py_BuildValue("(OOOO)", table.table.get(), window_offset_array.get(),
                               bounds.first.get(), bounds.last.get()));
  });
}

// Matches the exact lower-case words and raises for any other text, so no option silently falls
// back to a default.
columnar::Closed closed_of(std::string_view text) {
  if (text == "left") return columnar::Closed::kLeft;
  if (text == "right") return columnar::Closed::kRight;
  if (text == "both") return columnar::Closed::kBoth;
  if (text == "none") return columnar::Closed::kNone;
  throw_new(PyExc_ValueError, "closed must be 'left', 'right', 'both' or 'none', not '" +
                                  std::string(text) + "'");
}

// A positive length of time in the keys' own numbers: an int for int64 keys, a finite float for
// float64 keys.
void read_length(PyObject* object, const char* name, bool integer, double& as_double,
                 std::int64_t& as_int) {
  // Only the output that fits the key type is written; the other keeps the value it had, so
  // callers must read the one that matches `integer`.
  if (integer) {
    // bool is a subclass of int in Python, so True would otherwise pass as a length of 1.
    if (!PyLong_Check(object) || PyBool_Check(object)) {
      throw_new(PyExc_TypeError, std::string(name) + " must be an int for int64 keys, not " +
                                     Py_TYPE(object)->tp_name);
    }
    int overflow = 0;
    // An int outside the int64 range gives -1 with overflow set and no Python error. The pending
    // error is therefore tested first and the flag after it, which puts 2**63 in the same message
    // as 0.
    as_int = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (as_int == -1 && PyErr_Occurred()) movra_pybind::throw_pending();
    if (overflow != 0 || as_int <= 0) {
      throw_new(PyExc_ValueError, std::string(name) + " must be 1 or more and below 2**63");
    }
    return;
  }
  if (!PyFloat_Check(object)) {
    throw_new(PyExc_TypeError, std::string(name) + " must be a float for float64 keys, not " +
                                   Py_TYPE(object)->tp_name);
  }
  as_double = PyFloat_AS_DOUBLE(object);
  // Written as a negation so that NaN, which compares false with everything, is refused too;
  // isfinite then drops infinity.
  if (!(as_double > 0) || !std::isfinite(as_double)) {
    throw_new(PyExc_ValueError, std::string(name) + " must be finite and above 0");
  }
}

// The window's other end beside each label, on the pool: label + period for windows every
// `every` (labelled by their start), label - period for those ending at each row. Int64 ends
// are computed in 128 bits and held to the int64 range, as the labels are, so that an end past
// either limit stays on its side of the label instead of wrapping around; float64 keys take the
// double sum or difference.
columnar::HugeBlock<std::int64_t> other_ends(const columnar::HugeBlock<std::int64_t>& labels,
                                             const columnar::TimeWindowOptions& options,
                                             bool integer,
                                             extractor::FunctionRef<bool()> interrupted) {
  const std::size_t n = labels.size();
  // One end per label, at the same index; for float64 keys the int64 slots hold the bits of
  // doubles, just as the labels do.
  columnar::HugeBlock<std::int64_t> out(n);
  const std::int64_t* from = labels.get();
  std::int64_t* to = out.get();
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  extractor::pool::run_indexed(
      (n + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        const std::size_t stop = std::min(n, (b + 1) * kBlock);
        for (std::size_t i = b * kBlock; i < stop; ++i) {
          if (integer) {
            const __int128 label = from[i];
            // With a label 5 below the int64 maximum and a period of 10, the sum is 5 past the
            // limit and is held to the maximum; in 64 bits it would overflow.
            const __int128 end =
                options.every_given ? label + options.int_period : label - options.int_period;
            to[i] = static_cast<std::int64_t>(std::clamp<__int128>(
                end, std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::int64_t>::max()));
          } else {
            // bit_cast reads the stored bits as the double they are, where a numeric conversion
            // would turn the pattern into a large unrelated number.
            const double label = std::bit_cast<double>(from[i]);
            to[i] = std::bit_cast<std::int64_t>(options.every_given ? label + options.period
                                                                    : label - options.period);
          }
        }
      },
      n, interrupted);
  return out;
}

// Cuts each group into windows by key. The type of the keys decides how period and every are read
// and how the labels are taken, so the keys are read first. The result has four arrays ending in
// the labels, or five with both_ends, where the labels become one side of each window.
PyObject* time_windows(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"keys",     "offsets",   "period", "every", "closed",
                                     "nat_last", "both_ends", "aside",  nullptr};
    PyObject* keys_object = nullptr;
    PyObject* offsets_object = nullptr;
    PyObject* period = nullptr;
    PyObject* every = Py_None;
    const char* closed = "right";
    int nat_last = 0;
    int both_ends = 0;
    PyObject* aside_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OO|$OOsppO:time_windows", const_cast<char**>(keywords), &keys_object,
            &offsets_object, &period, &every, &closed, &nat_last, &both_ends, &aside_object)) {
      movra_pybind::throw_pending();
    }
    // period stands after the "|" in the format, so the parser lets it be absent; this check makes
    // it required.
    if (period == nullptr) throw_new(PyExc_TypeError, "time_windows needs period=");
    const ColumnInput keys = read_column(keys_object, Accepts::kIntOrFloat64, "keys", kAnyLength);
    const PyRef offsets_ref = PyRef::borrow(offsets_object);
    const Positions offsets = read_offsets(offsets_object, keys.size);
    const std::optional<GroupsAsideInput> aside =
        read_groups_aside(aside_object, offsets.view(), Accepts::kIntOrFloat64, "aside");
    // One period and one set of options serve the column and the side buffer, so their keys must
    // be numbers of one type.
    if (aside && aside->buffer.column.type != keys.column.type) {
      throw_new(PyExc_TypeError, "aside's keys must be of the type of keys");
    }
    columnar::TimeWindowOptions options;
    options.keys = keys.column;
    if (aside) {
      options.aside = aside->view();
      // The aside's groups and its keys are set together; without an aside both keep their
      // defaults.
      options.aside_keys = aside->buffer.column;
    }
    options.int_min_missing = nat_last != 0;
    options.closed = closed_of(closed);
    const bool integer = keys.column.type == columnar::ElementType::kInt64;
    read_length(period, "period", integer, options.period, options.int_period);
    options.every_given = every != Py_None;
    // every is read only where it was given, and every_given tells the window code and other_ends
    // whether options.every or options.int_every holds a length at all.
    if (options.every_given) read_length(every, "every", integer, options.every, options.int_every);
    std::optional<columnar::HugeBlock<std::int64_t>> others;
    columnar::TimeWindowBounds windows = run_detached([&](auto interrupted) {
      columnar::TimeWindowBounds found =
          columnar::time_windows(offsets.view(), options, interrupted);
      // Computed while found still owns its labels; afterwards they are moved into an array. An
      // empty `others` records that both_ends was not asked for.
      if (both_ends != 0) others = other_ends(found.labels, options, integer, interrupted);
      return found;
    });
    if (!others) return bounds_tuple(std::move(windows));
    // (starts, ends, offsets, window starts, window ends): the labels are one of the last two.
    PyRef starts = numpy::adopt_int64_frozen(std::move(windows.starts));
    PyRef ends = numpy::adopt_int64_frozen(std::move(windows.ends));
    PyRef window_offsets = numpy::adopt_int64(std::move(windows.offsets));
    PyRef labels = numpy::adopt_int64(std::move(windows.labels));
    PyRef other = numpy::adopt_int64(std::move(*others));
    // With every a label is the window's start, otherwise its end. For label 100 and period 10 the
    // pair is (100, 110) in the first case and (90, 100) in the second.
    PyObject* first = options.every_given ? labels.get() : other.get();
    PyObject* second = options.every_given ? other.get() : labels.get();
    return check(
        Py_BuildValue("(OOOOO)", starts.get(), ends.get(), window_offsets.get(), first, second));
  });
}

// Answers whether sorting is needed at all, without copying or changing the keys. The order is
// looked at within groups only, so a key may be lower than the last one of the group before.
PyObject* keys_in_order(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"keys", "offsets", "nat_last", nullptr};
    PyObject* keys_object = nullptr;
    PyObject* offsets_object = nullptr;
    int nat_last = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$p:keys_in_order",
                                     const_cast<char**>(keywords), &keys_object, &offsets_object,
                                     &nat_last)) {
      movra_pybind::throw_pending();
    }
    const ColumnInput keys = read_column(keys_object, Accepts::kIntOrFloat64, "keys", kAnyLength);
    const PyRef offsets_ref = PyRef::borrow(offsets_object);
    const Positions offsets = read_offsets(offsets_object, keys.size);
    const bool sorted = run_detached([&](auto interrupted) {
      return columnar::keys_in_order(keys.column, offsets.view(), nat_last != 0, interrupted);
    });
    // True and False are shared objects, so borrow takes a reference of its own for the caller.
    return PyRef::borrow(sorted ? Py_True : Py_False);
  });
}

// Copies of the values and keys, each group out of order sorted by key.
PyObject* sort_runs(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    const SortInput in = read_sort_input(args, kwargs, "OOO|$p:sort_runs");
    const ColumnInput& values = in.values;
    const ColumnInput& keys = in.keys;
    const Positions& offsets = in.offsets;
    // The last offset, not the length of the arrays: values after the last group are left out of
    // the copies. Positions before the first offset are kept, so the offsets index the copies
    // unchanged.
    const std::size_t n = offsets.view().back();
    columnar::HugeBlock<double> sorted_values(n);
    columnar::HugeBlock<std::uint64_t> sorted_keys(n);
    run_detached([&](auto interrupted) {
      constexpr std::size_t kBlock = std::size_t{1} << 16;
      // The copying has to be finished before sort_groups starts, as that sorts the copies in
      // place; the caller's arrays are only read.
      extractor::pool::run_indexed((n + kBlock - 1) / kBlock, [&](std::size_t b) {
        for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
          sorted_values[i] = values.column.load<double>(i);
          // Keys are carried as their raw 64 bits whichever type they have. sort_groups is told
          // below whether to order them as float64 or as int64.
          sorted_keys[i] = keys.column.load<std::uint64_t>(i);
        }
      }, 2 * n, interrupted);
      columnar::sort_groups(sorted_keys.get(), sorted_values.get(), offsets.view(),
                            keys.column.type == columnar::ElementType::kFloat64, in.nat_last,
                            interrupted);
      return 0;
    });
    PyRef value_array = numpy::adopt_float64(std::move(sorted_values), n);
    // The keys go back as int64 bits, so a caller with float64 keys has to view them as float64
    // again.
    PyRef key_array = numpy::adopt_int64_bits(std::move(sorted_keys));
    return check(Py_BuildValue("(OO)", value_array.get(), key_array.get()));
  });
}

}  // namespace

PyMethodDef sort_runs_def = {
    "sort_runs",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sort_runs)),
    METH_VARARGS | METH_KEYWORDS,
    "sort_runs(values, keys, offsets, *, nat_last=False)\n--\n\n"
    "Copies of float64 values and their keys with every group out of order sorted by key, "
    "stably, missing keys last: (values, keys as int64 bits).",
};

// The text before "--" is what Python shows as the signature; its names and defaults repeat those
// in keys_in_order and must be changed along with them.
PyMethodDef keys_in_order_def = {
    "keys_in_order",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keys_in_order)),
    METH_VARARGS | METH_KEYWORDS,
    "keys_in_order(keys, offsets, *, nat_last=False)\n--\n\n"
    "Whether the keys (int64 or float64) never fall within any group, missing ones last.",
};

PyMethodDef count_windows_def = {
    "count_windows",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&count_windows)),
    METH_VARARGS | METH_KEYWORDS,
    "count_windows(offsets, *, size, step=1, min_length=size, positions=False)\n--\n\n"
    "Windows of `size` positions every `step` over each group: (starts, ends, window offsets), "
    "with `positions` then each window's first and last position within its group.",
};

// The order of the names in the entry's keywords array, not the order in this text, is what ties
// each argument to its format letter and pointer; a new option needs its place in all three.
PyMethodDef count_window_features_def = {
    "count_window_features",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&count_window_features)),
    METH_VARARGS | METH_KEYWORDS,
    "count_window_features(values, offsets, *, size, step=1, min_length=size, features=None, "
    "skipna=False, describe=None, within_groups=True, out=None, rows=None, bounds=None, "
    "aside=None, keys=None, side_keys=None)\n--\n\n"
    "The features of the windows count_windows gives, without their bounds: (features, window "
    "offsets, first, last), first and last each window's first and last position, within its "
    "group or (within_groups=False) in values. values may list several value columns of one "
    "length, which share the windows: column c's are rows c * windows on, or with out (a table "
    "of float64_columns) rows rows[c] on of out; with bounds = (first, last), int64 arrays of "
    "out's rows, each column's first and last positions are written at its rows there. "
    "describe(group, first position within it), with a list of values describe(group, first "
    "position, column), names a window whose median cannot be taken. With aside (side values, "
    "side offsets, groups; one value column, with or without out), those groups are read from "
    "the side values; with keys (int64 or float64, one per value; side_keys beside the side "
    "values) first and last are each window's first and last key (as int64 bits).",
};

// period is shown without a default because time_windows raises a TypeError when it is left out.
PyMethodDef time_windows_def = {
    "time_windows",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&time_windows)),
    METH_VARARGS | METH_KEYWORDS,
    "time_windows(keys, offsets, *, period, every=None, closed='right', nat_last=False, "
    "both_ends=False, aside=None)\n--\n\n"
    "Windows by key over each group: (starts, ends, window offsets, labels as int64 bits); with "
    "both_ends, each window's start and end (label and label + period with every, else label - "
    "period and label) in place of the labels. With aside (side keys, side offsets, groups), "
    "those groups' keys are read from the side keys, and their windows' starts and ends are "
    "positions there.",
};

}  // namespace frames_pybind
