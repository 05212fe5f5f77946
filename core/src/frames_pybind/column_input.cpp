// column_input.cpp: element types from NumPy's dtypes, with messages that name the column.
#include "frames_pybind/column_input.hpp"

#include <algorithm>
#include <limits>

#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"

namespace frames_pybind {
namespace {

using columnar::ElementType;
using movra_pybind::check;
using movra_pybind::throw_new;

// Turns NumPy arrays into raw column descriptions, each kept together with a reference to the
// array it points into. read_column does the checking in order: array, dimensions, element type,
// length, and only then a byte-order copy, so a rejected array is not copied. read_chunks applies
// it to each item and records running row offsets, which ChunkedInput::locate searches later.
// These functions use Python objects and raise Python errors, so they need an attached thread,
// except locate, which reads only C++ memory.
bool element_type(const numpy::ArrayInfo& info, ElementType& type) {
  using K = numpy::Kind;
  static constexpr ElementType kSigned[] = {ElementType::kInt8, ElementType::kInt16,
                                            ElementType::kInt32, ElementType::kInt64};
  static constexpr ElementType kUnsigned[] = {ElementType::kUInt8, ElementType::kUInt16,
                                              ElementType::kUInt32, ElementType::kUInt64};
  // The item size becomes an index into the tables above: an int32 has 4 bytes, giving 2 and so
  // kInt32.
  const int log2 = info.item_size == 1 ? 0 : info.item_size == 2 ? 1 : info.item_size == 4 ? 2 : 3;
  if (info.kind == K::kSigned) {
    type = kSigned[log2];
  } else if (info.kind == K::kUnsigned) {
    // Index 0 would be a one-byte float, which has no element type here, so it falls through to
    // false.
    type = kUnsigned[log2];
  } else if (info.kind == K::kFloat && log2 >= 1) {
    type = log2 == 1   ? ElementType::kFloat16
           : log2 == 2 ? ElementType::kFloat32
                       : ElementType::kFloat64;
  } else {
    return false;
  }
  return true;
}

bool accepted(Accepts accepts, const numpy::ArrayInfo& info, ElementType type) {
  const bool integer = info.kind == numpy::Kind::kSigned || info.kind == numpy::Kind::kUnsigned;
  switch (accepts) {
    case Accepts::kIntegers: return integer;
    // element_type has already refused whatever is neither integer nor float, so nothing is left
    // to exclude.
    case Accepts::kReals: return true;
    case Accepts::kIntOrFloat64:
      return type == ElementType::kInt64 || type == ElementType::kFloat64;
    // Not reached from read_column, which tests boolean arrays by their kind and skips this
    // function.
    case Accepts::kBytes: return false;
  }
  return false;
}

// The phrase completes "must hold ..., not ..." in read_column's message.
const char* expected(Accepts accepts) {
  switch (accepts) {
    case Accepts::kIntegers: return "integers";
    case Accepts::kReals: return "real numbers (floats or integers)";
    case Accepts::kIntOrFloat64: return "int64 or float64";
    case Accepts::kBytes: return "booleans";
  }
  return "";
}

}  // namespace

ColumnInput read_column(PyObject* object, Accepts accepts, const std::string& what,
                        std::size_t rows) {
  if (!numpy::is_array(object)) {
    throw_new(PyExc_TypeError, what + " must be a NumPy array, not " +
                                   std::string(Py_TYPE(object)->tp_name));
  }
  ColumnInput input;
  input.array = movra_pybind::PyRef::borrow(object);
  numpy::ArrayInfo info = numpy::info(object);
  if (info.ndim != 1) {
    throw_new(PyExc_ValueError, what + " must be one-dimensional, not " +
                                    std::to_string(info.ndim) + "-dimensional");
  }
  // Boolean arrays keep this initial value, as element_type is not run for them; readers of a mask
  // must go by its data and not by its type.
  ElementType type = ElementType::kFloat64;
  const bool is_bytes = accepts == Accepts::kBytes;
  const bool known = is_bytes ? (info.kind == numpy::Kind::kBool)
                              : element_type(info, type) && accepted(accepts, info, type);
  if (!known) {
    throw_new(PyExc_TypeError, what + " must hold " + expected(accepts) + ", not " +
                                   numpy::dtype_text(object));
  }
  if (rows != std::numeric_limits<std::size_t>::max() && info.size != rows) {
    throw_new(PyExc_ValueError, what + " has " + std::to_string(info.size) + " rows, not " +
                                    std::to_string(rows));
  }
  // Single bytes have no order to swap. After the copy, info must be read again, since data and
  // stride now belong to the new array, whose reference replaces the original's.
  if (!info.native_order && info.item_size > 1) {
    input.array = numpy::native_order_copy(object);
    info = numpy::info(input.array.get());
  }
  input.column = columnar::Column{info.data, info.stride, type};
  input.size = info.size;
  return input;
}

ChunkedInput read_chunks(PyObject* object, Accepts accepts, const std::string& what,
                         std::size_t rows) {
  // A tuple of the list's items: reading an array runs no Python code that could change it,
  // but a copy makes the count and the items one reading whatever does.
  const movra_pybind::PyRef items = check(PySequence_Tuple(object));
  ChunkedInput input;
  // The leading 0 makes starts one longer than chunks: chunks of 3, 0 and 2 rows give 0, 3, 3, 5.
  input.starts.push_back(0);
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
    // A single chunk may have whatever length it likes; only the total is compared with `rows`,
    // after the loop.
    ColumnInput chunk = read_column(PyTuple_GET_ITEM(items.get(), k), accepts, what,
                                    std::numeric_limits<std::size_t>::max());
    input.rows += chunk.size;
    input.starts.push_back(input.rows);
    // Copied before the chunk is moved away on the next line. The copy's pointer stays valid as
    // long as the matching entry of `chunks` holds the array.
    input.columns.push_back(chunk.column);
    input.chunks.push_back(std::move(chunk));
  }
  if (rows != std::numeric_limits<std::size_t>::max() && input.rows != rows) {
    throw_new(PyExc_ValueError,
              what + " has " + std::to_string(input.rows) + " rows, not " + std::to_string(rows));
  }
  return input;
}

// Finds the first start above `row` and steps back one. With starts 0, 3, 3, 5, row 3 lands in
// chunk 2 at place 0, passing over the empty chunk 1. A row equal to the total would index past
// the last chunk. The pointer refers into `chunks`, so it lasts only while that vector is
// unchanged.
std::pair<const ColumnInput*, std::size_t> ChunkedInput::locate(std::size_t row) const {
  const auto after = std::upper_bound(starts.begin(), starts.end(), row);
  const auto k = static_cast<std::size_t>(after - starts.begin() - 1);
  return {&chunks[k], row - starts[k]};
}

void raise_inexact_value(const ColumnInput& values, std::size_t row, const std::string& what) {
  // Fetched as a Python object so that the message shows the value as text; `row` counts within
  // this one array, so for chunked input it is the place locate gives. If fetching fails, that
  // error is raised instead.
  movra_pybind::PyRef item = movra_pybind::check(
      PySequence_GetItem(values.array.get(), static_cast<Py_ssize_t>(row)));
  throw_new(PyExc_TypeError,
            what + " holds " + movra_pybind::utf8_text(item.get()).value_or("a value") +
                ", which float64 cannot hold exactly (convert the column to float64 yourself "
                "if rounding is acceptable)");
}

}  // namespace frames_pybind
