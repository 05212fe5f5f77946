// input_conversion.cpp: reading `data` item by item and entry by entry, checking each part.
#include "movra_pybind/input_conversion.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "movra_pybind/argument_parser.hpp"
#include "movra_pybind/cast_failure.hpp"
#include "movra_pybind/numpy_api.hpp"
#include "movra_pybind/py_ref.hpp"
#include "movra_pybind/python_error.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/name.hpp"

namespace movra_pybind {
namespace {

constexpr const char* kStrAsData = "a str is not accepted as a sequence of dicts";
constexpr const char* kNotContiguous = "The given array is not contiguous";
// The most items reserved on the word of a sequence's __len__ alone.
constexpr std::size_t kMaxClaimedLength = 4096;

// A per-object critical section around one step of reading a dict, on free-threaded builds (the
// only ones where CPython, 3.13 to 3.15, defines the section's type). Builds with the GIL hold it
// here, which serves the same purpose.
class CriticalSection {
 public:
  explicit CriticalSection([[maybe_unused]] PyObject* object) noexcept {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&section_, object);
#endif
  }
  ~CriticalSection() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&section_);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

// The next entry of `dict` with strong references, or false at its end. Fails when the dict has
// changed since reading began.
bool next_entry(PyObject* dict, Py_ssize_t expected_size, Py_ssize_t& position, Py_ssize_t& read,
                PyRef& key, PyRef& value) {
  bool more;
  bool resized;
  {
    CriticalSection section(dict);
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    resized = PyDict_GET_SIZE(dict) != expected_size;
    more = !resized && PyDict_Next(dict, &position, &borrowed_key, &borrowed_value);
    if (more) {
      key = PyRef::borrow(borrowed_key);
      value = PyRef::borrow(borrowed_value);
    }
  }
  if (resized) runtime::raise_failure("dictionary changed size during iteration");
  if (more && ++read > expected_size)
    runtime::raise_failure("dictionary keys changed during iteration");
  return more;
}

runtime::Name utf8_name(PyObject* key) {
  if (!PyUnicode_Check(key)) throw_cast_failure(key, CastTarget::kStr);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) throw_pending();  // e.g. a lone surrogate: the encoding error as it is
  return runtime::Name(std::string_view(utf8, static_cast<std::size_t>(size)));
}

BorrowedItem convert_item(PyObject* item) {
  if (!PyDict_Check(item)) throw_cast_failure(item, CastTarget::kDict);
  // Entries come from the dict's own storage, never from methods a subclass overrides.
  Py_ssize_t size;
  {
    CriticalSection section(item);
    size = PyDict_GET_SIZE(item);
  }
  BorrowedItem converted;
  converted.reserve(static_cast<std::size_t>(size));
  Py_ssize_t position = 0;
  Py_ssize_t read = 0;
  PyRef key;
  PyRef value;
  while (next_entry(item, size, position, read, key, value)) {
    runtime::Name name = utf8_name(key.get());
    if (!numpy::is_float64_vector(value.get()))
      throw_cast_failure(value.get(), CastTarget::kNdarray);
    // Two keys with the same text: the later array replaces the earlier one, released at once.
    converted.insert_or_assign(std::move(name), BorrowedArray::borrow(value.get()));
  }
  return converted;
}

// The capacity to reserve for the items of `data`. The length only sizes the vector, and a
// sequence's own __len__ may say anything (range(2**40) claims more items than memory holds), so
// only an exact list or tuple is taken at its word; any other length is capped, and the vector
// grows past the cap as items come. A sequence that cannot tell its length still iterates.
std::size_t reserved_length(PyObject* data) {
  if (PyList_CheckExact(data)) return static_cast<std::size_t>(PyList_GET_SIZE(data));
  if (PyTuple_CheckExact(data)) return static_cast<std::size_t>(PyTuple_GET_SIZE(data));
  const Py_ssize_t length = PySequence_Size(data);
  if (length < 0) {
    fetch_error();  // dropped; a PanicError raised by __len__ is resumed all the same
    return 0;
  }
  return std::min(static_cast<std::size_t>(length), kMaxClaimedLength);
}

