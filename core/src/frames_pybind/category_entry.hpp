// category_entry.hpp: `present_categories` and `category_codes`, the codes of a categorical column
// from its physical numbers and the values of the categories its rows use, and `keys_ascend`,
// whether those values are in order already.
#pragma once

#include <Python.h>

namespace frames_pybind {

extern PyMethodDef present_categories_def;
extern PyMethodDef category_codes_def;
extern PyMethodDef keys_ascend_def;

}  // namespace frames_pybind
