// text.cpp: str() to UTF-8, replacing what UTF-8 cannot hold.
#include "movra_pybind/text.hpp"

#include <vector>

#include "movra_pybind/py_ref.hpp"

namespace movra_pybind {
namespace {

// A copy of `text` in which every lone surrogate is U+FFFD. (The UTF-8 codec's "replace" error
// handler would give '?' instead.)
PyRef with_replacement_characters(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  std::vector<Py_UCS4> characters(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    characters[static_cast<std::size_t>(i)] = Py_UNICODE_IS_SURROGATE(c) ? 0xFFFD : c;
  }
  return PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters.data(), length));
}

}  // namespace

std::optional<std::string> utf8_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr && text) {
    PyErr_Clear();  // lone surrogates: replace them and try again
    text = with_replacement_characters(text.get());
    utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  }
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace movra_pybind
