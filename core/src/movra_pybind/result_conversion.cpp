// result_conversion.cpp: building the result objects.
#include "movra_pybind/result_conversion.hpp"

#include <cstring>
#include <string_view>

#include "movra_pybind/python_error.hpp"

namespace movra_pybind {
namespace {

bool is_ascii(std::string_view text) noexcept {
  unsigned char seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// A new str holding `utf8`, never interned and never shared. ASCII text (every feature name,
// most series names) is copied straight into a new compact str, which is what decoding it would
// build; other text is decoded. The decoder hands out the interpreter's shared one-character
// strs, so a one-character result is copied into a new one. Only the empty text is the
// interpreter's one empty str.
PyRef make_str(std::string_view utf8) {
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  if (size != 0 && is_ascii(utf8)) {
    PyRef text = must_create(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_1BYTE_DATA(text.get()), utf8.data(), utf8.size());
    return text;
  }
  PyRef decoded = must_create(PyUnicode_FromStringAndSize(utf8.data(), size));
  if (PyUnicode_GET_LENGTH(decoded.get()) != 1) return decoded;
  PyRef text = must_create(PyUnicode_New(1, PyUnicode_READ_CHAR(decoded.get(), 0)));
  // Cannot fail for a new str of the right kind; if it did, it fails as a constructor does.
  if (PyUnicode_CopyCharacters(text.get(), 0, decoded.get(), 0, 1) < 0) return must_create(nullptr);
  return text;
}

template <class Map, class ValueToPython>
PyRef make_dict(const Map& map, ValueToPython value_to_python) {
  PyRef dict = must_create(PyDict_New());
  for (const auto& [name, value] : map) {
    PyRef key = make_str(name);
    PyRef converted = value_to_python(value);
    check_status(PyDict_SetItem(dict.get(), key.get(), converted.get()));
  }
  return dict;
}

PyRef make_float(double value) { return must_create(PyFloat_FromDouble(value)); }

PyRef make_feature_dict(const extractor::FeatureMap& features) {
  return make_dict(features, make_float);
}

}  // namespace

PyRef to_python(std::vector<extractor::ItemFeatures>& items) {
  PyRef list = must_create(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    make_dict(items[i], make_feature_dict).release());
    // Released while its memory is still in the cache rather than in a second pass over all.
    [[maybe_unused]] const extractor::ItemFeatures converted = std::move(items[i]);
  }
  return list;
}

}  // namespace movra_pybind
