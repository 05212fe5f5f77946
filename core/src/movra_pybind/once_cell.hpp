// once_cell.hpp: process-wide Python objects made once, by whichever thread needs them first.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace movra_pybind {

// Locks `lock` for a thread attached to the interpreter. While it has to wait, the thread
// detaches, so the holder can run Python code (an import, say) that needs other threads to
// reach a safe point or, with the GIL on, needs the GIL.
class AttachedLock {
 public:
  explicit AttachedLock(std::mutex& lock) : lock_(lock) {
    if (lock_.try_lock()) return;
    PyThreadState* detached = PyEval_SaveThread();
    lock_.lock();
    PyEval_RestoreThread(detached);
  }
  ~AttachedLock() { lock_.unlock(); }
  AttachedLock(const AttachedLock&) = delete;
  AttachedLock& operator=(const AttachedLock&) = delete;

 private:
  std::mutex& lock_;
};

// A strong reference set once and kept until the process ends. `get_or_init(make)` returns the
// stored object, or runs `make` (attached, with the cell locked) and stores what it returns; when
// `make` throws, nothing is stored and a later call tries again.
class OnceCell {
 public:
  template <class Make>
  PyObject* get_or_init(Make&& make) {
    if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
    AttachedLock guard(lock_);
    if (PyObject* object = object_.load(std::memory_order_relaxed)) return object;
    PyObject* object = make().release();
    object_.store(object, std::memory_order_release);
    return object;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
  std::mutex lock_;
};

}  // namespace movra_pybind
