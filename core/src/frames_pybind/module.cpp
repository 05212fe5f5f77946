// module.cpp: the module `movra_frames._native`, initialised in phases, free of the GIL.
#include <Python.h>

#include "frames_pybind/arrow_entry.hpp"
#include "frames_pybind/arrow_table.hpp"
#include "frames_pybind/category_entry.hpp"
#include "frames_pybind/extract_entry.hpp"
#include "frames_pybind/gather_entry.hpp"
#include "frames_pybind/group_entry.hpp"
#include "frames_pybind/missing_entry.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "frames_pybind/repeat_entry.hpp"
#include "frames_pybind/sort_aside_entry.hpp"
#include "frames_pybind/windows_entry.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

// Gathers the entry points into one method table and describes the module to Python's multi-phase
// initialisation. PyInit__native hands over module_def only; the import machinery then creates the
// module and runs exec_module from the slots. An entry point is reachable from Python only if its
// definition stands in this table, before the null entry that ends it.
PyMethodDef methods[] = {extract_def,
                         extract_ranges_def,
                         group_codes_def,
                         dense_codes_def,
                         id_runs_def,
                         count_windows_def,
                         count_window_features_def,
                         time_windows_def,
                         keys_in_order_def,
                         sort_runs_def,
                         read_arrow_def,
                         arrow_table_def,
                         gather_def,
                         float64_columns_def,
                         present_categories_def,
                         category_codes_def,
                         keys_ascend_def,
                         sort_aside_def,
                         repeat_def,
                         any_missing_def,
                         {nullptr, nullptr, 0, nullptr}};

// import_api comes first because the NumPy helpers read the API table it fills. The function is
// noexcept and catches PythonError alone, so a step added here has to report failure that way;
// another exception would terminate the process.
int exec_module(PyObject* module) noexcept {
  try {
    numpy::import_api();
    add_arrow_table_type(module);
    return 0;
  } catch (movra_pybind::PythonError& error) {
    // Python expects -1 together with a set exception, so the caught error is put back before
    // returning.
    std::move(error).restore();
    return -1;
  }
}

// The zero slot ends the list. The version guards are needed because older headers do not define
// those slot names.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // NumPy itself supports a single interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // No Python state is shared between threads: each call reads its arguments on its own thread
    // and computes detached from the interpreter.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The 0 after the docstring is the size of per-module state: none is kept, and multi-phase
// initialisation does not accept a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "movra_frames._native",
    "The native part of movra_frames: features of series in one flat buffer, and the grouping of "
    "a frame's rows into such a buffer.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace frames_pybind

// Returns the definition, not a finished module, so nothing here may rely on NumPy being imported
// yet.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&frames_pybind::module_def); }
