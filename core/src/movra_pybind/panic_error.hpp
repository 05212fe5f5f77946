// panic_error.hpp: the Python exception type that native failures become.
#pragma once

#include <Python.h>

#include <string>

#include "movra_pybind/py_ref.hpp"

namespace movra_pybind {

// `native_runtime.PanicError`, derived from BaseException only; made on first need, once per
// process. Failing to make it is itself an internal failure.
PyObject* panic_error_type();

// True when `exception` is exactly a `PanicError` (a subclass does not count). Makes the type on
// first need, like `panic_error_type`.
bool is_panic_error(PyObject* exception);

// A `PanicError` that came back out of Python code the module called: writes a notice and its
// traceback to standard error, then resumes a native failure with the same message.
[[noreturn]] void resume_panic_from_python(PyRef exception);

// Makes a new `PanicError` carrying `message` the current exception. Failing here cannot be
// reported any further, so it aborts the process.
void set_panic_error(const std::string& message) noexcept;

}  // namespace movra_pybind
