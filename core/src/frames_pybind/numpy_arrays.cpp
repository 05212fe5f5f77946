// numpy_arrays.cpp: the companion's own NumPy API table and the array helpers built on it.
#define PY_ARRAY_UNIQUE_SYMBOL movra_frames_ARRAY_API
// Wraps the NumPy C API so that the rest of the binding sees plain structs, spans and PyRef. Some
// functions inspect arrays that callers pass in, others allocate new ones, and the adopt family
// puts an array over memory already filled in C++. An adopted array has a capsule as its base, and
// the capsule's name later tells shared_block and frozen_int64 which kind of block lies beneath.
// import_api must succeed before any other function here is used, since the NumPy macros go
// through the table it loads.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "frames_pybind/numpy_arrays.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <memory>

#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"

namespace frames_pybind::numpy {

using movra_pybind::check;
using movra_pybind::PyRef;

void import_api() {
  if (PyArray_ImportNumPyAPI() < 0) movra_pybind::throw_pending();
}

bool is_array(PyObject* object) { return PyArray_Check(object); }

// Casts without checking, hence the is_array precondition. For an array that is not
// one-dimensional, size and stride are reported as 0, so a caller has to look at ndim before
// trusting an apparent emptiness.
ArrayInfo info(PyObject* object) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int type = descr->type_num;
  Kind kind = Kind::kOther;
  if (type == NPY_BOOL) {
    kind = Kind::kBool;
  } else if (PyTypeNum_ISUNSIGNED(type)) {
    kind = Kind::kUnsigned;
  } else if (PyTypeNum_ISSIGNED(type)) {
    kind = Kind::kSigned;
  } else if (PyTypeNum_ISFLOAT(type) && type != NPY_LONGDOUBLE) {
    // float16 counts as a float too, so callers tell widths apart by item_size. Long double,
    // complex, datetime64, timedelta64, text and object arrays all stay kOther.
    kind = Kind::kFloat;
  }
  const int ndim = PyArray_NDIM(array);
  // The byte order test refuses only the opposite order, so single-byte types, which have none,
  // count as native.
  return ArrayInfo{
      static_cast<const unsigned char*>(PyArray_DATA(array)),
      ndim == 1 ? static_cast<std::size_t>(PyArray_DIM(array, 0)) : 0,
      ndim == 1 ? PyArray_STRIDE(array, 0) : 0,
      static_cast<std::size_t>(PyArray_ITEMSIZE(array)),
      kind,
      PyArray_ISNBO(descr->byteorder),
      PyArray_IS_C_CONTIGUOUS(array) != 0,
      ndim,
  };
}

std::optional<OutputColumns> output_columns(PyObject* object) {
  if (!PyArray_Check(object)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_TYPE(array) != NPY_DOUBLE || PyArray_NDIM(array) != 2 ||
      !PyArray_ISNBO(PyArray_DESCR(array)->byteorder) || !PyArray_ISWRITEABLE(array) ||
      !PyArray_ISALIGNED(array)) {
    return std::nullopt;
  }
  constexpr npy_intp kItem = sizeof(double);
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp columns = PyArray_DIM(array, 1);
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp column_stride = PyArray_STRIDE(array, 1);
  // With a single row NumPy's row stride carries no meaning, so it is not tested.
  if (rows > 1 && row_stride != kItem) return std::nullopt;
  // Rejects negative, fractional and overlapping column strides. Three rows cut from a five-row
  // table have a column stride of 40 bytes, and 40 / 8 = 5 is at least 3, so they pass with
  // column_stride 5.
  const bool apart =
      column_stride > 0 && column_stride % kItem == 0 && column_stride / kItem >= rows;
  if (rows > 0 && columns > 1 && !apart) return std::nullopt;  // with no rows nothing is written
  // A lone column never uses its stride, so rows stands in and keeps column_stride at least rows.
  return OutputColumns{static_cast<double*>(PyArray_DATA(array)), static_cast<std::size_t>(rows),
                       static_cast<std::size_t>(columns),
                       static_cast<std::size_t>(columns > 1 ? column_stride / kItem : rows)};
}

