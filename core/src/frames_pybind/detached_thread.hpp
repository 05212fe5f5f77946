// detached_thread.hpp: the calling thread lets other Python threads run for one scope.
#pragma once

#include <Python.h>

#include "extractor/interrupted.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {

// Detaches the calling thread from the interpreter (releasing the GIL where there is one) for its
// lifetime. Inside, no Python object may be touched, except within `attached`.
class DetachedThread {
 public:
  DetachedThread() noexcept : state_(PyEval_SaveThread()) {}
  ~DetachedThread() { PyEval_RestoreThread(state_); }
  DetachedThread(const DetachedThread&) = delete;
  DetachedThread& operator=(const DetachedThread&) = delete;

  // Runs `body` attached again (the interpreter's signal handlers, say); it must not throw.
  template <class Body>
  auto attached(Body&& body) noexcept {
    PyEval_RestoreThread(state_);
    auto result = body();
    state_ = PyEval_SaveThread();
    return result;
  }

 private:
  PyThreadState* state_;
};

// The interruption check for the pool while the calling thread is detached: runs the
// interpreter's signal handlers; true once one of them raised (Ctrl-C), whose exception then
// stays pending on this thread for the caller to take once attached again.
inline bool signal_raised(DetachedThread& detached) noexcept {
  return detached.attached([] { return PyErr_CheckSignals() != 0; });
}

// Runs `body(interrupted)` with the calling thread detached, `interrupted` being the check above
// for the pool, and returns what it returns. When a signal handler stopped it
// (extractor::Interrupted), the handler's exception is raised once the thread is attached again.
template <class Body>
auto run_detached(Body&& body) {
  try {
    DetachedThread detached;
    return body([&detached] { return signal_raised(detached); });
  } catch (const extractor::Interrupted&) {
    movra_pybind::throw_pending();
  }
}

}  // namespace frames_pybind
