// arrow_capsules.cpp: the protocol's methods called, their capsules checked by name and their
// structures moved out.
#include "frames_pybind/arrow_capsules.hpp"

#include <string>

#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using columnar::arrow::Batches;
using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// The structure in `capsule`, which must be a capsule named `name`.
template <class Struct>
Struct* capsule_struct(PyObject* capsule, const char* name, const char* method) {
  // PyCapsule_IsValid compares the name by its text and also refuses a null pointer, without
  // raising. The cast below rests on this check alone, since a capsule carries no other type
  // information.
  if (!PyCapsule_IsValid(capsule, name)) {
    std::string given = "an object of type " + std::string(Py_TYPE(capsule)->tp_name);
    if (PyCapsule_CheckExact(capsule)) {
      const char* actual = PyCapsule_GetName(capsule);
      given = actual != nullptr ? "a capsule named '" + std::string(actual) + "'"
                                : "a capsule without a name";
    }
    // The name lookup above may leave an exception set, so it is cleared before the TypeError is
    // raised.
    PyErr_Clear();
    throw_new(PyExc_TypeError, std::string(method) + "() returned " + given +
                                   ", not a capsule named '" + name + "'");
  }
  auto* value = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (value == nullptr) movra_pybind::throw_pending();
  return value;
}

Batches from_stream(PyObject* source) {
  // The capsule stays referenced to the end of the function, which keeps the structure that
  // `stream` points at in memory while it is moved out.
  PyRef capsule = check(PyObject_CallMethod(source, "__arrow_c_stream__", nullptr));
  auto* stream =
      capsule_struct<ArrowArrayStream>(capsule.get(), "arrow_array_stream", "__arrow_c_stream__");
  // In the Arrow C interface a null `release` marks a structure that was released or moved. This
  // must be tested before the move, which would otherwise take an empty stream.
  if (stream->release == nullptr) {
    throw_new(PyExc_ValueError,
              "the Arrow stream of this object is consumed already (a stream is read once); "
              "pass the data again, or a table that holds it");
  }
  // From here on this code releases the stream, and the capsule no longer does.
  columnar::arrow::OwnedStream owned = columnar::arrow::OwnedStream::take(stream);
  return columnar::arrow::read_stream(*owned.get());
}

Batches from_array(PyObject* source) {
  PyRef pair = check(PyObject_CallMethod(source, "__arrow_c_array__", nullptr));
  // PyTuple_GET_SIZE does not check its argument, so the type test has to come first.
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    throw_new(PyExc_TypeError, "__arrow_c_array__() returned " +
                                   std::string(Py_TYPE(pair.get())->tp_name) +
                                   ", not a tuple of two capsules (schema, array)");
  }
  // The tuple's items are borrowed references: `schema` and `array` stay valid only while `pair`
  // holds the two capsules.
  auto* schema = capsule_struct<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema",
                                             "__arrow_c_array__");
  auto* array = capsule_struct<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array",
                                           "__arrow_c_array__");
  // Both structures are tested before either is moved, so a failure here leaves both with their
  // capsules, which still release them.
  if (schema->release == nullptr || array->release == nullptr)
    throw_new(PyExc_ValueError, "the Arrow capsules of this object are consumed already");
  Batches batches;
  batches.schema = columnar::arrow::OwnedSchema::take(schema);
  batches.arrays.push_back(columnar::arrow::OwnedArray::take(array));
  return batches;
}

// Only an AttributeError counts as a missing method. Anything else, such as an exception from a
// property or a KeyboardInterrupt, is passed on instead of being taken for "no".
bool has_method(PyObject* source, const char* name) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(source, name));
  if (method) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) movra_pybind::throw_pending();
  PyErr_Clear();
  return false;
}

}  // namespace

Batches import_arrow(PyObject* source) {
  // The stream is tried first, so an object that offers both methods is read with all its batches
  // and its array method is not called.
  if (has_method(source, "__arrow_c_stream__")) return from_stream(source);
  if (has_method(source, "__arrow_c_array__")) return from_array(source);
  throw_new(PyExc_TypeError,
            "expected an object with __arrow_c_stream__ or __arrow_c_array__, "
            "not " +
                std::string(Py_TYPE(source)->tp_name));
}

}  // namespace frames_pybind
