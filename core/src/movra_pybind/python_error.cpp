// python_error.cpp: taking exceptions from the interpreter and raising new ones.
#include "movra_pybind/python_error.hpp"

#include "movra_pybind/panic_error.hpp"
#include "runtime/internal_failure.hpp"

namespace movra_pybind {
PyRef take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  // Before 3.12 the fetched value may be null or a bare argument such as a str; normalizing makes
  // it an instance, which callers rely on when they read its type with Py_TYPE.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Only the value is kept, so the traceback has to travel on it.
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void set_raised_exception(PyRef exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore takes over all three references: `value` was released above,
  // PyException_GetTraceback returns a new one or null, but Py_TYPE only borrows.
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void PythonError::restore() && noexcept { set_raised_exception(std::move(exception_)); }

PythonError fetch_error() {
  PyRef exception = take_raised_exception();
  // Guarantees a non-null exception below, since is_panic_error dereferences it.
  if (!exception) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exception = take_raised_exception();
  }
  if (is_panic_error(exception.get())) resume_panic_from_python(std::move(exception));
  return PythonError(std::move(exception));
}

void throw_pending() { throw fetch_error(); }

void throw_new(PyObject* exception_type, std::string_view message) {
  // Made with its length, so that a message holding a NUL (from a type name, say) stays whole.
  PyRef text = must_create(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // Takes its own reference to the text, so `text` still drops its one while throw_pending
  // unwinds.
  PyErr_SetObject(exception_type, text.get());
  throw_pending();
}

PyRef must_create(PyObject* result) {
  if (result == nullptr) {
    // Printing also clears the exception, so none stays pending while the InternalFailure unwinds.
    PyErr_Print();
    runtime::raise_failure("Python API call failed");
  }
  return PyRef::steal(result);
}

}  // namespace movra_pybind
