// py_ref.hpp: the one owning handle for a strong reference to a Python object.
#pragma once

#include <Python.h>

#include <utility>

namespace movra_pybind {

// Whether this thread is attached to the interpreter, and so may touch Python objects. Code of
// this module runs attached, with one exception: a daemon thread that the interpreter ends while
// it re-attaches during finalisation (`pthread_exit`, whose forced unwinding runs the destructors
// of every frame between the re-attach and the thread's start). Its references are then left as
// they are, since the process is ending.
inline bool attached_to_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  // 3.11 keeps one current thread state for the whole process: ask whether it is this thread's.
  return PyGILState_Check() != 0;
#endif
}

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a reference the caller owns (a "new reference" of the C API); may be null.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Takes a new reference to an object the caller only borrows.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr && attached_to_interpreter()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller, for C API calls that steal one or for returning it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace movra_pybind
