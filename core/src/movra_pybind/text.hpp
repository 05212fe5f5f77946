// text.hpp: Python str objects as UTF-8 text for messages.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace movra_pybind {

// The UTF-8 form of `object`'s str(), with U+FFFD REPLACEMENT CHARACTER for each lone surrogate
// (the only characters without a UTF-8 form). nullopt, with the Python error cleared, when str()
// itself fails.
std::optional<std::string> utf8_text(PyObject* object);

}  // namespace movra_pybind
