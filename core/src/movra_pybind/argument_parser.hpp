// argument_parser.hpp: the parameters of `extract_features` and the parsing of a vectorcall.
#pragma once

#include <Python.h>

namespace movra_pybind {

// The entry function's parameters, which drive parsing and its messages.
struct EntrySignature {
  const char* function_name;
  const char* parameter;  // the one positional-or-keyword parameter, required
};

inline constexpr EntrySignature kExtractFeaturesSignature{"extract_features", "data"};

// Returns the (borrowed) value of the one parameter from the vectorcall arguments, or raises
// TypeError: too many positionals first, then each keyword in the order given, then a missing
// value.
PyObject* parse_single_argument(const EntrySignature& signature, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);

}  // namespace movra_pybind
