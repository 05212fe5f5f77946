// cast_failure.hpp: the TypeError raised when part of `data` has the wrong type.
#pragma once

#include <Python.h>

namespace movra_pybind {

// What a part of `data` failed to become; each has a fixed name in messages.
enum class CastTarget { kSequence, kDict, kStr, kNdarray };

// Raises TypeError "'T' object cannot be cast as 'X'" for the type T of `object`, target X.
[[noreturn]] void throw_cast_failure(PyObject* object, CastTarget target);

}  // namespace movra_pybind