BorrowedBatch convert_batch(PyObject* data) {
  if (PyUnicode_Check(data)) throw_new(PyExc_TypeError, kStrAsData);
  if (!PySequence_Check(data)) throw_cast_failure(data, CastTarget::kSequence);

  BorrowedBatch batch;
  batch.reserve(reserved_length(data));

  PyRef iterator = check(PyObject_GetIter(data));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    batch.push_back(convert_item(item.get()));
  }
  if (PyErr_Occurred()) throw_pending();
  return batch;
}

// A conversion TypeError (the exact type, not a subclass) is replaced by one whose text names the
// parameter. The replacement keeps the original's traceback, __context__ and __cause__ (with its
// __suppress_context__), so a TypeError raised in the caller's own code still shows where. The
// text stays a str throughout, so that one holding lone surrogates (raised by a user's iterator,
// say) is kept as it is.
PythonError with_parameter_prefix(PythonError error, const char* parameter) {
  if (error.type() != PyExc_TypeError) return error;
  PyRef text = PyRef::steal(PyObject_Str(error.exception()));
  if (!text) {
    PyErr_Clear();
    text = must_create(PyUnicode_FromString("<exception str() failed>"));
  }
  PyRef message = must_create(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  PyRef replacement = check(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  PyObject* original = error.exception();
  // Each getter returns a new reference (or null); SetContext and SetCause take theirs over.
  if (PyRef traceback = PyRef::steal(PyException_GetTraceback(original))) {
    check_status(PyException_SetTraceback(replacement.get(), traceback.get()));
  }
  PyException_SetContext(replacement.get(), PyException_GetContext(original));
  // Setting the cause also sets __suppress_context__; it is copied from the original after.
  PyException_SetCause(replacement.get(), PyException_GetCause(original));
  reinterpret_cast<PyBaseExceptionObject*>(replacement.get())->suppress_context =
      reinterpret_cast<PyBaseExceptionObject*>(original)->suppress_context;
  return PythonError(std::move(replacement));
}

// Python code ran after each array was accepted (the sequence's own __getitem__ or __iter__, for
// the items after it) and may have changed it in place: a new dtype or shape reinterprets the
// same buffer. So every array is checked again, with the check and the message of its acceptance,
// right before the views onto its memory are made.
void recheck_arrays(const BorrowedBatch& batch) {
  try {
    for (const BorrowedItem& item : batch) {
      for (const auto& entry : item) {
        PyObject* array = entry.second.get();
        if (!numpy::is_float64_vector(array)) throw_cast_failure(array, CastTarget::kNdarray);
      }
    }
  } catch (PythonError& error) {
    throw with_parameter_prefix(std::move(error), kExtractFeaturesSignature.parameter);
  }
}

}  // namespace

BorrowedBatch convert_data(PyObject* data) {
  try {
    return convert_batch(data);
  } catch (PythonError& error) {
    throw with_parameter_prefix(std::move(error), kExtractFeaturesSignature.parameter);
  }
}

std::vector<extractor::SeriesMap> series_maps(const BorrowedBatch& batch) {
  // Every type is checked before any contiguity, so that a shape error anywhere in the batch is
  // still reported before a non-contiguous array.
  recheck_arrays(batch);
  std::vector<extractor::SeriesMap> maps;
  maps.reserve(batch.size());
  for (const BorrowedItem& item : batch) {
    extractor::SeriesMap& map = maps.emplace_back();
    map.reserve(item.size());
    for (const auto& [name, array] : item) {
      const std::optional<features::common::SeriesView> view = numpy::contiguous_view(array.get());
      if (!view) throw_new(PyExc_TypeError, kNotContiguous);
      map.emplace(name, *view);
    }
  }
  return maps;
}

}  // namespace movra_pybind
