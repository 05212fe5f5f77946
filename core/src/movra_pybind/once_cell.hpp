// once_cell.hpp: process-wide Python objects made once, by whichever thread needs them first.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "movra_pybind/py_ref.hpp"
#include "movra_pybind/python_error.hpp"

namespace movra_pybind {

// The lock of a one-time initialisation, which knows the thread that holds it. Initialising runs
// Python code (an import, say), and that code can call back into this module and need the very
// value being made; waiting for the lock would then mean waiting for itself. Such a re-entrant
// use is told apart from a wait for another thread, and refused at once.
class InitLock {
 public:
  // Locks for a thread attached to the interpreter. While it has to wait, the thread detaches, so
  // the holder can run Python code that needs other threads to reach a safe point or, with the
  // GIL on, needs the GIL. Returns false, without locking, when the calling thread holds the
  // lock already.
  bool lock_unless_held_here() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread ever stores its own id, so seeing it means this thread holds the lock.
    if (holder_.load(std::memory_order_relaxed) == self) return false;
    if (!mutex_.try_lock()) {
      PyThreadState* detached = PyEval_SaveThread();
      mutex_.lock();
      PyEval_RestoreThread(detached);
    }
    holder_.store(self, std::memory_order_relaxed);
    return true;
  }
  void unlock() noexcept {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

// Holds an `InitLock` for the scope, unless the calling thread held it already (`reentered`).
class InitGuard {
 public:
  explicit InitGuard(InitLock& lock) : lock_(lock), locked_(lock.lock_unless_held_here()) {}
  ~InitGuard() {
    if (locked_) lock_.unlock();
  }
  InitGuard(const InitGuard&) = delete;
  InitGuard& operator=(const InitGuard&) = delete;

  bool reentered() const noexcept { return !locked_; }

 private:
  InitLock& lock_;
  bool locked_;
};

// The error of a re-entrant use: `what` (say "NumPy is still being imported") and why.
[[noreturn]] inline void throw_reentrant_use(std::string_view what,
                                             PyObject* exception_type = PyExc_RuntimeError) {
  throw_new(exception_type, std::string(what) +
                                " on this thread: movra was called again from Python code run "
                                "meanwhile, and cannot wait for itself");
}

// A strong reference set once and kept until the process ends. `get_or_init(make)` returns the
// stored object, or runs `make` (attached, with the cell locked) and stores what it returns; when
// `make` throws, nothing is stored and a later call tries again. A use from inside `make` on the
// same thread (Python code that `make` runs calling the module) raises RuntimeError at once.
class OnceCell {
 public:
  // `what` names the object in the error of a re-entrant use.
  explicit OnceCell(const char* what) noexcept : what_(what) {}

  template <class Make>
  PyObject* get_or_init(Make&& make) {
    if (PyObject* object = get_or_init_unless_reentered(make)) return object;
    throw_reentrant_use(std::string(what_) + " is still being made");
  }

  // The same, but null instead of the error on a re-entrant use.
  template <class Make>
  PyObject* get_or_init_unless_reentered(Make&& make) {
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    InitGuard guard(lock_);
    if (guard.reentered()) return nullptr;
    if (PyObject* object = object_.load(std::memory_order_relaxed)) return object;
    PyObject* object = make().release();
    object_.store(object, std::memory_order_release);
    return object;
  }

 private:
  const char* what_;
  std::atomic<PyObject*> object_{nullptr};
  InitLock lock_;
};

}  // namespace movra_pybind
