// category_entry.hpp: `present_categories` and `category_codes`, the codes of a categorical column
// from its physical numbers and the values of the categories its rows use.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef present_categories_def;
extern PyMethodDef category_codes_def;

}  // namespace frames_pybind