std::optional<std::span<std::int64_t>> output_int64(PyObject* object) {
  if (!PyArray_Check(object)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_TYPE(array) != NPY_INT64 || PyArray_NDIM(array) != 1 ||
      !PyArray_ISNBO(PyArray_DESCR(array)->byteorder) || !PyArray_ISWRITEABLE(array) ||
      !PyArray_ISALIGNED(array)) {
    return std::nullopt;
  }
  const npy_intp count = PyArray_DIM(array, 0);
  // As in output_columns, the stride matters only from the second element on.
  if (count > 1 && PyArray_STRIDE(array, 0) != static_cast<npy_intp>(sizeof(std::int64_t))) {
    return std::nullopt;
  }
  return std::span<std::int64_t>(static_cast<std::int64_t*>(PyArray_DATA(array)),
                                 static_cast<std::size_t>(count));
}

std::string dtype_text(PyObject* array) {
  auto* descr = reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)));
  // The fallback keeps the message usable when no text can be had from the dtype.
  return movra_pybind::utf8_text(descr).value_or("an unknown dtype");
}

// Copies even when the order is already native, so the result never shares memory with the
// argument, and it is contiguous and aligned whatever the input's strides were.
PyRef native_order_copy(PyObject* object) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(array), NPY_NATIVE);
  if (native == nullptr) movra_pybind::throw_pending();
  // Steals the descriptor.
  return check(PyArray_FromArray(
      array, native, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY));
}

// The elements are uninitialised: the caller must write every one before Python sees the array.
PyRef new_float64(std::size_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  return check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
}

PyRef new_int64(std::size_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  return check(PyArray_SimpleNew(1, dims, NPY_INT64));
}

namespace {

// shared_block looks for this name only, so blocks under frozen arrays are never handed out by it.
constexpr char kOwnerName[] = "movra_frames.block";
// The owner of a block that only read-only arrays view.
constexpr char kFrozenOwnerName[] = "movra_frames.frozen_block";

// What the capsule under an array of a block of ours holds: a share of the block (which the
// Arrow exporter may take too), where its bytes lie and how many there are.
struct SharedBlock {
  // Although typed as void, the pointer still runs the destructor of the block's real type when
  // the last share goes.
  std::shared_ptr<const void> keep;
  const unsigned char* data;
  std::size_t bytes;
};

template <const char* kName>
void destroy_owner(PyObject* capsule) {
  // PyCapsule_GetPointer needs the name the capsule was created with, which is why the name is a
  // template parameter. Deleting the record gives up one share; the memory stays while another
  // holder has one.
  delete static_cast<SharedBlock*>(PyCapsule_GetPointer(capsule, kName));
}

// A one-dimensional array of `type` over the first `count` elements of `block` (or, with
// `columns`, a Fortran-ordered one of count / columns rows), which a capsule named `kName` set
// as the array's base then shares.
template <class Owner, const char* kName = kOwnerName>
PyRef adopt(Owner&& block, std::size_t count, int type, std::size_t columns = 0) {
  // Owner must be deduced from an rvalue: an lvalue would make it a reference type, which
  // make_shared cannot hold. From here on only owned is used, since block has been moved from.
  auto owned = std::make_shared<Owner>(std::move(block));
  const auto* data = reinterpret_cast<const unsigned char*>(owned->data());
  auto* shared = new SharedBlock{owned, data, count * sizeof(*owned->data())};
  PyRef owner = PyRef::steal(PyCapsule_New(shared, kName, destroy_owner<kName>));
  if (!owner) {
    // Without a capsule nothing else would free the record; once the capsule exists, its
    // destructor does.
    delete shared;
    movra_pybind::throw_pending();
  }
  // An empty vector may have no storage: NumPy then gets a block of its own.
  PyRef array;
  // Zero columns stands for a one-dimensional array, so a table without columns must not come this
  // way; new_float64_columns handles it beforehand.
  if (columns == 0) {
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    array = check(PyArray_SimpleNewFromData(1, dims, type, owned->data()));
  } else {
    // A count of 6 with 2 columns gives the shape (3, 2). NumPy takes the flags as given when it
    // receives data, so WRITEABLE has to be named.
    npy_intp dims[2] = {static_cast<npy_intp>(count / columns), static_cast<npy_intp>(columns)};
    array = check(PyArray_New(&PyArray_Type, 2, dims, type, nullptr, owned->data(), 0,
                              NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_WRITEABLE, nullptr));
  }
  // Steals the reference to the owner, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
    movra_pybind::throw_pending();
  return array;
}

}  // namespace

