// detached_thread.hpp: the calling thread lets other Python threads run while a call computes.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "extractor/interrupted.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {

// Detaches the calling thread from the interpreter (releasing the GIL where there is one) until
// `attach`. Inside, no Python object may be touched, except within `attached`.
//
// Attaching again may end the thread: the interpreter ends a daemon thread that comes back while
// it finalises (pthread_exit), and that forced unwinding must reach the thread's start. So the
// thread attaches only in these two functions, neither of them `noexcept`, and never in a
// destructor, which could run while another exception unwinds (and then end the process).
class DetachedThread {
 public:
  DetachedThread() noexcept : state_(PyEval_SaveThread()) {}
  DetachedThread(const DetachedThread&) = delete;
  DetachedThread& operator=(const DetachedThread&) = delete;

  void attach() { PyEval_RestoreThread(state_); }

  // Runs `body` attached again (the interpreter's signal handlers, say); it must not throw.
  template <class Body>
  auto attached(Body&& body) {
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
inline bool signal_raised(DetachedThread& detached) {
  return detached.attached([] { return PyErr_CheckSignals() != 0; });
}

// Runs `body(interrupted)` with the calling thread detached, `interrupted` being the check above
// for the pool, and returns what it returns. Whatever it throws goes on once the thread is
// attached again; extractor::Interrupted (a signal handler stopped it) becomes the handler's
// exception. The forced unwinding of a thread that the interpreter ended in the check goes on as
// it is, without attaching: the thread no longer can. (It carries no exception object: catching
// it binds a reference to null, which the undefined-behaviour sanitizer would report, so that
// check is off here and the function is not inlined into code that has it.)
template <class Body>
__attribute__((noinline, no_sanitize("null"))) auto run_detached(Body&& body) {
  DetachedThread detached;
  const auto interrupted = [&detached] { return signal_raised(detached); };
  using Result = std::invoke_result_t<Body&, decltype(interrupted)>;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Result>) {
      body(interrupted);
      result.emplace(true);
    } else {
      result.emplace(body(interrupted));
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  detached.attach();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const extractor::Interrupted&) {
      movra_pybind::throw_pending();
    }
  }
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace frames_pybind
