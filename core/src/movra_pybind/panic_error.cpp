// panic_error.cpp: the PanicError type, raising it, and taking it back from Python code.
#include "movra_pybind/panic_error.hpp"

#include <cstdio>

#include "movra_pybind/once_cell.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"
#include "runtime/internal_failure.hpp"

namespace movra_pybind {
namespace {

constexpr const char* kDoc =
    "The exception raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, this exception derives from BaseException, so that it typically\n"
    "propagates all the way through the stack and makes the interpreter exit.\n";

constexpr const char* kReturnedWithoutText =
    "a PanicError came back from Python code without a readable message";

OnceCell panic_type("the PanicError type");

PyRef make_panic_error_type() {
  PyObject* type =
      PyErr_NewExceptionWithDoc("native_runtime.PanicError", kDoc, PyExc_BaseException, nullptr);
  if (type == nullptr) {
    // The error cannot be fetched the usual way: a fetch compares with this very type.
    std::string message = "Failed to initialize new exception type.";
    PyRef raised = take_raised_exception();
    if (const std::optional<std::string> detail =
            raised ? utf8_text(raised.get()) : std::nullopt) {
      message += " ";
      message += *detail;
    }
    PyErr_Clear();
    runtime::raise_failure(std::move(message));
  }
  return PyRef::steal(type);
}

}  // namespace

PyObject* panic_error_type() { return panic_type.get_or_init(make_panic_error_type); }

bool is_panic_error(PyObject* exception) {
  // Python code run while the type is being made cannot hold an instance of it yet.
  PyObject* type = panic_type.get_or_init_unless_reentered(make_panic_error_type);
  return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(exception)) == type;
}

void resume_panic_from_python(PyRef exception) {
  std::string message = utf8_text(exception.get()).value_or(kReturnedWithoutText);
  std::fputs(
      "--- PanicError from Python code is resumed as a native failure ---\n"
      "Python stack trace below:\n",
      stderr);
  std::fflush(stderr);
  set_raised_exception(std::move(exception));
  PyErr_PrintEx(0);
  runtime::resume_failure(
      runtime::InternalFailure(std::move(message), std::source_location::current()));
}

void set_panic_error(const std::string& message) noexcept {
  try {
    PyObject* type = panic_error_type();
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) runtime::abort_with_report("uncaught panic at ffi boundary");
    PyErr_SetObject(type, text.get());
  } catch (PythonError& error) {
    // Only a re-entrant use of the type while it is being made ends here: this call raises the
    // RuntimeError that says so.
    std::move(error).restore();
  } catch (...) {
    runtime::abort_with_report("uncaught panic at ffi boundary");
  }
}

}  // namespace movra_pybind
