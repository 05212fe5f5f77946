// entry_boundary.hpp: where every entry of the companion turns native outcomes into Python ones.
#pragma once

#include <Python.h>

#include <utility>

#include "extractor/thread_pool.hpp"
#include "movra_pybind/boundary.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {

// Runs `body` as movra_pybind::boundary does (whose forced unwinding passes too), with the
// pool's own trouble met as ordinary outcomes (extractor::pool::FallBackToCaller): where the
// system refuses every worker thread the call computes on the calling thread, and a later call
// starts the workers again; in a child forked during the call (by a signal handler), which the
// call cannot finish, it raises RuntimeError saying so. Neither writes to standard error. The
// entries themselves are not `noexcept`, which would end the process at a forced unwinding.
template <class Body>
PyObject* entry_boundary(Body&& body) {
  const extractor::pool::FallBackToCaller fall_back;
  return movra_pybind::boundary([&] {
    try {
      return std::forward<Body>(body)();
    } catch (const extractor::pool::ForkedDuringCall& forked) {
      movra_pybind::throw_new(PyExc_RuntimeError, forked.message);
    }
  });
}

}  // namespace frames_pybind
