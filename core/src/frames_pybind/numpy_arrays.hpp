// numpy_arrays.hpp: the NumPy C API uses of the companion's binding, behind plain functions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "columnar/huge_pages.hpp"
#include "columnar/typed_column.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind::numpy {

// Obtains NumPy's API table (importing NumPy); at module execution. Throws PythonError.
void import_api();

// What the binding needs to know of an array's element type.
enum class Kind : std::uint8_t { kSigned, kUnsigned, kFloat, kBool, kOther };

struct ArrayInfo {
  const unsigned char* data;
  std::size_t size;       // elements along the one dimension
  std::ptrdiff_t stride;  // bytes
  std::size_t item_size;  // bytes
  Kind kind;
  bool native_order;
  bool contiguous;
  int ndim;
};

bool is_array(PyObject* object);
// Only for objects that pass is_array.
ArrayInfo info(PyObject* array);
// str() of the array's dtype ("float32", ">f8"), for messages.
std::string dtype_text(PyObject* array);
// The array with the same dtype in native byte order (a copy), or a float64 copy of it.
movra_pybind::PyRef native_order_copy(PyObject* array);
// A new float64 array of the given shape, column by column (Fortran order), uninitialised:
// each column is contiguous, as frame libraries hold them. Its block is shared (`shared_block`).
movra_pybind::PyRef new_float64_columns(std::size_t rows, std::size_t columns);
// The block of an array `new_float64_columns` made, under `array` (it or a view of it), where
// the `bytes` at `data` lie inside it; else null. Whoever holds it keeps the block alive without
// the interpreter.
std::shared_ptr<const void> shared_block(PyObject* array, const void* data, std::size_t bytes);
movra_pybind::PyRef new_float64(std::size_t count);
movra_pybind::PyRef new_int64(std::size_t count);
// One-dimensional arrays over the first `count` elements of a block (all of a vector's), which
// they take over: no copy.
movra_pybind::PyRef adopt_float64(columnar::HugeBlock<double>&& block, std::size_t count);
movra_pybind::PyRef adopt_uint32(columnar::HugeBlock<std::uint32_t>&& block);
movra_pybind::PyRef adopt_int64(columnar::HugeVector<std::int64_t>&& numbers);
movra_pybind::PyRef adopt_int64(columnar::HugeBlock<std::int64_t>&& numbers);
movra_pybind::PyRef adopt_uint8(columnar::HugeVector<std::uint8_t>&& bytes);
// The same, read-only: NumPy refuses to make such an array (or any view of it) writeable, and no
// other array shares its block, so nothing can change its elements while it lives.
movra_pybind::PyRef adopt_int64_frozen(columnar::HugeVector<std::int64_t>&& numbers);
movra_pybind::PyRef adopt_int64_frozen(columnar::HugeBlock<std::int64_t>&& numbers);
// The elements of an array made by adopt_int64_frozen (or a contiguous view of one), which no
// one can write, or nullptr for any other array.
const std::int64_t* frozen_int64(PyObject* array);
// A new one-dimensional array of `count` elements of `type` (bool for `missing_mask`),
// uninitialised.
movra_pybind::PyRef new_of_type(std::size_t count, columnar::ElementType type);
movra_pybind::PyRef new_bool(std::size_t count);
// Whether the array's elements hold Python references (dtype object, or records with such a field).
bool holds_references(PyObject* array);
// A new one-dimensional array of `count` elements of `array`'s own dtype, uninitialised.
movra_pybind::PyRef new_like(PyObject* array, std::size_t count);
// A read-only one-dimensional array over `count` elements of `type` (of `item_size` bytes) at
// `data`, any alignment, which `owner` keeps valid: the array holds a reference to it.
movra_pybind::PyRef read_only_view(const void* data, std::size_t count, columnar::ElementType type,
                                   std::size_t item_size, PyObject* owner);
// An int64 array over 64-bit words (an int64 or the bits of a double each).
movra_pybind::PyRef adopt_int64_bits(columnar::HugeBlock<std::uint64_t>&& words);
// Writable data of an array made by the functions above.
void* data_of(PyObject* array);

// A two-dimensional float64 table to write into: element (i, j) at data[j * column_stride + i].
struct OutputColumns {
  double* data;
  std::size_t rows;
  std::size_t columns;
  std::size_t column_stride;  // elements, at least `rows`: the columns do not overlap
  std::size_t span() const noexcept {  // elements from the first to one past the last
    return rows == 0 || columns == 0 ? 0 : (columns - 1) * column_stride + rows;
  }
};
// `array` as such a table where it is a writable, aligned float64 array in native byte order of
// two dimensions, each column contiguous and the columns apart (a block of rows of a table made
// by new_float64_columns is one; a table of no rows is one whatever its strides); nullopt
// otherwise.
std::optional<OutputColumns> output_columns(PyObject* array);
// The elements of `array` where it is a writable, aligned, contiguous one-dimensional int64 array
// in native byte order; nullopt otherwise.
std::optional<std::span<std::int64_t>> output_int64(PyObject* array);

}  // namespace frames_pybind::numpy
