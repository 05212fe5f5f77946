// missing_entry.cpp: checks the array, then scans it detached from the interpreter (the array
// stays referenced, so that NumPy refuses to resize it meanwhile; its elements only decide the
// answer, and index nothing).
#include "frames_pybind/missing_entry.hpp"

#include <cstdint>
#include <string>

#include "columnar/missing_scan.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Answers from Python whether an array holds a missing value, choosing the scan by the element
// kind. Everything that needs the interpreter, such as parsing, type checks and error messages,
// happens before run_detached, and the scan itself gets just a raw pointer, a length and the
// interruption check.
PyObject* any_missing(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", nullptr};
    PyObject* values = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:any_missing", const_cast<char**>(keywords),
                                     &values)) {
      movra_pybind::throw_pending();
    }
    if (!numpy::is_array(values)) {
      throw_new(PyExc_TypeError,
                std::string("values must be a NumPy array, not ") + Py_TYPE(values)->tp_name);
    }
    const numpy::ArrayInfo info = numpy::info(values);
    const bool floating = info.kind == numpy::Kind::kFloat;
    // The scans read plain 8-byte elements one after another, so a stride, a swapped byte order or
    // a misaligned start would make the casts below wrong. float32 and int32 fail on item_size,
    // and datetime64 fails on its kind.
    if ((!floating && info.kind != numpy::Kind::kSigned) || info.item_size != 8 ||
        !info.native_order || info.ndim != 1 || !info.contiguous ||
        reinterpret_cast<std::uintptr_t>(info.data) % 8 != 0) {
      throw_new(PyExc_TypeError,
                "values must be a one-dimensional, contiguous and aligned array "
                "of float64 or int64, not " +
                    numpy::dtype_text(values) + " of " + std::to_string(info.ndim) + " dimensions");
    }
    // Declared outside the detached lambda, so the reference is dropped only after run_detached
    // has returned.
    const PyRef keep = PyRef::borrow(values);
    const bool found = run_detached([&](auto interrupted) {
      return floating ? columnar::any_nan(reinterpret_cast<const double*>(info.data), info.size,
                                          interrupted)
                      : columnar::any_int64_min(reinterpret_cast<const std::int64_t*>(info.data),
                                                info.size, interrupted);
    });
    // borrow takes a reference of its own, which is the new reference the caller of a C function
    // expects.
    return PyRef::borrow(found ? Py_True : Py_False);
  });
}

}  // namespace

// The flags must match the function's three parameters: METH_KEYWORDS is what makes Python pass
// kwargs. The cast goes through void (*)() because the signature differs from PyCFunction's.
PyMethodDef any_missing_def = {
    "any_missing",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&any_missing)),
    METH_VARARGS | METH_KEYWORDS,
    "any_missing(values)\n--\n\n"
    "Whether a one-dimensional contiguous array holds a missing value: a NaN among float64, the "
    "smallest int64 (a missing key) among int64.",
};

}  // namespace frames_pybind
