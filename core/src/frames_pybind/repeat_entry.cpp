// repeat_entry.cpp: checks the values and counts, copies both (each element read once, so that
// a thread writing them meanwhile cannot make the ends disagree with what is written), then
// repeats detached from the interpreter into an array of the values' dtype.
#include "frames_pybind/repeat_entry.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "columnar/repeat_elements.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Repeats each element of one array by the count at its index in another, as a Python entry.
// checked_array accepts both arrays as flat contiguous memory, and repeat then narrows their
// dtypes, copies the values and turns the counts into running ends. The output is allocated from
// the total of those ends before the detached part begins, so columnar::repeat_elements works only
// on private copies and memory already held by a reference.
numpy::ArrayInfo checked_array(PyObject* array, const char* name) {
  if (!numpy::is_array(array)) {
    throw_new(PyExc_TypeError,
              std::string(name) + " must be a NumPy array, not " + Py_TYPE(array)->tp_name);
  }
  const numpy::ArrayInfo info = numpy::info(array);
  if (info.ndim != 1 || !info.contiguous) {
    throw_new(PyExc_TypeError, std::string(name) + " must be one-dimensional and contiguous");
  }
  return info;
}

PyObject* repeat(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"values", "counts", nullptr};
    PyObject* values_object = nullptr;
    PyObject* counts_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:repeat", const_cast<char**>(keywords),
                                     &values_object, &counts_object)) {
      movra_pybind::throw_pending();
    }
    const numpy::ArrayInfo values = checked_array(values_object, "values");
    const std::size_t width = values.item_size;
    // Elements are moved as plain bytes. Object elements are counted references, and copying their
    // bytes would add pointers without raising the counts.
    if (numpy::holds_references(values_object) ||
        (width != 1 && width != 2 && width != 4 && width != 8)) {
      throw_new(PyExc_TypeError,
                "values must hold elements of 1, 2, 4 or 8 bytes without "
                "Python objects, not " +
                    numpy::dtype_text(values_object));
    }
    const numpy::ArrayInfo counts = checked_array(counts_object, "counts");
    if (counts.kind != numpy::Kind::kSigned || counts.item_size != 8 || !counts.native_order) {
      throw_new(PyExc_TypeError, "counts must hold int64, not " + numpy::dtype_text(counts_object));
    }
    if (counts.size != values.size) {
      throw_new(PyExc_ValueError, "counts must hold one count for each of the " +
                                      std::to_string(values.size) + " values, not " +
                                      std::to_string(counts.size));
    }
    const std::size_t n = values.size;
    // n * width bytes cover exactly the elements because checked_array insisted on contiguous
    // memory.
    std::vector<unsigned char> copied(values.data, values.data + n * width);
    std::vector<std::size_t> ends(n);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t count;
      // Each count is loaded once into a local, so the number tested is the number added.
      std::memcpy(&count, counts.data + i * 8, 8);
      if (count < 0) {
        throw_new(PyExc_ValueError,
                  "counts[" + std::to_string(i) + "] is below 0: " + std::to_string(count));
      }
      // total never exceeds PY_SSIZE_T_MAX, so the subtraction cannot wrap, whereas adding first
      // and comparing afterwards could. The cast is sound because negative counts were refused
      // above.
      if (static_cast<std::uint64_t>(count) > PY_SSIZE_T_MAX - total) {
        throw_new(PyExc_ValueError, "the counts add up to more elements than an array holds");
      }
      total += static_cast<std::size_t>(count);
      // ends[i] is one past the last output element of value i. Counts 2, 0, 3 give ends 2, 2, 5
      // and a total of 5: value 0 fills [0, 2), value 1 nothing and value 2 [2, 5).
      ends[i] = total;
    }
    // Creating an array needs the interpreter, so it is done before detaching; out keeps the
    // memory behind `to` alive meanwhile.
    PyRef out = numpy::new_like(values_object, total);
    void* to = numpy::data_of(out.get());
    run_detached([&](auto interrupted) {
      columnar::repeat_elements(copied.data(), width, ends, to, interrupted);
      return 0;
    });
    return out;
  });
}

}  // namespace

// METH_KEYWORDS makes Python call the function with a third argument, which PyCFunction's own type
// lacks; hence the cast by way of a plain function pointer. Flags and signature must change
// together.
PyMethodDef repeat_def = {
    "repeat",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&repeat)),
    METH_VARARGS | METH_KEYWORDS,
    "repeat(values, counts)\n--\n\n"
    "numpy.repeat(values, counts) for a one-dimensional contiguous array of elements of 1, 2, 4 "
    "or 8 bytes (its dtype kept) and int64 counts, written on the worker pool.",
};

}  // namespace frames_pybind
