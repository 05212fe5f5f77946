// boundary.hpp: the one place per entry from Python where native failures become exceptions.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <new>
#include <string>

#include "movra_pybind/panic_error.hpp"
#include "movra_pybind/py_ref.hpp"
#include "movra_pybind/python_error.hpp"
#include "runtime/fallible_allocation.hpp"
#include "runtime/internal_failure.hpp"

namespace movra_pybind {

inline constexpr const char* kFailureWithoutText = "native code failed without a message";

// Runs `body`, which returns a new reference or throws. Returns what it returns; or sets the
// Python error it threw (a signal handler's among them); or MemoryError for a refused
// allocation; or, for an internal failure, sets `PanicError` with the failure's message.
// Everything the body held is released by the time its failure arrives here. No exception
// unwinds past this function.
//
// One unwinding is not an exception and passes through: the forced unwinding of `pthread_exit`,
// with which the interpreter ends a daemon thread that re-attaches during finalisation. It must
// reach the thread's start, so this function is not `noexcept` (which would abort the process
// there), and nothing of it touches the interpreter, which this thread can no longer use. It
// carries no exception object: catching it binds a reference to null, which the
// undefined-behaviour sanitizer would report (so that check is off here, and the function is not
// inlined into callers that have it).
template <class Body>
__attribute__((noinline, no_sanitize("null"))) PyObject* boundary(Body&& body) {
  try {
    return body().release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (PythonError& error) {
    std::move(error).restore();
  } catch (const runtime::InternalFailure& failure) {
    set_panic_error(failure.message().empty() ? kFailureWithoutText : failure.message());
  } catch (const runtime::AllocationRefused&) {
    // Only the frame companion allocates this way (movra's own allocations end the process):
    // what it held is released by now, so the process goes on.
    PyErr_NoMemory();
  } catch (const std::bad_alloc&) {
    // Raised by allocations inside the C++ runtime library, which bypass this module's own
    // allocation functions; memory exhaustion ends the process all the same.
    runtime::abort_out_of_memory();
  } catch (...) {
    // Any other C++ exception (std::length_error from a container, say) is a failure like any
    // other: reported here, where it is caught, and raised as PanicError saying what it was.
    set_panic_error(runtime::report_foreign_exception());
  }
  return nullptr;
}

}  // namespace movra_pybind
