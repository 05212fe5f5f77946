// borrowed_array.hpp: accepted input arrays, held for the length of one call.
#pragma once

// Before any system header: CPython 3.15's pyconfig.h sets POSIX and X/Open feature levels newer
// than the C library's defaults, which must be in force before the first system header.
#include <Python.h>

#include <vector>

#include "movra_pybind/py_ref.hpp"
#include "runtime/string_map.hpp"

namespace movra_pybind {

// A strong reference to an accepted float64 array together with its read-only borrow: the array
// is read in place, and nothing in this module writes it. Read borrows never conflict with one
// another (the same array may stand under several names), and no other native code is asked
// about writers, so taking the borrow cannot fail. Move-only; destroying it ends the borrow, then
// drops the reference.
class BorrowedArray {
 public:
  BorrowedArray() = default;
  static BorrowedArray borrow(PyObject* array) { return BorrowedArray(PyRef::borrow(array)); }

  BorrowedArray(BorrowedArray&&) noexcept = default;
  BorrowedArray& operator=(BorrowedArray&&) noexcept = default;

  PyObject* get() const noexcept { return array_.get(); }

 private:
  explicit BorrowedArray(PyRef array) noexcept : array_(std::move(array)) {}
  PyRef array_;
};

// One converted input dict: series name (owned UTF-8 copy) to its array.
using BorrowedItem = runtime::StringMap<BorrowedArray>;

// The converted `data`, items in input order.
using BorrowedBatch = std::vector<BorrowedItem>;

}  // namespace movra_pybind
