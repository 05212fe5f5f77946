// module.cpp: the module `movra`, its initialisation, and the entry `extract_features`.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "extractor/extract_features.hpp"
#include "extractor/thread_pool.hpp"
#include "movra_pybind/argument_parser.hpp"
#include "movra_pybind/boundary.hpp"
#include "movra_pybind/input_conversion.hpp"
#include "movra_pybind/once_cell.hpp"
#include "movra_pybind/phase_timer.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/result_conversion.hpp"

namespace movra_pybind {
namespace {

constexpr int kApiVersion = 1013;

PyObject* extract_features(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Not `noexcept`: see `boundary`.
  return boundary([&] {
    // The pool's own trouble is an internal failure here, also when this call comes from Python
    // code that a call of the frame companion runs (which falls back to its calling thread).
    const extractor::pool::FallBackToCaller pool_failures_raise(false);
    PyObject* data = parse_single_argument(kExtractFeaturesSignature, args, nargs, kwnames);
    std::vector<extractor::ItemFeatures> results;
    {
      BorrowedBatch batch = timed(Phase::kInput, [&] { return convert_data(data); });
      // Declared after the batch, so destroyed before it: the views point into its arrays.
      std::vector<extractor::SeriesMap> maps =
          timed(Phase::kViews, [&] { return series_maps(batch); });
      // The calling thread stays attached while the pool computes; the arrays stay borrowed.
      // While it waits it runs the interpreter's signal handlers: one that raises (Ctrl-C) ends
      // the call with that exception, once no task reads the arrays any more. The exception is
      // taken from the interpreter at once and travels like any other Python error, so it is set
      // again only after every array has been released.
      results = timed(Phase::kEngine, [&] {
        return extractor::extract_features(maps, [] {
          if (PyErr_CheckSignals() != 0) throw_pending();
          return false;
        });
      });
      // Every borrow and array reference ends here, before any result object exists.
      timed(Phase::kUnborrow, [&] {
        [[maybe_unused]] const auto released_views = std::move(maps);
        [[maybe_unused]] const auto released_arrays = std::move(batch);
      });
    }
    PyRef list = timed(Phase::kResult, [&] { return to_python(results); });
    timed(Phase::kRelease, [&] { [[maybe_unused]] const auto released = std::move(results); });
    report_phases();
    return list;
  });
}

PyMethodDef extract_features_def = {
    "extract_features",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&extract_features)),
    METH_FASTCALL | METH_KEYWORDS,
    "extract_features(data)\n--\n\n",
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "movra",
    "Summary statistics of float64 series, as a Python module implemented in native code.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> owner_interpreter{-1};
OnceCell module_object("the module object");

void add_function(PyObject* module) {
  PyRef name_object = check(PyModule_GetNameObject(module));
  PyRef function = check(PyCMethod_New(&extract_features_def, module, name_object.get(), nullptr));
  PyRef name = check(PyObject_GetAttrString(function.get(), "__name__"));
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PythonError error = fetch_error();
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) throw error;
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  check_status(PyList_Append(all.get(), name.get()));
  check_status(PyObject_SetAttr(module, name.get(), function.get()));
}

PyRef create_module() {
  PyRef module = check(PyModule_Create2(&module_def, kApiVersion));
#ifdef Py_GIL_DISABLED
  // The module needs the GIL: a free-threaded interpreter turns it on when importing it. (3.13 to
  // 3.15 declare the call in free-threaded builds only; with the GIL there is nothing to declare.)
  check_status(PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_USED));
#endif
  add_function(module.get());
  return module;
}

PyRef init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) throw_pending();
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    throw_new(PyExc_ImportError,
              "movra does not support subinterpreters: it can be imported only "
              "in the interpreter that first imported it");
  }
  // One module object per process; a concurrent first import waits for this one.
  return PyRef::borrow(module_object.get_or_init(create_module));
}

}  // namespace
}  // namespace movra_pybind

PyMODINIT_FUNC PyInit_movra() { return movra_pybind::boundary(movra_pybind::init_module); }
