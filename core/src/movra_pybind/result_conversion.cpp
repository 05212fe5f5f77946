// result_conversion.cpp: building the result objects.
#include "movra_pybind/result_conversion.hpp"

#include <string>

#include "movra_pybind/python_error.hpp"

namespace movra_pybind {
namespace {

PyRef make_str(const std::string& utf8) {
  return must_create(
      PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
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

PyRef to_python(const std::vector<extractor::ItemFeatures>& items) {
  PyRef list = must_create(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    make_dict(items[i], make_feature_dict).release());
  }
  return list;
}

}  // namespace movra_pybind
