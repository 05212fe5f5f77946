// numpy_api.cpp: the NumPy API table, obtained lazily, and the array checks built on it.
#define PY_ARRAY_UNIQUE_SYMBOL movra_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "movra_pybind/numpy_api.hpp"

#include <numpy/arrayobject.h>

#include <atomic>

#include "movra_pybind/once_cell.hpp"
#include "movra_pybind/py_ref.hpp"
#include "runtime/internal_failure.hpp"

namespace movra_pybind::numpy {
namespace {

InitLock table_lock;
std::atomic<bool> table_ready{false};

void ensure_api_table() {
  // NumPy's import writes PyArray_API once, under the lock; the flag publishes it.
  if (table_ready.load(std::memory_order_acquire)) return;
  InitGuard guard(table_lock);
  // Code that NumPy's import runs (an import hook, a module proxy) called the module again.
  if (guard.reentered()) throw_reentrant_use("NumPy is still being imported", PyExc_ImportError);
  if (table_ready.load(std::memory_order_relaxed)) return;
  // NumPy's own import finds the table in numpy._core (NumPy 2) or numpy.core (NumPy 1), and
  // prints why when it cannot.
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Clear();
    runtime::raise_failure("Failed to access NumPy array API capsule");
  }
  table_ready.store(true, std::memory_order_release);
}

}  // namespace

bool is_float64_vector(PyObject* object) {
  ensure_api_table();
  if (!PyArray_Check(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 1) return false;
  PyArray_Descr* descr = PyArray_DESCR(array);
  PyRef float64 = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (reinterpret_cast<PyObject*>(descr) == float64.get()) return true;
  return PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(float64.get())) != 0;
}

std::optional<features::common::SeriesView> contiguous_view(PyObject* object) noexcept {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  const int flags = PyArray_FLAGS(array);
  const void* data = PyArray_DATA(array);
  if ((flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) == 0 || data == nullptr) {
    return std::nullopt;
  }
  // The count is the product of the dimensions (one of them, for an array that passed the check).
  return features::common::SeriesView{data, static_cast<std::size_t>(PyArray_SIZE(array))};
}

}  // namespace movra_pybind::numpy
