// python_error.hpp: Python exceptions as they travel through the binding layer.
//
// In this layer a failed C API call becomes a thrown `PythonError` that owns the exception taken
// from the interpreter; `InternalFailure`s unwind beside it. Only the boundary of each entry
// (boundary.hpp) turns either back into the interpreter's current exception.
#pragma once

#include <Python.h>

#include <string_view>

#include "movra_pybind/py_ref.hpp"

namespace movra_pybind {

class PythonError {
 public:
  explicit PythonError(PyRef exception) noexcept : exception_(std::move(exception)) {}

  PyObject* exception() const noexcept { return exception_.get(); }
  PyObject* type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())); }
  // Makes the exception the interpreter's current one again.
  void restore() && noexcept;

 private:
  PyRef exception_;
};

// Takes the interpreter's current exception as it is (null when none is pending).
PyRef take_raised_exception() noexcept;

// Makes `exception` the interpreter's current exception.
void set_raised_exception(PyRef exception) noexcept;

// Takes the pending exception from the interpreter (a SystemError when none is pending). A
// `PanicError` coming back out of Python code is not an ordinary error: it is resumed as the
// native failure it stands for, and this throws that `InternalFailure` instead of returning.
PythonError fetch_error();

// Fetches the pending exception and throws it.
[[noreturn]] void throw_pending();

// Raises a new `exception_type` with `message` (UTF-8, NULs included).
[[noreturn]] void throw_new(PyObject* exception_type, std::string_view message);

// A result of a C API call that returns a new reference or NULL with an exception set.
inline PyRef check(PyObject* result) {
  if (result == nullptr) throw_pending();
  return PyRef::steal(result);
}

// A status of a C API call that returns -1 with an exception set.
inline int check_status(int status) {
  if (status < 0) throw_pending();
  return status;
}

// A new object the result must have (str, float, list, dict): when the interpreter cannot make
// it, its exception is printed and the call ends with the internal failure "Python API call
// failed".
PyRef must_create(PyObject* result);

}  // namespace movra_pybind