std::shared_ptr<const void> shared_block(PyObject* object, const void* data, std::size_t bytes) {
  PyObject* base = object;
  // A view, or a view of a view, leads through its bases to the capsule. An array that owns its
  // memory ends at null.
  while (base != nullptr && PyArray_Check(base))
    base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(base));
  if (base == nullptr || !PyCapsule_IsValid(base, kOwnerName)) return nullptr;
  const auto* shared = static_cast<const SharedBlock*>(PyCapsule_GetPointer(base, kOwnerName));
  const auto* at = static_cast<const unsigned char*>(data);
  // The size is compared first so that shared->bytes - bytes cannot wrap. In a block of 80 bytes,
  // 24 bytes at offset 56 just fit, since 80 - 24 = 56, while offset 64 is refused.
  if (shared->data == nullptr || at < shared->data || bytes > shared->bytes ||
      at - shared->data > static_cast<std::ptrdiff_t>(shared->bytes - bytes))
    return nullptr;
  return shared->keep;
}

PyRef new_float64_columns(std::size_t rows, std::size_t columns) {
  // NumPy allocates empty tables itself, so they have no capsule and shared_block returns null for
  // them.
  if (rows == 0 || columns == 0) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    return check(PyArray_New(&PyArray_Type, 2, dims, NPY_DOUBLE, nullptr, nullptr, 0,
                             NPY_ARRAY_F_CONTIGUOUS, nullptr));
  }
  // The product is taken in bytes and turned back into elements: 3 rows of 2 columns give 3 * 16 =
  // 48 bytes, or 6 doubles.
  columnar::HugeBlock<double> block(runtime::checked_bytes(rows, columns * sizeof(double)) / 8);
  return adopt(std::move(block), rows * columns, NPY_DOUBLE, columns);
}

// count may be less than the block holds, but not more, as the array's length is taken from it
// unchecked.
PyRef adopt_float64(columnar::HugeBlock<double>&& block, std::size_t count) {
  return adopt(std::move(block), count, NPY_DOUBLE);
}

// The bits are relabelled, not converted: a word holding the double 1.0 reads as
// 4607182418800017408.
PyRef adopt_int64_bits(columnar::HugeBlock<std::uint64_t>&& words) {
  // Read before the move, as in the other adopt functions, because the moved-from block need not
  // keep its size.
  const std::size_t count = words.size();
  return adopt(std::move(words), count, NPY_INT64);
}

PyRef adopt_uint32(columnar::HugeBlock<std::uint32_t>&& block) {
  const std::size_t count = block.size();
  return adopt(std::move(block), count, NPY_UINT32);
}

PyRef adopt_int64(columnar::HugeVector<std::int64_t>&& numbers) {
  const std::size_t count = numbers.size();
  return adopt(std::move(numbers), count, NPY_INT64);
}

PyRef adopt_int64(columnar::HugeBlock<std::int64_t>&& numbers) {
  const std::size_t count = numbers.size();
  return adopt(std::move(numbers), count, NPY_INT64);
}

namespace {

template <class Owner>
PyRef adopt_frozen(Owner&& numbers) {
  const std::size_t count = numbers.size();
  // The separate capsule name marks the block as frozen for frozen_int64 and hides it from
  // shared_block, which could otherwise share it.
  PyRef array = adopt<Owner, kFrozenOwnerName>(std::move(numbers), count, NPY_INT64);
  PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
  return array;
}

}  // namespace

PyRef adopt_int64_frozen(columnar::HugeVector<std::int64_t>&& numbers) {
  return adopt_frozen(std::move(numbers));
}

