// argument_parser.cpp: argument parsing with the interpreter's familiar messages.
#include "movra_pybind/argument_parser.hpp"

#include <cstring>
#include <string>

#include "movra_pybind/python_error.hpp"

namespace movra_pybind {
namespace {

[[noreturn]] void throw_type_error(const std::string& message) {
  throw_new(PyExc_TypeError, message);
}

bool keyword_matches(PyObject* keyword, const char* parameter) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (utf8 == nullptr) {  // no UTF-8 form: matches nothing
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(size) == std::strlen(parameter) &&
         std::memcmp(utf8, parameter, static_cast<std::size_t>(size)) == 0;
}

// The keyword's str() goes into the message as a str, not through UTF-8: a keyword without a
// UTF-8 form (a lone surrogate) is reported as it is, like any other.
[[noreturn]] void throw_unexpected_keyword(const std::string& display, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", display.c_str(),
               keyword);
  throw_pending();
}

}  // namespace

PyObject* parse_single_argument(const EntrySignature& signature, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  const std::string display = std::string(signature.function_name) + "()";
  if (nargs > 1) {
    throw_type_error(display + " takes 1 positional arguments but " + std::to_string(nargs) +
                     " were given");
  }
  PyObject* value = nargs == 1 ? args[0] : nullptr;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    if (!keyword_matches(keyword, signature.parameter)) {
      throw_unexpected_keyword(display, keyword);
    }
    if (value != nullptr) {
      throw_type_error(display + " got multiple values for argument '" + signature.parameter + "'");
    }
    value = args[nargs + i];
  }
  if (value == nullptr) {
    throw_type_error(display + " missing 1 required positional argument: '" + signature.parameter +
                     "'");
  }
  return value;
}

}  // namespace movra_pybind