PyRef adopt_int64_frozen(columnar::HugeBlock<std::int64_t>&& numbers) {
  return adopt_frozen(std::move(numbers));
}

const std::int64_t* frozen_int64(PyObject* object) {
  if (!PyArray_Check(object)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // NumPy points a view's base at the object that owns the memory, here the capsule.
  PyObject* base = PyArray_BASE(array);
  // The name is compared by address, not by text, so a capsule made elsewhere with the same
  // wording does not pass. The exact capsule check has to precede PyCapsule_GetName, which sets an
  // exception on other objects.
  if (base == nullptr || !PyCapsule_CheckExact(base) ||
      PyCapsule_GetName(base) != kFrozenOwnerName || PyArray_ISWRITEABLE(array) ||
      PyArray_TYPE(array) != NPY_INT64 || PyArray_NDIM(array) != 1 ||
      !PyArray_IS_C_CONTIGUOUS(array)) {
    return nullptr;
  }
  return static_cast<const std::int64_t*>(PyArray_DATA(array));
}

namespace {

// Maps the column types onto NumPy's numbers; a new ElementType needs a case here, or it would be
// taken for float64.
int type_number(columnar::ElementType type) {
  using E = columnar::ElementType;
  switch (type) {
    case E::kInt8:
      return NPY_INT8;
    case E::kInt16:
      return NPY_INT16;
    case E::kInt32:
      return NPY_INT32;
    case E::kInt64:
      return NPY_INT64;
    case E::kUInt8:
      return NPY_UINT8;
    case E::kUInt16:
      return NPY_UINT16;
    case E::kUInt32:
      return NPY_UINT32;
    case E::kUInt64:
      return NPY_UINT64;
    case E::kFloat16:
      return NPY_HALF;
    case E::kFloat32:
      return NPY_FLOAT32;
    case E::kFloat64:
      return NPY_FLOAT64;
  }
  // Reached only by a value that none of the cases names.
  return NPY_FLOAT64;
}

}  // namespace

PyRef new_of_type(std::size_t count, columnar::ElementType type) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  return check(PyArray_SimpleNew(1, dims, type_number(type)));
}

PyRef new_bool(std::size_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  return check(PyArray_SimpleNew(1, dims, NPY_BOOL));
}

// Such elements cannot be copied as raw bytes without also adjusting their reference counts.
bool holds_references(PyObject* array) {
  return PyDataType_REFCHK(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array)));
}

PyRef new_like(PyObject* array, std::size_t count) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  PyArray_Descr* descr = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array));
  Py_INCREF(descr);  // PyArray_NewFromDescr steals it
  return check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
}

PyRef read_only_view(const void* data, std::size_t count, columnar::ElementType type,
                     std::size_t item_size, PyObject* owner) {
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  const int number = type_number(type);
  PyArray_Descr* descr = PyArray_DescrFromType(number);
  if (descr == nullptr) movra_pybind::throw_pending();
  // The flag must tell the truth, because NumPy picks its access path by it: an 8-byte element at
  // an address that leaves 4 when divided by 8 gets no ALIGNED flag. item_size must not be zero.
  const int aligned =
      reinterpret_cast<std::uintptr_t>(data) % item_size == 0 ? NPY_ARRAY_ALIGNED : 0;
  // Steals the descriptor. Not writeable: the buffer belongs to the Arrow data.
  PyRef array = check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr,
                                           const_cast<void*>(data), aligned, nullptr));
  // PyArray_SetBaseObject steals a reference, so a fresh one is taken and released to it, leaving
  // the caller's own untouched.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()),
                            PyRef::borrow(owner).release()) < 0)
    movra_pybind::throw_pending();
  return array;
}

PyRef adopt_uint8(columnar::HugeVector<std::uint8_t>&& bytes) {
  const std::size_t count = bytes.size();
  return adopt(std::move(bytes), count, NPY_UINT8);
}

// Does not look at the writeable flag, so the pointer must not be used to write into frozen arrays
// or read-only views.
void* data_of(PyObject* array) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)); }

}  // namespace frames_pybind::numpy
